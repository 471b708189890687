// Bare address checks and the conversion of parsed address and identifier header values.
#include "mime/Address.h"

#include "mime/Charset.h"
#include "mime/GMimeSupport.h"
#include "mime/Text.h"

#include <algorithm>

namespace mime {
namespace {

// Refuses controls, the space, DEL, the C1 range and the characters that delimit addresses in a
// header. Because square brackets are among them, domain literals do not pass either. The at sign
// is not listed, since callers split on it first.
bool is_refused_address_char(char32_t c)
{
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F))
        return true;
    switch (c) {
    case '"':
    case '(':
    case ')':
    case ',':
    case ';':
    case '<':
    case '>':
    case '[':
    case '\\':
    case ']':
        return true;
    default:
        return text::is_white_space(c);
    }
}

// Walks code points rather than bytes, so well-formed UTF-8 passes and a malformed sequence
// refuses the whole part. An empty part passes, so callers test for emptiness themselves.
bool is_clean_address_part(std::string_view part)
{
    for (std::size_t i = 0; i < part.size();) {
        const auto c = text::decode_at(part, i);
        if (!c.valid || is_refused_address_char(c.value))
            return false;
        i += c.length;
    }
    return true;
}

// parse_address's rule for the domain.
bool is_usable_domain(std::string_view domain)
{
    // One trailing dot is accepted: "example.org." passes, while "example.org.." and
    // ".example.org" do not.
    return !domain.empty() && is_clean_address_part(domain) && domain.front() != '.'
        && !(domain.size() >= 2 && domain.ends_with(".."));
}

// A name made only of white space counts as absent. A usable one is returned as it stands, without
// trimming.
std::optional<std::string> usable_name(const std::optional<std::string>& name)
{
    if (name && text::has_non_white(*name))
        return name;
    return std::nullopt;
}

} // namespace

std::optional<AddressParts> parse_address(std::string_view input)
{
    auto t = text::trim_white(input);
    if (t.size() > 1 && t.front() == '<' && t.back() == '>')
        t = t.substr(1, t.size() - 2);
    if (t.empty() || t.size() > k_max_address_bytes)
        return std::nullopt;
    const auto at = t.find('@');
    if (at == std::string_view::npos || t.find('@', at + 1) != std::string_view::npos)
        return std::nullopt;
    const auto local = t.substr(0, at);
    const auto domain = t.substr(at + 1);
    if (local.empty() || !is_clean_address_part(local) || !is_usable_domain(domain))
        return std::nullopt;
    return AddressParts { std::string(local), std::string(domain) };
}

// Tries the strict form first and falls back to a quoted local part, which parse_address refuses
// because of its quotes. The returned local part keeps those quotes.
std::optional<AddressParts> parse_mailbox_address(std::string_view input)
{
    if (auto parts = parse_address(input))
        return parts;
    auto t = text::trim_white(input);
    if (t.size() > 1 && t.front() == '<' && t.back() == '>')
        t = t.substr(1, t.size() - 2);
    // A quoted local part may itself hold an at sign, so the split is at the last one:
    // "a@b"@example.org has the domain example.org.
    const auto at = t.rfind('@');
    if (t.size() > k_max_address_bytes || at == std::string_view::npos)
        return std::nullopt;
    const auto local = t.substr(0, at);
    const auto domain = t.substr(at + 1);
    if (!core::is_quoted_local_part(local) || !is_usable_domain(domain))
        return std::nullopt;
    return AddressParts { std::string(local), std::string(domain) };
}

// Flattens either shape of value into one list in header order. Entries without a parsable address
// are dropped silently, and group names are lost here; address_group_names returns those.
std::vector<MailboxAddress> address_list(const std::optional<AddressValue>& value)
{
    std::vector<MailboxAddress> out;
    if (!value)
        return out;
    auto take = [&out](const AddressEntry& entry) {
        // The limit counts accepted addresses, so dropped entries do not use it up.
        if (out.size() >= k_max_addresses_per_value || !entry.address)
            return;
        auto parts = parse_mailbox_address(*entry.address);
        if (!parts)
            return;
        out.push_back(
            core::mailbox_address_new(usable_name(entry.name), std::move(parts->first), std::move(parts->second)));
    };
    if (const auto* entries = std::get_if<std::vector<AddressEntry>>(&*value)) {
        for (const auto& entry : *entries) {
            if (out.size() >= k_max_addresses_per_value)
                break;
            take(entry);
        }
    } else {
        for (const auto& group : std::get<std::vector<AddressGroup>>(*value)) {
            for (const auto& entry : group.entries) {
                if (out.size() >= k_max_addresses_per_value)
                    return out;
                take(entry);
            }
        }
    }
    return out;
}

