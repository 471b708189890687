/*
 * Turns a backup payload into one encrypted JSON file and back. PayloadWriter hashes, counts and
 * limits the plaintext as it grows; SealedStream then seals text held in memory, and StreamedSeal
 * text spilled to a file as ciphertext. The result holds a manifest, an envelope with the wrapped
 * data key, and the payload as base64 of a small JSON value whose ciphertext is base64 again. The
 * manifest's bytes are authenticated with the ciphertext, so both directions must encode it
 * identically. Opening decodes and decrypts inside one buffer, and PayloadReader then hands out
 * the messages one at a time.
 */
#include "backup/Archive.h"

#include "backup/Records.h"
#include "core/Base64.h"
#include "core/Log.h"
#include "core/Random.h"
#include "core/Try.h"
#include "core/Wipe.h"
#include "crypto/Hashes.h"
#include "crypto/Key.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace backup {

namespace json = core::json;
using Json = nlohmann::ordered_json;

namespace {

// Compact dump; nlohmann's writer escapes exactly the quotation mark, the reverse solidus and the
// control characters (\b \t \n \f \r, else \u00xx in lower case) and writes everything else as is.
std::expected<std::string, std::string> dump(const Json& value)
{
    // The library throws when a string is not valid UTF-8; the exception ends here and becomes an
    // ordinary error text.
    try {
        return value.dump();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

json::ReadError wrong_type(const json::Value& v)
{
    return json::ReadError { json::ReadErrorKind::WrongType, v.offset(), {} };
}

json::ReadResult<std::pair<std::string, std::string>> read_pref_pair(const json::Value& v)
{
    if (!v.is_array())
        return std::unexpected(wrong_type(v));
    if (v.items().size() != 2)
        return std::unexpected(json::ReadError { json::ReadErrorKind::WrongLength, v.offset(), {} });
    for (const auto& item : v.items())
        if (!item.is_string())
            return std::unexpected(wrong_type(item));
    return std::pair<std::string, std::string>(v.items()[0].as_string(), v.items()[1].as_string());
}

const json::Record<BackupCounts>& counts_reader()
{
    // Built on the first call and shared afterwards. Being local to the function, it is ready when
    // manifest_reader asks for it, whatever the order in which static objects are set up.
    static const json::Record<BackupCounts> record {
        json::member("accounts", &BackupCounts::accounts),
        json::member("mailboxes", &BackupCounts::mailboxes),
        json::member("messages", &BackupCounts::messages),
        json::member("contacts", &BackupCounts::contacts),
        json::member("rules", &BackupCounts::rules),
    };
    return record;
}

const json::Record<BackupManifest>& manifest_reader()
{
    static const json::Record<BackupManifest> record {
        json::member("format", &BackupManifest::format),
        json::member("version", &BackupManifest::version),
        json::member("created_at", &BackupManifest::created_at),
        json::member("counts", &BackupManifest::counts, counts_reader()),
        json::member("content_hash", &BackupManifest::content_hash),
    };
    return record;
}

const json::Record<BackupArchive>& archive_reader()
{
    // The payload stands third, which is the index 2 that read_archive_in_place gives to
    // split_string for a text in array form.
    static const json::Record<BackupArchive> record {
        json::member("manifest", &BackupArchive::manifest, manifest_reader()),
        json::member("envelope", &BackupArchive::envelope, crypto::read_backup_key_envelope),
        json::member("payload", &BackupArchive::payload, crypto::read_base64_bytes),
    };
    return record;
}

const json::Record<BackupPayload>& payload_reader()
{
    // The order of these members is part of the format, since the array form has no names and goes
    // by place. It has to agree with k_expected in wrong_type_at_start and with the index 2 used
    // for the messages in PayloadReader::open. The last two are optional, which is why an array of
    // five values is still accepted.
    static const json::Record<BackupPayload> record {
        {
            json::member("accounts", &BackupPayload::accounts, json::list(store::read_account)),
            json::member("mailboxes", &BackupPayload::mailboxes, json::list(read_mailbox)),
            json::member("messages", &BackupPayload::messages, json::list(store::read_message)),
            json::member("contacts", &BackupPayload::contacts, json::list(read_contact)),
            json::member("rules", &BackupPayload::rules, store::read_rule_set),
            json::optional_member("prefs", &BackupPayload::prefs, json::list(read_pref_pair)),
            json::optional_member("extensions", &BackupPayload::extensions,
                json::dictionary(json::string(), json::RepeatedKey::KeepLater)),
        },
        json::Forms::ObjectOrArrayPrefix,
    };
    return record;
}

core::MailError too_large_to_restore()
{
    return core::policy_violation_error("This backup would be too large to restore.", "backup.too_large");
}

void log_with_error(std::string_view key, std::string error)
{
    core::log_error(k_log_target, key, { { "error", std::move(error) } });
}

} // namespace

json::ParseLimits backup_parse_limits(std::size_t tree_budget)
{
    json::ParseLimits limits { k_max_nesting, k_max_payload_values };
    limits.max_tree_bytes = tree_budget;
    return limits;
}

// Scales the memory for the parsed tree with the input and adds 32 MiB so that small files have
// room too: a 10 MiB file gets 42 MiB. The input's share is capped at k_max_file_bytes, so a
// larger size does not raise the budget further.
std::size_t tree_budget_for(std::uint64_t file_bytes)
{
    constexpr std::uint64_t k_floor = std::uint64_t { 32 } << 20;
    return static_cast<std::size_t>(std::min<std::uint64_t>(file_bytes, k_max_file_bytes) + k_floor);
}

// Gives PayloadWriter::put its running total without building a tree. It expects compact text and
// whole tokens: with a space before the colon a member name would count as a value, and a number
// split over two calls would count twice. For example {"a":[1,true,"x"]} gives 5: the object, the
// array, the number, the literal and the string.
std::size_t count_json_values(std::string_view text)
{
    // Every value starts with one of these bytes outside a string; a string followed by ':' is a
    // member name, not a value.
    std::size_t count = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Set at the first character of a number or literal, so that the other characters of 123 add
    // nothing until a later token clears it.
    bool after_value_start = false;
    while (i < n) {
        char c = text[i];
        if (c == '"') {
            std::size_t j = i + 1;
            // A backslash takes the next character with it, so an escaped quotation mark does not
            // end the string. In a string that is cut short j may pass n, which the bounds check
            // below covers.
            while (j < n && text[j] != '"')
                j += text[j] == '\\' ? 2 : 1;
            i = j + 1;
            if (i >= n || text[i] != ':')
                ++count;
            after_value_start = false;
            continue;
        }
        if (c == '{' || c == '[') {
            ++count;
            after_value_start = false;
        } else if (c == ',' || c == ':' || c == '}' || c == ']') {
            after_value_start = false;
        } else if (!after_value_start && c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            ++count; // a number or a literal
            after_value_start = true;
        }
        ++i;
    }
    return count;
}

core::MailError integrity_error(std::string message, std::string diagnostic)
{
    auto error = core::mail_error_new(core::ErrorCode::BackupIntegrityFailed);
    error = core::mail_error_with_message(std::move(error), std::move(message));
    return core::mail_error_with_diagnostic(std::move(error), std::move(diagnostic));
}

// The detail goes to the log only; the returned error carries just the general code.
core::MailError backup_crypto_error(const crypto::CryptoError& error)
{
    log_with_error("store.backup.crypto_failed", crypto::crypto_error_display(error));
    return core::storage_failure("store.backup.crypto_failed");
}

core::MailError payload_encode_error(std::string_view error)
{
    log_with_error("store.backup.payload_encode_failed", std::string(error));
    return core::storage_failure("store.backup.payload_encode_failed");
}

core::MailError payload_unreadable_error(const json::ReadError& error)
{
    log_with_error("store.backup.payload_decode_failed", json::read_error_text(error));
    return integrity_error("This backup opened but its contents could not be read.", "store.backup.payload_unreadable");
}

namespace {

// The whole payload of an in-memory backup, record by record, in the archive's order.
core::Result<void> write_whole_payload(PayloadWriter& writer, const BackupPayload& p)
{
    TRY(writer.accounts(p.accounts));
    TRY(writer.mailboxes(p.mailboxes));
    for (const auto& message : p.messages)
        TRY(writer.message(message));
    TRY(writer.finish(p.contacts, p.rules, p.prefs, p.extensions));
    return {};
}

} // namespace

core::Result<std::string> encode_backup_payload(const BackupPayload& p)
{
    PayloadWriter writer;
    TRY(write_whole_payload(writer, p));
    return std::string(writer.text());
}

// The parts other than the messages are ready once the reader is open, and the messages are then
// appended in file order. If one is refused, the payload gathered so far is wiped before the error
// is returned.
json::ReadResult<BackupPayload> decode_backup_payload(std::string_view plaintext)
{
    // A plaintext in memory came from a file at most twice its size (two layers of base64).
    auto reader = PayloadReader::open(plaintext, tree_budget_for(std::uint64_t { 2 } * plaintext.size()));
    if (!reader)
        return std::unexpected(reader.error());
    BackupPayload payload = std::move(reader->rest());
    while (true) {
        auto message = reader->next_message();
        if (!message) {
            wipe_payload(payload);
            return std::unexpected(message.error());
        }
        if (!*message)
            break;
        payload.messages.push_back(std::move(**message));
    }
    return payload;
}

// These bytes are both the manifest in the file and the authenticated data of the encryption.
// open_backup_file builds them again from the parsed fields, so a changed name, order or number
// format here would make existing backups fail to open. ordered_json keeps the members in the
// order of insertion.
core::Result<std::string> encode_manifest(const BackupManifest& m)
{
    Json counts = Json::object();
    counts["accounts"] = m.counts.accounts;
    counts["mailboxes"] = m.counts.mailboxes;
    counts["messages"] = m.counts.messages;
    counts["contacts"] = m.counts.contacts;
    counts["rules"] = m.counts.rules;
    Json out = Json::object();
    out["format"] = m.format;
    out["version"] = m.version;
    out["created_at"] = m.created_at;
    out["counts"] = std::move(counts);
    out["content_hash"] = m.content_hash;
    auto text = dump(out);
    if (!text) {
        log_with_error("store.backup.manifest_encode_failed", text.error());
        return std::unexpected(core::storage_failure("store.backup.manifest_encode_failed"));
    }
    return std::move(*text);
}

json::ReadResult<BackupArchive> read_backup_archive(std::string_view text)
{
    return read_backup_archive(text, tree_budget_for(text.size()));
}

json::ReadResult<BackupArchive> read_backup_archive(std::string_view text, std::size_t tree_budget)
{
    auto tree = json::parse(text, backup_parse_limits(tree_budget));
    if (!tree)
        return std::unexpected(tree.error());
    return archive_reader()(*tree);
}

namespace {

// ---- walking a JSON text's top level without reading it into a tree ----
//
// The large values of a backup (the payload's base64, the ciphertext's base64, the list of
// messages) are found by a walk over the top level that only matches quotation marks and
// brackets. The rest of the document, with the large value replaced by an empty one, is read by
// the ordinary strict reader, and the large value is decoded or read piece by piece; a document
// the walk cannot take is read whole instead, so the verdict is always the strict reader's.

constexpr std::size_t k_npos = std::string_view::npos;

bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_white(std::string_view t, std::size_t i)
{
    while (i < t.size() && is_white(t[i]))
        ++i;
    return i;
}

// Past the end this gives a zero byte, which matches no token, so the walk can look ahead without
// bounds checks of its own.
char at(std::string_view t, std::size_t i)
{
    return i < t.size() ? t[i] : '\0';
}

// The end of the string token that starts at i (a quotation mark), or npos.
std::size_t skip_string(std::string_view t, std::size_t i)
{
    std::size_t from = i + 1;
    // A quotation mark ends the string only after an even number of backslashes: in \\" the two
    // form one escaped backslash and the mark is real, while in \" it is escaped and the search
    // goes on. The count backwards stops at the opening mark.
    while (from <= t.size()) {
        const void* found = std::memchr(t.data() + from, '"', t.size() - from);
        if (!found)
            return k_npos;
        const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - t.data());
        std::size_t run = quote;
        while (run > i + 1 && t[run - 1] == '\\')
            --run;
        if ((quote - run) % 2 == 0)
            return quote + 1;
        from = quote + 1;
    }
    return k_npos;
}

// The end of the value that starts at i, or npos. Brackets are only counted: the strict reader
// judges the value afterwards.
std::size_t skip_value(std::string_view t, std::size_t i)
{
    const char c = at(t, i);
    if (c == '"')
        return skip_string(t, i);
    if (c == '{' || c == '[') {
        std::size_t depth = 0;
        for (std::size_t j = i; j < t.size(); ++j) {
            const char d = t[j];
            if (d == '"') {
                j = skip_string(t, j);
                if (j == k_npos)
                    return k_npos;
                // skip_string answers the place after the closing mark, and the loop adds one
                // again.
                --j;
            } else if (d == '{' || d == '[') {
                ++depth;
            } else if (d == '}' || d == ']') {
                if (--depth == 0)
                    return j + 1;
            }
        }
        return k_npos;
    }
    // A number or literal runs to white space, a comma or a closing bracket. An empty run, as
    // after the comma in [1,], is no value and ends the walk.
    std::size_t j = i;
    while (j < t.size() && !is_white(t[j]) && t[j] != ',' && t[j] != ']' && t[j] != '}')
        ++j;
    return j > i ? j : k_npos;
}

// A half-open range of byte offsets: end is one past the last byte.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The values of the top-level object's members named `name`, or the value at `index` of a
// top-level array; none when the walk cannot take the text.
struct MemberStart {
    std::string_view raw_key; // empty in an array
    std::size_t position = 0;
    std::size_t begin = 0;
};

// Walks one level and steps over each value with skip_value. In an object a member is chosen by
// name, in an array by index, and the other criterion is ignored. A repeated name gives several
// spans, which the callers take as a reason to read the text whole. An empty container gives an
// empty list, which is not the same as none. When starts is given, it receives an entry for each
// value reached, even if the walk fails later.
std::optional<std::vector<Span>> top_level_values(
    std::string_view t, std::string_view name, std::size_t index, std::vector<MemberStart>* starts = nullptr)
{
    std::vector<Span> found;
    std::size_t i = skip_white(t, 0);
    const char open = at(t, i);
    if (open != '{' && open != '[')
        return std::nullopt;
    const char close = open == '{' ? '}' : ']';
    i = skip_white(t, i + 1);
    if (at(t, i) == close)
        return found;
    for (std::size_t position = 0;; ++position) {
        bool wanted = position == index;
        std::size_t key_start = 0;
        std::size_t key_raw_size = 0;
        if (open == '{') {
            if (at(t, i) != '"')
                return std::nullopt;
            const std::size_t key_end = skip_string(t, i);
            if (key_end == k_npos)
                return std::nullopt;
            key_start = i;
            // key_end is one past the closing mark, so both marks are taken off: for "ct" at
            // offset 0 it is 4, and the name is 2 bytes long.
            key_raw_size = key_end - i - 2;
            std::string_view raw = t.substr(i + 1, key_end - i - 2);
            if (raw.find('\\') == k_npos) {
                wanted = raw == name;
            } else {
                auto key = json::parse(t.substr(i, key_end - i));
                if (!key || !key->is_string())
                    return std::nullopt;
                wanted = key->as_string() == name;
            }
            i = skip_white(t, key_end);
            if (at(t, i) != ':')
                return std::nullopt;
            i = skip_white(t, i + 1);
        }
        if (starts != nullptr)
            starts->push_back({ open == '{' ? t.substr(key_start + 1, key_raw_size) : std::string_view(), position, i });
        const std::size_t end = skip_value(t, i);
        if (end == k_npos)
            return std::nullopt;
        if (wanted)
            found.push_back({ i, end });
        i = skip_white(t, end);
        if (at(t, i) == ',') {
            i = skip_white(t, i + 1);
            continue;
        }
        // Text behind the closing bracket is not looked at here. It stays in the shortened
        // document, where the strict reader judges it.
        if (at(t, i) == close)
            return found;
        return std::nullopt;
    }
}

// The one string value of a top-level member (or array position) when it holds no escape:
// the document with that string emptied, and the string's contents. None otherwise.
struct SplitString {
    std::string rest;
    Span contents;
};

// For {"payload":"QUJD"} the value spans 11 to 17, the contents 12 to 16, and rest becomes
// {"payload":""}. A repeated member, a value of another type or an escape such as \/ inside the
// base64 gives none, and the caller then reads the text whole.
std::optional<SplitString> split_string(std::string_view t, std::string_view name, std::size_t index)
{
    auto values = top_level_values(t, name, index);
    if (!values || values->size() != 1 || at(t, values->front().begin) != '"')
        return std::nullopt;
    const Span value = values->front();
    const Span contents { value.begin + 1, value.end - 1 };
    if (t.substr(contents.begin, contents.end - contents.begin).find('\\') != k_npos)
        return std::nullopt;
    SplitString out;
    out.rest.reserve(t.size() - (contents.end - contents.begin));
    out.rest.append(t.substr(0, contents.begin));
    out.rest.append(t.substr(contents.end));
    out.contents = contents;
    return out;
}

// Counts a value and what it contains, but not member names, as count_json_values does for text:
// {"a":[1,2]} gives 4. The two must agree, or the writer could seal a payload that goes over the
// limit on reading.
std::size_t value_count(const json::Value& v)
{
    std::size_t n = 1;
    if (v.is_array())
        for (const auto& item : v.items())
            n += value_count(item);
    else if (v.is_object())
        for (const auto& member : v.members())
            n += value_count(member.value);
    return n;
}

// Turns an offset within one record into an offset within the whole text.
json::ReadError moved(json::ReadError error, std::size_t by)
{
    error.offset += by;
    return error;
}

// With the nonce and the ciphertext between them, these three give {"v":1,"n":"...","ct":"..."},
// the form that read_sealed_in_place takes apart.
constexpr std::string_view k_inner_prefix_v = R"({"v":1,"n":")";
constexpr std::string_view k_inner_ct = R"(","ct":")";
constexpr std::string_view k_inner_end = R"("})";
// The largest plaintext whose file can stay within k_max_file_bytes (base64 twice: 16/9).
constexpr std::size_t k_max_plaintext_bytes = static_cast<std::size_t>(k_max_file_bytes / 16 * 9);
// Ciphertext is encoded in pieces of this many bytes (a multiple of 3, so pieces join).
constexpr std::size_t k_piece_bytes = 3 * 256 * 1024;

