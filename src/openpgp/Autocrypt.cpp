#include "openpgp/Autocrypt.h"
#include "openpgp/Texts.h"

#include "core/Ascii.h"
#include "core/Base64.h"

#include <map>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace openpgp {

namespace {

core::Result<AutocryptHeader> rejected(const char* sentence)
{
    return std::unexpected(import_rejected(sentence));
}

bool is_space(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680
        || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F
        || cp == 0x3000;
}

// One code point of UTF-8 text at pos (invalid bytes count as U+FFFD, one byte each).
char32_t decode_at(std::string_view text, std::size_t& pos)
{
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = b(pos);
    std::size_t length = lead < 0x80 ? 1
        : (lead & 0xE0) == 0xC0      ? 2
        : (lead & 0xF0) == 0xE0      ? 3
        : (lead & 0xF8) == 0xF0      ? 4
                                     : 0;
    if (length == 0 || pos + length > text.size()) {
        ++pos;
        return 0xFFFD;
    }
    char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) {
        if ((b(pos + i) & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b(pos + i) & 0x3F);
    }
    pos += length;
    return cp;
}

std::string_view trim(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t pos = begin;
        if (!is_space(decode_at(text, pos)))
            break;
        begin = pos;
    }
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        if (!is_space(decode_at(text, pos)))
            end = pos;
    }
    return text.substr(begin, end - begin);
}

std::string remove_spaces(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        if (!is_space(decode_at(text, pos)))
            out.append(text.substr(start, pos - start));
    }
    return out;
}

} // namespace

std::string unicode_lower(std::string_view text)
{
    std::string out;
    icu::UnicodeString unicode
        = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    unicode.toUTF8String(out);
    return out;
}

core::Result<AutocryptHeader> parse_autocrypt_header(std::string_view value, const MailboxAddress& from)
{
    if (value.size() > k_autocrypt_value_bound)
        return rejected("Autocrypt header exceeds the size bound; rejected before parsing");
    if (trim(value).empty())
        return rejected("Autocrypt header is empty");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return rejected("Autocrypt header contains a line break or NUL; header injection refused");
    std::map<std::string, std::string> attributes;
    std::size_t taken = 0;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t semicolon = value.find(';', start);
        std::size_t end = semicolon == std::string_view::npos ? value.size() : semicolon;
        std::string_view piece = trim(value.substr(start, end - start));
        start = end + 1;
        if (piece.empty())
            continue;
        if (taken == k_autocrypt_max_attributes)
            return rejected("Autocrypt header has too many attributes");
        ++taken;
        std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos)
            return rejected("Autocrypt attribute is not name=value");
        std::string name = core::ascii_lowered(trim(piece.substr(0, equals)));
        if (name.empty())
            return rejected("Autocrypt attribute has an empty name");
        if (!name.starts_with("_") && name != "addr" && name != "prefer-encrypt" && name != "keydata")
            return rejected("Autocrypt header carries an unknown critical attribute; header ignored");
        if (!attributes.emplace(name, std::string(trim(piece.substr(equals + 1)))).second)
            return rejected("Autocrypt header repeats an attribute");
    }
    if (attributes.empty())
        return rejected("Autocrypt header has no attributes");
    auto addr_it = attributes.find("addr");
    if (addr_it == attributes.end())
        return rejected("Autocrypt header has no addr attribute");
    std::string_view addr = trim(addr_it->second);
    if (addr.empty() || addr.size() > 320)
        return rejected("Autocrypt addr is empty or implausibly long");
    std::size_t at = addr.find('@');
    if (at == std::string_view::npos)
        return rejected("Autocrypt addr is not an address");
    std::string_view local = addr.substr(0, at);
    std::string_view domain = addr.substr(at + 1);
    if (local.empty() || domain.empty() || domain.find('@') != std::string_view::npos)
        return rejected("Autocrypt addr is malformed");
    if (addr.find_first_of("<>,") != std::string_view::npos)
        return rejected("Autocrypt addr must be a bare address, not a display-name form");
    MailboxAddress header_address = core::mailbox_address_new(std::nullopt, std::string(local), std::string(domain));
    if (peer_key_text(header_address) != peer_key_text(from))
        return rejected("Autocrypt addr does not match the From address; the header was discarded");
    auto keydata_it = attributes.find("keydata");
    if (keydata_it == attributes.end())
        return rejected("Autocrypt header has no keydata attribute");
    const std::string& keydata = keydata_it->second;
    if (keydata.size() > k_autocrypt_keydata_bound)
        return rejected("Autocrypt keydata exceeds the size bound");
    if (keydata.empty())
        return rejected("Autocrypt keydata is empty");
    std::string compact = remove_spaces(keydata);
    if (compact.empty())
        return rejected("Autocrypt keydata is whitespace only");
    auto decoded = core::base64_decode(compact);
    if (!decoded)
        return rejected("Autocrypt keydata is not valid base64");
    if (decoded->size() > k_autocrypt_decoded_bound)
        return rejected("Autocrypt keydata decodes to more than the bound");
    auto cert = import_public_cert(std::span<const std::uint8_t>(*decoded));
    if (!cert)
        return rejected("Autocrypt keydata is not a usable OpenPGP certificate");
    std::int64_t now = unix_now();
    auto subkey = select_encryption_key(*cert, now);
    bool revoked = false;
    if (!subkey || !cert_has_valid_key(*cert, subkey->fingerprint, now)) {
        // A revoked certificate is still read: its revocation is merged into a copy on record.
        auto usable = check_cert_usable(*cert, now);
        revoked = !usable && usable.error().diagnostic.value_or("").starts_with("certificate is revoked");
        if (!revoked)
            return rejected("Autocrypt certificate has no usable encryption subkey; not stored");
    }
    auto prefer = attributes.find("prefer-encrypt");
    bool mutual
        = prefer != attributes.end() && prefer->second.size() == 6 && core::ascii_lowered(prefer->second) == "mutual";
    AutocryptHeader header;
    header.fingerprint = cert->fingerprint();
    header.certificate = std::move(*cert);
    header.addr = std::move(header_address);
    header.prefer_encrypt = mutual ? PreferEncrypt::Mutual : PreferEncrypt::NoPreference;
    header.gossip = false;
    header.revoked = revoked;
    return header;
}