std::vector<std::string> address_group_names(const std::optional<AddressValue>& value)
{
    std::vector<std::string> out;
    if (!value)
        return out;
    const auto* groups = std::get_if<std::vector<AddressGroup>>(&*value);
    if (!groups)
        return out;
    // Here the limit counts groups examined, so unnamed groups use it up even though they add
    // nothing to the result.
    const std::size_t n = std::min(groups->size(), k_max_groups_per_value);
    for (std::size_t i = 0; i < n; ++i)
        if (auto name = usable_name((*groups)[i].name))
            out.push_back(std::move(*name));
    return out;
}

// Reduces an identifier to its bare form, or gives nothing if it is empty, too long or has white
// space inside. "<<a@b>>" becomes a@b, while "<a@b> <c@d>" keeps its inner space and is refused.
// An at sign is not required.
std::optional<std::string> normalize_message_id(std::string_view input)
{
    auto t = text::trim_white(input);
    while (!t.empty() && (t.front() == '<' || t.front() == '>'))
        t.remove_prefix(1);
    while (!t.empty() && (t.back() == '<' || t.back() == '>'))
        t.remove_suffix(1);
    // The brackets may have enclosed spaces, as in "< a@b >", hence the second trim.
    t = text::trim_white(t);
    if (t.empty() || t.size() > k_max_message_id_bytes || text::contains_white(t))
        return std::nullopt;
    return std::string(t);
}

// Accepts each shape parse_id_header produces; an empty value gives an empty list. Unusable
// identifiers are skipped but still count towards the limit.
std::vector<std::string> message_id_list(const IdValue& value)
{
    std::vector<std::string> out;
    if (const auto* single = std::get_if<std::string>(&value)) {
        if (auto id = normalize_message_id(*single))
            out.push_back(std::move(*id));
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
        const std::size_t n = std::min(list->size(), k_max_ids_per_value);
        for (std::size_t i = 0; i < n; ++i)
            if (auto id = normalize_message_id((*list)[i]))
                out.push_back(std::move(*id));
    }
    return out;
}

std::vector<MailboxAddress> clone_address_list(const std::vector<MailboxAddress>& list)
{
    return list;
}

namespace {

// RFC 5322 atext, with the UTF-8 of RFC 6532 §3.2.
bool is_atext(char c)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and fail
    // the comparison.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80)
        return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// The argument must not be empty, since front and back are read unchecked. The caller ensures it
// with start < i.
bool is_obsolete_dot_atom(std::string_view local)
{
    return local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos;
}

// RFC 5322 §4.4 obs-local-part: received mail carries local parts with leading, trailing or
// consecutive dots ("taro..yamada@docomo.ne.jp"), which GMime refuses. Such a local part is
// written as a quoted string before GMime reads the value, and unquoted again afterwards; the
// address stays the same one. Quoted strings, comments and domain literals are passed over.
std::string quote_obsolete_local_parts(std::string_view raw)
{
    std::string out;
    // Everything in raw before this offset is already in out. Zero means nothing was rewritten,
    // which the end of the function relies on.
    std::size_t copied = 0;
    int comment_depth = 0;
    bool quoted = false;
    bool literal = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // A backslash inside a quoted string or comment hides the next character, so an escaped
        // quote or parenthesis must not change the state.
        if ((quoted || comment_depth > 0) && c == '\\') {
            ++i;
            continue;
        }
        if (quoted) {
            quoted = c != '"';
        } else if (comment_depth > 0) {
            // Comments nest, so the depth is counted instead of using a flag.
            comment_depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        } else if (literal) {
            literal = c != ']';
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment_depth = 1;
        } else if (c == '[') {
            literal = true;
        } else if (c == '@') {
            // Walks back from the at sign over atom characters and dots to find where the local
            // part begins. Stopping at copied keeps it from reaching into text already written
            // out.
            std::size_t start = i;
            while (start > copied && (is_atext(raw[start - 1]) || raw[start - 1] == '.'))
                --start;
            // A local part that mixes quoted words and atoms ("john".doe) is GMime's to read.
            const bool after_quoted_word = start > 0 && raw[start - 1] == '"';
            if (start < i && !after_quoted_word && is_obsolete_dot_atom(raw.substr(start, i - start))) {
                out.append(raw.substr(copied, start - copied));
                out += '"';
                out.append(raw.substr(start, i - start));
                out += '"';
                // The at sign itself is left for the next copy: a..b@c becomes "a..b"@c.
                copied = i;
            }
        }
    }
    if (copied == 0)
        return std::string(raw);
    out.append(raw.substr(copied));
    return out;
}