// Base64 of a text handed over in pieces of any length, written to the sink about a mebibyte
// at a time.
class Base64Pieces {
public:
    // Keeps only a reference, so the sink has to outlive this object.
    explicit Base64Pieces(const core::PieceSink& sink)
        : m_sink(sink)
    {
        // Room for a buffer just under the flush mark plus the encoding of one further mebibyte,
        // so pieces up to that size cause no reallocation.
        m_out.reserve((std::size_t { 1 } << 20) + 4 * 1024 * 1024 / 3 + 8);
    }

    // Base64 turns three bytes into four characters, so up to two bytes wait in m_carry for the
    // next piece. After "ab" and then "cdefg", abc is encoded from the carry, def directly, and g
    // waits. Padding is thus left to finish, where the text really ends.
    void feed(std::string_view bytes)
    {
        while (m_carry_size > 0 && m_carry_size < 3 && !bytes.empty()) {
            m_carry[m_carry_size++] = bytes.front();
            bytes.remove_prefix(1);
        }
        if (m_carry_size == 3) {
            core::base64_append(std::string_view(m_carry, 3), m_out);
            m_carry_size = 0;
        }
        if (bytes.empty())
            return;
        const std::size_t whole = bytes.size() / 3 * 3;
        core::base64_append(bytes.substr(0, whole), m_out);
        for (char c : bytes.substr(whole))
            m_carry[m_carry_size++] = c;
        if (m_out.size() >= (std::size_t { 1 } << 20))
            flush();
    }