core::Result<std::optional<AutocryptHeader>> parse_autocrypt_headers(
    const std::vector<std::string>& values, const MailboxAddress& from)
{
    std::optional<AutocryptHeader> retained;
    for (const std::string& value : values) {
        auto header = parse_autocrypt_header(value, from);
        if (!header)
            continue;
        if (retained)
            return std::unexpected(
                import_rejected("message carries more than one valid Autocrypt header; all were discarded"));
        retained = std::move(*header);
    }
    return retained;
}

core::Result<std::string> autocrypt_header_value(const PgpEngine& engine)
{
    if (!engine.identity || !engine.identity_address)
        return std::unexpected(openpgp::refusal(core::ErrorCode::PolicyViolation, "no identity is installed; cannot send"));
    std::string addr = engine.identity_address->local_part + "@" + engine.identity_address->domain;
    for (char c : addr) {
        if (static_cast<unsigned char>(c) < 0x20 || c == ';')
            return std::unexpected(openpgp::refusal(core::ErrorCode::PolicyViolation, "autocrypt-addr"));
    }
    auto packets = public_packets(engine.context, *engine.identity);
    if (!packets)
        return std::unexpected(core::mail_error(core::ErrorCode::Internal, "key serialisation failed"));
    std::string encoded = core::base64_encode(packets->span());
    std::string value = "addr=" + addr + "; ";
    if (engine.own_prefer_encrypt == PreferEncrypt::Mutual)
        value += "prefer-encrypt=mutual; ";
    value += "keydata=";
    for (std::size_t i = 0; i < encoded.size(); i += 64) {
        if (i > 0)
            value.push_back(' ');
        value.append(encoded, i, 64);
    }
    if (value.size() > k_autocrypt_value_bound)
        return std::unexpected(openpgp::refusal(core::ErrorCode::PolicyViolation, "autocrypt-header-too-long"));
    return value;
}

} // namespace openpgp