// The words of a local part (atoms and quoted strings, RFC 5322 §3.4.1 and §4.4 obs-local-part)
// unquoted and joined by dots, as Python's email package reads it: "john".doe gives john.doe.
std::optional<std::string> unquoted_local_part(std::string_view local)
{
    std::string out;
    std::size_t i = 0;
    // The bound includes the end so that a trailing dot is followed by one last empty word: "a."
    // comes back as "a.".
    while (i <= local.size()) {
        if (i < local.size() && local[i] == '"') {
            for (++i; i < local.size() && local[i] != '"'; ++i) {
                if (local[i] == '\\' && i + 1 < local.size())
                    ++i;
                out += local[i];
            }
            // The closing quote was never found.
            if (i == local.size())
                return std::nullopt;
            ++i;
        } else {
            // The atom may be empty, which is how leading and doubled dots survive.
            const auto end = std::min(local.find_first_of(".\"", i), local.size());
            out.append(local.substr(i, end - i));
            i = end;
        }
        if (i == local.size())
            break;
        // Words must be separated by dots, so "john"doe without one is refused.
        if (local[i] != '.')
            return std::nullopt;
        out += '.';
        ++i;
    }
    return out;
}

// A received address with its local part in one form: atext and dots unquoted (obsolete dots
// included), anything else as one quoted string, so "System Administrator"@x stays usable.
std::string received_address(std::string address)
{
    // The last at sign separates the domain, as a quoted local part may contain others. Without
    // any quote there is nothing to undo.
    const auto at = address.rfind('@');
    if (at == std::string::npos || address.find('"') == std::string::npos)
        return address;
    const auto username = unquoted_local_part(std::string_view(address).substr(0, at));
    // When the words cannot be read, or the name is empty as in ""@x, the address stays as GMime
    // gave it.
    if (!username || username->empty())
        return address;
    const bool atoms = std::ranges::all_of(*username, [](char c) { return is_atext(c) || c == '.'; });
    return (atoms ? *username : core::quoted_local_part(*username)) + address.substr(at);
}

// Copies the strings out, because GMime owns the ones it returns. Empty strings count as missing,
// and an address that is not a mailbox yields an entry with at most a name.
AddressEntry entry_of(InternetAddress* address)
{
    AddressEntry entry;
    if (const char* name = internet_address_get_name(address); name && *name)
        entry.name = std::string(name);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        if (addr && *addr)
            entry.address = received_address(std::string(addr));
    }
    return entry;
}

} // namespace

// Tells whether parse_address_header would alter the value before GMime reads it: through an
// encoded word or an obsolete local part. Looking for a dot first avoids the scan and copy for
// values that cannot hold such a local part.
bool reads_differently_from_gmime(std::string_view raw_value)
{
    return raw_value.find("=?") != std::string_view::npos
        || (raw_value.find('.') != std::string_view::npos && quote_obsolete_local_parts(raw_value) != raw_value);
}

// Rewrites the value in two steps, obsolete local parts and then encoded words, before GMime
// parses it. Returns nothing when GMime yields no list. The list lives until address_value_of has
// copied what it needs.
std::optional<AddressValue> parse_address_header(std::string_view raw_value)
{
    gm::ensure_init();
    std::string copy = quote_obsolete_local_parts(raw_value);
    // Display names in encoded words are read by the label table (mime/Charset.h).
    if (auto words = charset::with_utf8_words(copy))
        copy = std::move(*words);
    gm::Ref<InternetAddressList> list(internet_address_list_parse(nullptr, copy.c_str()));
    if (!list)
        return std::nullopt;
    return address_value_of(list.get());
}