    void finish()
    {
        core::base64_append(std::string_view(m_carry, m_carry_size), m_out);
        m_carry_size = 0;
        flush();
    }

    bool ok() const { return m_ok; }

private:
    // After a refusal the sink is not called again, but the buffer is still emptied so that
    // further pieces do not pile up.
    void flush()
    {
        if (m_ok && !m_out.empty())
            m_ok = m_sink(m_out);
        m_out.clear();
    }

    const core::PieceSink& m_sink;
    std::string m_out;
    char m_carry[3] {};
    std::size_t m_carry_size = 0;
    bool m_ok = true;
};

} // namespace

// ---- writing ----

PayloadWriter::PayloadWriter() = default;

// With a function given, pieces go to it and no text is kept here, so SealedStream::seal refuses
// such a writer; StreamedSeal is the one that uses it.
PayloadWriter::PayloadWriter(std::function<bool(std::string_view)> out)
    : m_out(std::move(out))
{
}

// All payload text passes through here, so size, hash and value count describe exactly the
// plaintext. The limit is tested before the piece is handed on, and the hash and counters change
// only after it has been accepted. A piece has to hold whole tokens for the value count to be
// right.
core::Result<void> PayloadWriter::put(std::string_view piece)
{
    if (m_size + piece.size() > k_max_plaintext_bytes)
        return std::unexpected(too_large_to_restore());
    if (m_out) {
        if (!m_out(piece))
            return std::unexpected(core::mail_error_with_message(core::storage_failure("backup.write_failed"),
                "The backup could not be written there. Choose another folder and try again."));
    } else if (!m_text.append(piece)) {
        return std::unexpected(payload_encode_error("no memory for the payload text"));
    }
    m_size += piece.size();
    m_hash.update(crypto::as_bytes(piece));
    m_values += count_json_values(piece);
    return {};
}

// The comma goes before each record but the first; callers set m_first again when they open a
// list.
core::Result<void> PayloadWriter::item(std::string_view record)
{
    if (!m_first)
        TRY(put(","));
    m_first = false;
    return put(record);
}

// The steps have to be called in the order accounts, mailboxes, message for each message, finish.
// Each leaves the text where the next one continues: this one leaves its list open, and mailboxes
// closes it.
core::Result<void> PayloadWriter::accounts(std::span<const store::Account> accounts)
{
    TRY(put("{\"accounts\":["));
    m_first = true;
    for (const auto& account : accounts)
        TRY(item(store::account_to_json(account)));
    m_counts.accounts = accounts.size();
    return {};
}

core::Result<void> PayloadWriter::mailboxes(std::span<const store::Mailbox> mailboxes)
{
    TRY(put("],\"mailboxes\":["));
    m_first = true;
    for (const auto& mailbox : mailboxes)
        TRY(value_item(mailbox_to_value(mailbox)));
    m_counts.mailboxes = mailboxes.size();
    // The message list is opened here, so message can be called as often as needed, or not at all
    // for an empty list.
    TRY(put("],\"messages\":["));
    m_first = true;
    return {};
}

core::Result<void> PayloadWriter::value_item(const Json& record)
{
    auto text = dump(record);
    if (!text)
        return std::unexpected(payload_encode_error(text.error()));
    return item(*text);
}

core::Result<void> PayloadWriter::message(const store::Message& message)
{
    auto text = store::message_to_json(message);
    if (!text)
        return std::unexpected(payload_encode_error(text.error().diagnostic.value_or("message record")));
    auto written = item(*text);
    // Wiped before the result is looked at, so the record's text does not stay behind when the
    // write failed either.
    core::secure_wipe(*text);
    if (!written)
        return written;
    ++m_counts.messages;
    return {};
}

core::Result<void> PayloadWriter::finish(std::span<const core::Contact> contacts, const store::RuleSet& rules,
    std::span<const std::pair<std::string, std::string>> prefs, const std::map<std::string, std::string>& extensions)
{
    TRY(put("],\"contacts\":["));
    m_first = true;
    for (const auto& contact : contacts)
        TRY(value_item(contact_to_value(contact)));
    m_counts.contacts = contacts.size();
    TRY(put("],\"rules\":"));
    TRY(put(store::rule_set_to_json(rules)));
    m_counts.rules = rules.rules.size();
    Json pairs = Json::array();
    // An explicit array keeps each pair a list of two strings, the form read_pref_pair expects,
    // and preserves order and repeated names.
    for (const auto& [name, value] : prefs)
        pairs.push_back(Json::array({ name, value }));
    auto prefs_text = dump(pairs);
    if (!prefs_text)
        return std::unexpected(payload_encode_error(prefs_text.error()));
    TRY(put(",\"prefs\":"));
    auto prefs_written = put(*prefs_text);
    core::secure_wipe(*prefs_text);
    if (!prefs_written)
        return prefs_written;
    TRY(put(",\"extensions\":{"));
    m_first = true;
    for (const auto& [name, value] : extensions) {
        // Name and value are escaped separately and joined by hand into one "name":"value" text,
        // so that item can put a comma in front of it as it does for list records.
        auto name_text = dump(Json(name));
        auto value_text = dump(Json(value));
        if (!name_text || !value_text)
            return std::unexpected(payload_encode_error(name_text ? value_text.error() : name_text.error()));
        std::string member = std::move(*name_text);
        member.push_back(':');
        member += *value_text;
        core::secure_wipe(*value_text);
        auto written = item(member);
        core::secure_wipe(member);
        if (!written)
            return written;
    }
    TRY(put("}}"));
    // Set last, so a payload that stopped halfway is refused by both ways of sealing.
    m_finished = true;
    return {};
}

// Ends inside the payload string, just after its opening quotation mark; the two write methods add
// the base64 and then the closing mark and brace. The manifest is inserted as the bytes given, the
// same ones used as authenticated data. The three fixed pieces are 12 bytes each, 36 in all, which
// the 40 reserved covers.
core::Result<std::string> encode_archive_head(std::string_view manifest_bytes, const crypto::KeyEnvelope& envelope)
{
    auto envelope_text = json::dump_json(crypto::key_envelope_to_value(envelope));
    if (!envelope_text) {
        log_with_error("store.backup.archive_encode_failed", envelope_text.error());
        return std::unexpected(core::storage_failure("store.backup.archive_encode_failed"));
    }
    std::string out;
    out.reserve(manifest_bytes.size() + envelope_text->size() + 40);
    out += "{\"manifest\":";
    out += manifest_bytes;
    out += ",\"envelope\":";
    out += *envelope_text;
    out += ",\"payload\":\"";
    return out;
}