// A single group anywhere decides the shape of the whole result, so a first pass looks for one.
// For example, "a@x, Team: b@y, c@y;" gives an unnamed group holding a@x, then Team with two
// entries.
AddressValue address_value_of(InternetAddressList* list)
{
    const int n = internet_address_list_length(list);
    bool grouped = false;
    for (int i = 0; i < n; ++i)
        grouped = grouped || INTERNET_ADDRESS_IS_GROUP(internet_address_list_get_address(list, i));
    if (!grouped) {
        std::vector<AddressEntry> entries;
        for (int i = 0; i < n; ++i)
            entries.push_back(entry_of(internet_address_list_get_address(list, i)));
        return AddressValue { std::move(entries) };
    }
    // A list with groups: a mailbox outside any group becomes an unnamed group of its own.
    std::vector<AddressGroup> groups;
    for (int i = 0; i < n; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        AddressGroup group;
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            if (const char* name = internet_address_get_name(address); name && *name)
                group.name = std::string(name);
            InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
            // A group without members is still kept, so its name reaches address_group_names.
            const int m = members ? internet_address_list_length(members) : 0;
            for (int j = 0; j < m; ++j)
                group.entries.push_back(entry_of(internet_address_list_get_address(members, j)));
        } else {
            group.entries.push_back(entry_of(address));
        }
        groups.push_back(std::move(group));
    }
    return AddressValue { std::move(groups) };
}

// A lenient reader that splits at top-level commas and takes whatever stands in angle brackets as
// the address. It does not interpret groups and does not check the addresses; address_list does
// that when it converts the entries.
AddressValue angle_bracket_entries(std::string_view raw_value)
{
    std::vector<AddressEntry> entries;
    auto take = [&entries](std::string_view piece) {
        piece = text::trim_white(piece);
        if (piece.empty() || entries.size() >= k_max_addresses_per_value)
            return;
        AddressEntry entry;
        // The last opening bracket is used, so a display name may contain an earlier one.
        const auto open = piece.rfind('<');
        const auto close = open == std::string_view::npos ? open : piece.find('>', open);
        if (open != std::string_view::npos && close != std::string_view::npos) {
            entry.address = text::to_valid_utf8(text::trim_white(piece.substr(open + 1, close - open - 1)));
            std::string_view phrase = text::trim_white(piece.substr(0, open));
            if (phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"')
                phrase = phrase.substr(1, phrase.size() - 2);
            if (!phrase.empty()) {
                std::string name = text::to_valid_utf8(phrase);
                if (auto words = charset::with_utf8_words(name))
                    name = std::move(*words);
                // Decoding yields a name from the phrase; if it returns nothing, the undecoded
                // text is kept.
                const gm::GString_ decoded(g_mime_utils_header_decode_phrase(nullptr, name.c_str()));
                entry.name = decoded ? text::to_valid_utf8(decoded.get()) : name;
            }
        } else if (piece.find_first_of(" \t\"<>()") == std::string_view::npos) {
            entry.address = text::to_valid_utf8(piece);
        }
        if (entry.address)
            entries.push_back(std::move(entry));
    };
    // Commas inside quotes, comments or angle brackets do not split: "Doe, John" <j@x>, k@x gives
    // two pieces. An unclosed quote, comment or bracket makes the rest of the value one piece.
    std::size_t start = 0;
    bool quoted = false;
    bool bracket = false;
    int comment_depth = 0;
    for (std::size_t i = 0; i < raw_value.size(); ++i) {
        const char c = raw_value[i];
        if ((quoted || comment_depth > 0) && c == '\\') {
            ++i;
            continue;
        }
        if (quoted)
            quoted = c != '"';
        else if (comment_depth > 0)
            comment_depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        else if (bracket)
            bracket = c != '>';
        else if (c == '"')
            quoted = true;
        else if (c == '(')
            comment_depth = 1;
        else if (c == '<')
            bracket = true;
        else if (c == ',') {
            take(raw_value.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last piece has no comma after it. After a trailing comma it is empty, and take ignores
    // it.
    take(raw_value.substr(std::min(start, raw_value.size())));
    return AddressValue { std::move(entries) };
}

// Gives the identifiers GMime finds, or else the trimmed text as one string, or the empty
// alternative for a blank value. The text fallback leaves normalize_message_id to judge values
// GMime could not read.
IdValue parse_id_header(std::string_view raw_value)
{
    gm::ensure_init();
    const std::string copy(raw_value);
    GMimeReferences* refs = g_mime_references_parse(nullptr, copy.c_str());
    std::vector<std::string> ids;
    if (refs) {
        const int n = g_mime_references_length(refs);
        // The identifiers belong to refs, so they are copied before it is freed.
        for (int i = 0; i < n; ++i)
            ids.push_back(gm::copy(g_mime_references_get_message_id(refs, i)));
        g_mime_references_free(refs);
    }
    if (!ids.empty())
        return ids;
    const auto trimmed = text::trim_white(raw_value);
    if (trimmed.empty())
        return std::monostate {};
    return std::string(trimmed);
}

} // namespace mime