namespace {

// The hash covers the plaintext, so this has to wait until the payload text is complete.
BackupManifest manifest_of(const BackupCounts& counts, crypto::Blake3Hasher& hash, std::int64_t created_at)
{
    BackupManifest manifest;
    manifest.format = std::string(k_format);
    manifest.version = k_version;
    manifest.created_at = created_at;
    manifest.counts = counts;
    const auto digest = hash.finalize();
    manifest.content_hash = crypto::to_hex(crypto::ByteView(digest));
    return manifest;
}

std::string inner_head_of(const SealParts& parts)
{
    std::string out(k_inner_prefix_v);
    out += core::base64_encode(std::span<const std::uint8_t>(parts.nonce));
    out += k_inner_ct;
    return out;
}

// Works out the file's length without producing it, following the two layers: the ciphertext's
// base64 is wrapped in the inner JSON text, and that text is encoded again. An inner text of 10
// bytes, for example, adds 16 characters. The last 2 are the closing quotation mark and brace.
std::uint64_t file_size(std::uint64_t head, std::uint64_t inner_head, std::uint64_t ciphertext)
{
    const std::uint64_t inner = inner_head + core::base64_encoded_size(ciphertext) + k_inner_end.size();
    return head + core::base64_encoded_size(inner) + 2;
}

} // namespace

// The passphrase only wraps a random data key in the envelope; the payload is encrypted with the
// data key itself. Key and nonce are new on each call and must serve a single payload, because a
// repeated pair would use the same key stream twice.
core::Result<SealParts> seal_parts_new(std::string_view passphrase, const crypto::KdfParams& kdf)
{
    SealParts parts;
    parts.data_key = crypto::Key32::random();
    core::secure_random(parts.nonce);
    auto envelope
        = crypto::key_envelope_create(k_vault_id, crypto::EnvelopeType::Passphrase, parts.data_key, passphrase, kdf);
    if (!envelope)
        return std::unexpected(backup_crypto_error(envelope.error()));
    parts.envelope = std::move(*envelope);
    return parts;
}

core::Result<SealedStream> SealedStream::seal(
    PayloadWriter&& payload, std::string_view passphrase, std::int64_t created_at, const crypto::KdfParams& kdf)
{
    // Tested here as well as in the overload below, so that the costly derivation from the
    // passphrase is not run for a payload that would be refused anyway.
    if (!payload.m_finished)
        return std::unexpected(payload_encode_error("the payload text is not complete"));
    if (payload.m_values > k_max_payload_values)
        return std::unexpected(too_large_to_restore());
    auto parts = TRY(seal_parts_new(passphrase, kdf));
    return seal(std::move(payload), parts, created_at);
}

core::Result<SealedStream> SealedStream::seal(PayloadWriter&& payload, const SealParts& parts, std::int64_t created_at)
{
    if (!payload.m_finished || payload.m_out)
        return std::unexpected(payload_encode_error("the payload text is not complete"));
    // A file the restore would refuse is not written.
    if (payload.m_values > k_max_payload_values)
        return std::unexpected(too_large_to_restore());
    const BackupManifest manifest = manifest_of(payload.m_counts, payload.m_hash, created_at);
    auto aad = TRY(encode_manifest(manifest));
    SealedStream out;
    out.m_counts = manifest.counts;
    // The writer's buffer is taken over and encrypted where it lies, so no second copy of the
    // payload is needed. The tag goes behind the text, which is why the buffer grows by k_tag_size
    // before the sealing and plaintext_size is remembered.
    out.m_ciphertext = std::move(payload.m_text);
    const std::size_t plaintext_size = out.m_ciphertext.size();
    if (!out.m_ciphertext.resize(plaintext_size + crypto::k_tag_size))
        return std::unexpected(payload_encode_error("no memory for the payload text"));
    auto sealed = crypto::xchacha_seal_in_place(
        parts.data_key, crypto::as_bytes(aad), out.m_ciphertext.bytes(), plaintext_size, parts.nonce);
    if (!sealed)
        return std::unexpected(backup_crypto_error(sealed.error()));
    out.m_inner_head = inner_head_of(parts);
    out.m_head = TRY(encode_archive_head(aad, parts.envelope));
    // The limit on the plaintext does not count the manifest, the envelope and the tag, so the
    // exact length is tested once these are known.
    if (out.size() > k_max_file_bytes)
        return std::unexpected(too_large_to_restore());
    return out;
}

std::uint64_t SealedStream::size() const
{
    return file_size(m_head.size(), m_inner_head.size(), m_ciphertext.size());
}

// Nothing is returned about a refusal: when the sink answers false the writing stops, and a caller
// that needs to know has to record it in its sink.
void SealedStream::write(const core::PieceSink& sink) const
{
    if (!sink(m_head))
        return;
    // The payload member is base64 of the sealed value's text, whose "ct" is base64 of the
    // ciphertext: both are made here a piece at a time.
    Base64Pieces outer(sink);
    outer.feed(m_inner_head);
    std::string inner;
    inner.reserve(core::base64_encoded_size(k_piece_bytes));
    const std::string_view ciphertext = m_ciphertext.view();
    // Each full piece is a multiple of 3 bytes, so its base64 has no padding and the parts join to
    // one valid text: 786432 bytes give 1048576 characters. Only the last piece may be shorter and
    // padded.
    for (std::size_t at_byte = 0; at_byte < ciphertext.size() && outer.ok(); at_byte += k_piece_bytes) {
        inner.clear();
        core::base64_append(ciphertext.substr(at_byte, k_piece_bytes), inner);
        outer.feed(inner);
    }
    outer.feed(k_inner_end);
    outer.finish();
    if (outer.ok())
        sink("\"}");
}

std::string SealedStream::text() const
{
    std::string out;
    out.reserve(static_cast<std::size_t>(size()));
    write([&](std::string_view piece) {
        out += piece;
        return true;
    });
    return out;
}

// ---- sealing while the payload is written ----

namespace {

// Spilled text is encrypted and written in pieces of this size.
constexpr std::size_t k_spill_piece = std::size_t { 1 } << 20;

// write may take only part of the data, so the rest is offered again, and an interrupted call is
// repeated. An answer of 0 counts as failure, which prevents an endless loop.
bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to `size` bytes at `at`; the count read, or -1.
ssize_t read_at(int fd, char* out, std::size_t size, std::uint64_t at)
{
    std::size_t got = 0;
    while (got < size) {
        // pread takes its own offset and leaves the file position alone. Short reads are
        // continued, so a count below size means that the end of the file was reached.
        ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

// Takes over the descriptor, which the destructor closes. Spilling writes at the current file
// position while write reads back from offset 0, so the file has to be handed over empty and at
// its start. The writer's function holds this object's address, so the object must stay where it
// was built.
StreamedSeal::StreamedSeal(SealParts parts, int spill_fd)
    : m_parts(std::move(parts))
    , m_fd(spill_fd)
    , m_stream(std::make_unique<crypto::XChaChaStream>(m_parts.data_key, m_parts.nonce))
    , m_writer([this](std::string_view piece) { return spill(piece); })
{
    m_pending.reserve(k_spill_piece);
}

StreamedSeal::~StreamedSeal()
{
    // The buffer may still hold plaintext that was waiting for its block to fill.
    core::secure_wipe(m_pending);
    if (m_fd >= 0)
        ::close(m_fd);
}

// Gathers pieces into blocks of 1 MiB: one of 2.5 MiB arriving at an empty buffer causes two
// flushes and leaves 0.5 MiB waiting. An answer of false reaches PayloadWriter::put, which turns
// it into the write error.
bool StreamedSeal::spill(std::string_view piece)
{
    while (!piece.empty() && !m_spill_failed) {
        const std::size_t take = std::min(piece.size(), k_spill_piece - m_pending.size());
        m_pending.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (m_pending.size() == k_spill_piece)
            flush_spill();
    }
    return !m_spill_failed;
}

// A failure is remembered, so no later block is written after a gap.
bool StreamedSeal::flush_spill()
{
    if (m_pending.empty() || m_spill_failed)
        return !m_spill_failed;
    // Encrypted in place before the write, so only ciphertext reaches the file. One stream takes
    // block after block, so each must pass once and in the order of the text.
    m_stream->apply(std::span(reinterpret_cast<std::uint8_t*>(m_pending.data()), m_pending.size()));
    if (!write_all(m_fd, m_pending.data(), m_pending.size())) {
        log_with_error("backup.write_failed", std::strerror(errno));
        m_spill_failed = true;
    }
    m_spilled += m_pending.size();
    m_pending.clear();
    return !m_spill_failed;
}

core::Result<void> StreamedSeal::finish(std::int64_t created_at)
{
    if (!m_writer.m_finished)
        return std::unexpected(payload_encode_error("the payload text is not complete"));
    // The last block is usually shorter and still waits in m_pending. It has to be out before size
    // is asked below, because that counts the spilled bytes.
    if (!flush_spill())
        return std::unexpected(core::mail_error_with_message(core::storage_failure("backup.write_failed"),
            "The backup could not be written there. Choose another folder and try again."));
    if (m_writer.m_values > k_max_payload_values)
        return std::unexpected(too_large_to_restore());
    const BackupManifest manifest = manifest_of(m_writer.m_counts, m_writer.m_hash, created_at);
    m_aad = TRY(encode_manifest(manifest));
    m_inner_head = inner_head_of(m_parts);
    m_head = TRY(encode_archive_head(m_aad, m_parts.envelope));
    if (size() > k_max_file_bytes)
        return std::unexpected(too_large_to_restore());
    m_finished = true;
    return {};
}

// Meaningful only after finish, since both heads are empty before it. The tag is not in the spill
// file and is added here.
std::uint64_t StreamedSeal::size() const
{
    return file_size(m_head.size(), m_inner_head.size(), m_spilled + crypto::k_tag_size);
}

bool StreamedSeal::write(const core::PieceSink& sink)
{
    if (!m_finished || !sink(m_head))
        return false;
    // The same two layers of base64 as SealedStream::write, over the spill read back; the tag is
    // computed on the way and follows the ciphertext.
    Base64Pieces outer(sink);
    outer.feed(m_inner_head);
    // Kept as a named PieceSink because Base64Pieces stores only a reference. inner encodes the
    // ciphertext and passes its output to outer, which encodes it again for the real sink.
    const core::PieceSink to_outer = [&](std::string_view piece) {
        outer.feed(piece);
        return outer.ok();
    };
    Base64Pieces inner(to_outer);
    // The tag takes in the manifest's bytes first and then the ciphertext in file order, the same
    // data that open_backup_file checks.
    m_stream->tag_begin(crypto::as_bytes(m_aad));
    std::string piece(k_piece_bytes, '\0');
    for (std::uint64_t at = 0; at < m_spilled && outer.ok();) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(k_piece_bytes, m_spilled - at));
        const ssize_t got = read_at(m_fd, piece.data(), want, at);
        // A short read would give a file that cannot be opened, so it ends the write. The sink may
        // already have received a part, which the caller has to discard after an answer of false.
        if (got != static_cast<ssize_t>(want)) {
            log_with_error("backup.read_failed", got < 0 ? std::strerror(errno) : "the spilled ciphertext is short");
            return false;
        }
        const std::string_view bytes(piece.data(), want);
        m_stream->tag_update(crypto::as_bytes(bytes));
        inner.feed(bytes);
        at += want;
    }
    const auto tag = m_stream->tag_finish();
    inner.feed(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
    // inner has to finish before the closing text goes to outer: it still holds carried bytes and
    // buffered characters that belong in front of it.
    inner.finish();
    outer.feed(k_inner_end);
    outer.finish();
    return outer.ok() && sink("\"}");
}

core::Result<SealedArchive> seal_backup_archive(
    const BackupPayload& payload, std::string_view passphrase, std::int64_t created_at, const crypto::KdfParams& kdf)
{
    PayloadWriter writer;
    TRY(write_whole_payload(writer, payload));
    auto sealed = TRY(SealedStream::seal(std::move(writer), passphrase, created_at, kdf));
    return SealedArchive { sealed.text(), sealed.counts() };
}

// ---- reading ----

namespace {

// The payload's lists and its extensions' object, by name or by place in the array form: a value
// that starts as another type is refused there, before any of it is read.
std::optional<json::ReadError> wrong_type_at_start(std::string_view text, const std::vector<MemberStart>& starts)
{
    const bool array_form = at(text, skip_white(text, 0)) == '[';
    struct Expected {
        std::string_view name;
        char open;
    };
    static constexpr Expected k_expected[] = { { "accounts", '[' }, { "mailboxes", '[' }, { "messages", '[' },
        { "contacts", '[' }, { "rules", 0 }, { "prefs", '[' }, { "extensions", '{' } };
    for (const MemberStart& start : starts) {
        for (std::size_t i = 0; i < std::size(k_expected); ++i) {
            const Expected& expected = k_expected[i];
            // A name written with escapes does not match raw_key and is left to the strict reader.
            const bool is_it = array_form ? start.position == i : start.raw_key == expected.name;
            if (!is_it || expected.open == 0)
                continue;
            // Only the first byte is looked at. One of n, as in null, passes and is judged by the
            // strict reader, and the rules are not checked here at all, which their 0 in the table
            // marks.
            const char first = at(text, start.begin);
            if (first != expected.open && first != 'n')
                return json::ReadError { json::ReadErrorKind::WrongType, start.begin, expected.name };
        }
    }
    return std::nullopt;
}

} // namespace

// There are two ways in. If the text has exactly one messages list, the rest is parsed at once
// with [] in its place, and the list is only marked by its bounds for next_message to parse record
// by record. Otherwise the complete text is parsed and its messages wait in m_loaded. In the first
// case the reader goes on looking into text, which therefore has to outlive it.
json::ReadResult<PayloadReader> PayloadReader::open(std::string_view text, std::size_t tree_budget)
{
    PayloadReader reader;
    reader.m_text = text;
    reader.m_tree_budget = tree_budget;
    std::vector<MemberStart> starts;
    auto values = top_level_values(text, "messages", 2, &starts);
    if (values)
        if (auto refused = wrong_type_at_start(text, starts))
            return std::unexpected(*refused);
    if (values && values->size() == 1 && at(text, values->front().begin) == '[') {
        const Span list = values->front();
        std::string rest;
        rest.reserve(text.size() - (list.end - list.begin) + 2);
        rest.append(text.substr(0, list.begin));
        rest.append("[]");
        rest.append(text.substr(list.end));
        auto tree = json::parse(rest, backup_parse_limits(tree_budget));
        // This copy contains preferences and extensions in the clear, so it is wiped even when the
        // parsing failed.
        core::secure_wipe(rest);
        if (!tree)
            return std::unexpected(tree.error());
        // Five members are required, and the array form gives them by place, so a shorter array is
        // refused before its members are read.
        if (tree->is_array() && tree->items().size() < 5) {
            auto offset = tree->offset();
            tree->wipe();
            return std::unexpected(json::ReadError { json::ReadErrorKind::WrongLength, offset, {} });
        }
        const std::size_t counted = value_count(*tree);
        auto payload = payload_reader()(*tree);
        tree->wipe();
        if (!payload)
            return std::unexpected(payload.error());
        reader.m_rest = std::move(*payload);
        // What the rest used up counts against the same limit as the messages, so splitting the
        // text does not allow more values in total. The min keeps the unsigned subtraction from
        // wrapping.
        reader.m_values_left = k_max_payload_values - std::min(counted, k_max_payload_values);
        // The first byte after the opening bracket; m_end is the place of the closing one.
        reader.m_pos = list.begin + 1;
        reader.m_end = list.end - 1;
        return reader;
    }
    // Any other form is read whole.
    auto tree = json::parse(text, backup_parse_limits(tree_budget));
    if (!tree)
        return std::unexpected(tree.error());
    if (tree->is_array() && tree->items().size() < 5) {
        auto offset = tree->offset();
        tree->wipe();
        return std::unexpected(json::ReadError { json::ReadErrorKind::WrongLength, offset, {} });
    }
    auto payload = payload_reader()(*tree);
    tree->wipe();
    if (!payload)
        return std::unexpected(payload.error());
    reader.m_loaded = std::move(payload->messages);
    // A moved-from vector has no promised contents, so it is cleared before it becomes part of the
    // rest.
    payload->messages.clear();
    reader.m_rest = std::move(*payload);
    return reader;
}

// Gives the next message in file order, or an empty optional at the end of the list, which further
// calls give again. On the marked list it parses one record per call, so a damaged record is
// reported only when it is reached.
json::ReadResult<std::optional<store::Message>> PayloadReader::next_message()
{
    using Out = std::optional<store::Message>;
    if (m_loaded) {
        if (m_next_loaded == m_loaded->size())
            return Out {};
        return Out { std::move((*m_loaded)[m_next_loaded++]) };
    }
    if (m_done)
        return Out {};
    auto syntax = [](std::size_t offset) {
        return std::unexpected(json::ReadError { json::ReadErrorKind::Syntax, offset, {} });
    };
    std::size_t i = skip_white(m_text, m_pos);
    // After a record, a comma or the end must follow; before the first one, the end means an empty
    // list. In [a,] no value is found after the comma, and a syntax error results.
    if (m_started) {
        if (i == m_end) {
            m_done = true;
            return Out {};
        }
        if (at(m_text, i) != ',')
            return syntax(i);
        i = skip_white(m_text, i + 1);
    } else {
        m_started = true;
        if (i == m_end) {
            m_done = true;
            return Out {};
        }
    }
    const std::size_t end = skip_value(m_text, i);
    if (end == k_npos || end > m_end)
        return syntax(i);
    auto message = read_message(m_text.substr(i, end - i), i);
    if (!message)
        return std::unexpected(message.error());
    m_pos = end;
    return Out { std::move(*message) };
}

json::ReadResult<store::Message> PayloadReader::read_message(std::string_view record, std::size_t offset)
{
    // The payload object and its list are the first two levels.
    json::ParseLimits limits { k_max_nesting - 2, m_values_left };
    limits.max_tree_bytes = m_tree_budget;
    auto tree = json::parse(record, limits);
    if (!tree)
        return std::unexpected(moved(tree.error(), offset));
    // Lowers the allowance the next record is parsed with, so many small messages meet the same
    // limit as one large tree.
    m_values_left -= std::min(value_count(*tree), m_values_left);
    auto message = store::read_message(*tree);
    tree->wipe();
    if (!message)
        return std::unexpected(moved(message.error(), offset));
    return std::move(*message);
}

namespace {

} // namespace

core::MailError not_an_archive_error(const json::ReadError& error)
{
    log_with_error("store.backup.archive_decode_failed", json::read_error_text(error));
    return integrity_error("This file is not a LumenPost backup, or it is damaged.", "store.backup.not_an_archive");
}

core::MailError not_authentic_error()
{
    return integrity_error(
        "This backup's contents do not match its header; it has been altered.", "store.backup.payload_not_authentic");
}

core::MailError content_hash_error()
{
    return integrity_error("This backup's contents do not match its recorded hash.", "store.backup.content_hash_mismatch");
}

namespace {

// The archive read by the reading rules, its payload's bytes decoded to the start of the
// buffer (where the file's text was); answers the manifest and envelope.
core::Result<BackupArchive> read_archive_in_place(PageBuffer& file)
{
    const std::string_view text = file.view();
    const std::size_t budget = tree_budget_for(text.size());
    if (auto split = split_string(text, "payload", 2)) {
        // The remainder is a copy and is read first, because the decoding below overwrites the
        // file's text from the start of the buffer.
        auto tree = json::parse(split->rest, backup_parse_limits(budget));
        if (!tree)
            return std::unexpected(not_an_archive_error(tree.error()));
        auto read = archive_reader()(*tree);
        if (!read)
            return std::unexpected(not_an_archive_error(read.error()));
        const std::string_view contents
            = text.substr(split->contents.begin, split->contents.end - split->contents.begin);
        auto size = core::base64_decoded_size(contents);
        // Source and target share the buffer: four characters read give at most three bytes, and
        // writing starts before the place where reading starts, so it stays behind. The offset in
        // the error is that of the opening quotation mark.
        if (!size || !core::base64_decode_into(contents, file.data()))
            return std::unexpected(not_an_archive_error(
                json::ReadError { json::ReadErrorKind::InvalidValue, split->contents.begin - 1, "payload" }));
        file.shrink(*size);
        return std::move(*read);
    }
    auto tree = json::parse(text, backup_parse_limits(budget));
    if (!tree)
        return std::unexpected(not_an_archive_error(tree.error()));
    auto read = archive_reader()(*tree);
    // The tree is dropped as soon as it has been read, so that its memory is free before the work
    // goes on.
    tree = json::Value {};
    if (!read)
        return std::unexpected(not_an_archive_error(read.error()));
    std::memcpy(file.data(), read->payload.data(), read->payload.size());
    file.shrink(read->payload.size());
    // Swapping with an empty value gives the memory back, as the bytes are now in the buffer.
    crypto::Bytes().swap(read->payload);
    return std::move(*read);
}

// The sealed value's text read, its ciphertext decoded to the start of the buffer.
crypto::CryptoResult<crypto::SealedBlob> read_sealed_in_place(PageBuffer& buffer)
{
    const std::string_view text = buffer.view();
    // The same procedure as in read_archive_in_place, one layer further in: afterwards the buffer
    // holds the ciphertext with its tag. The returned blob serves for its nonce, since its own ct
    // is left empty on both paths.
    if (auto split = split_string(text, "ct", 2)) {
        auto blob = crypto::sealed_blob_from_json(std::string_view(split->rest));
        if (!blob)
            return std::unexpected(blob.error());
        const std::string_view contents
            = text.substr(split->contents.begin, split->contents.end - split->contents.begin);
        auto size = core::base64_decoded_size(contents);
        if (!size || !core::base64_decode_into(contents, buffer.data()))
            return std::unexpected(crypto::CryptoError::invalid_format("sealed blob parse: ct is not base64"));
        buffer.shrink(*size);
        return blob;
    }
    auto blob = crypto::sealed_blob_from_json(text);
    if (!blob)
        return std::unexpected(blob.error());
    std::memcpy(buffer.data(), blob->ct.data(), blob->ct.size());
    buffer.shrink(blob->ct.size());
    crypto::Bytes().swap(blob->ct);
    return blob;
}

} // namespace

namespace {

// The messages of a plaintext held in memory.
class PlaintextMessages final : public MessageSource {
public:
    PlaintextMessages(PageBuffer plaintext, PayloadReader reader)
        : m_plaintext(std::move(plaintext))
        , m_reader(std::move(reader))
    {
    }
    core::Result<std::optional<store::Message>> next() override
    {
        auto message = m_reader.next_message();
        if (!message)
            return std::unexpected(payload_unreadable_error(message.error()));
        return std::move(*message);
    }

private:
    // The reader looks into the pages, which stay where they are when the buffer moves.
    PageBuffer m_plaintext;
    PayloadReader m_reader;
};

} // namespace

// Cheap checks come first: format and version, then the passphrase, the authentication and the
// hash, and only after these is the payload parsed. The one buffer holds in turn the file's text,
// the sealed value, the ciphertext and the plaintext, which then moves into the message source.
core::Result<OpenedBackup> open_backup_file(PageBuffer file, std::string_view passphrase)
{
    // Taken now because the buffer shrinks with each layer that is removed.
    const std::size_t budget = tree_budget_for(file.size());
    auto read = TRY(read_archive_in_place(file));
    if (read.manifest.format != k_format)
        return std::unexpected(integrity_error("This file is not a LumenPost backup.", "store.backup.wrong_format"));
    // Only a higher version is refused; equal and lower ones are read by the same rules.
    if (read.manifest.version > k_version)
        return std::unexpected(integrity_error(
            "This backup was written by a newer LumenPost. Update the app to restore it.", "store.backup.from_the_future"));
    auto data_key = crypto::key_envelope_open(read.envelope, k_vault_id, passphrase);
    if (!data_key)
        return std::unexpected(integrity_error(
            "The passphrase did not open this backup, or the file is damaged.", "store.backup.passphrase_or_damaged"));
    auto sealed = read_sealed_in_place(file);
    if (!sealed)
        return std::unexpected(backup_crypto_error(sealed.error()));
    // The manifest is authenticated by encoding its parsed fields again. If one was changed in the
    // file, these bytes differ from those used for sealing and the next step fails.
    auto aad = TRY(encode_manifest(read.manifest));
    auto opened = crypto::xchacha_open_in_place(*data_key, crypto::as_bytes(aad), sealed->n, file.bytes());
    if (!opened)
        return std::unexpected(not_authentic_error());
    file.shrink(*opened);
    if (crypto::blake3_hex(file.view()) != read.manifest.content_hash)
        return std::unexpected(content_hash_error());
    auto reader = PayloadReader::open(file.view(), budget);
    if (!reader)
        return std::unexpected(payload_unreadable_error(reader.error()));
    // Taken out before the reader itself is moved into the message source.
    BackupPayload rest = std::move(reader->rest());
    return OpenedBackup(std::move(read.manifest), std::move(rest),
        std::make_unique<PlaintextMessages>(std::move(file), std::move(*reader)));
}

namespace {

core::Result<OpenedArchive> open_whole(PageBuffer file, std::string_view passphrase)
{
    auto opened = TRY(open_backup_file(std::move(file), passphrase));
    OpenedArchive out { opened.manifest(), std::move(opened.rest()) };
    while (true) {
        auto message = opened.next_message();
        if (!message) {
            // The messages gathered before the failure are wiped together with the preferences and
            // extensions.
            wipe_payload(out.payload);
            return std::unexpected(message.error());
        }
        if (!*message)
            break;
        out.payload.messages.push_back(std::move(**message));
    }
    return out;
}

} // namespace

core::Result<OpenedArchive> open_backup_archive(std::string_view archive, std::string_view passphrase)
{
    PageBuffer file;
    if (!file.append(archive))
        return std::unexpected(core::storage_failure("backup.read_failed"));
    return open_whole(std::move(file), passphrase);
}

core::Result<OpenedArchive> open_backup_archive(std::string&& archive, std::string_view passphrase)
{
    PageBuffer file;
    const bool copied = file.append(archive);
    // The caller's text is released before the opening starts, so the archive is not held twice
    // meanwhile. This happens even if the copy failed.
    std::string().swap(archive);
    if (!copied)
        return std::unexpected(core::storage_failure("backup.read_failed"));
    return open_whole(std::move(file), passphrase);
}

std::optional<std::string> find_keyring_extension(const std::map<std::string, std::string>& extensions)
{
    auto it = extensions.find(std::string(k_keyring_extension));
    if (it == extensions.end())
        return std::nullopt;
    return it->second;
}

// Covers the preference values, the extension values and the message bodies; names and the other
// records are left as they are. The entries themselves stay in their containers.
void wipe_payload(BackupPayload& payload) noexcept
{
    for (auto& [name, value] : payload.prefs)
        core::secure_wipe(value);
    for (auto& [name, value] : payload.extensions)
        core::secure_wipe(value);
    for (auto& message : payload.messages)
        if (message.body) {
            if (message.body->text)
                core::secure_wipe(*message.body->text);
            if (message.body->sanitized_html)
                core::secure_wipe(*message.body->sanitized_html);
        }
}

} // namespace backup
