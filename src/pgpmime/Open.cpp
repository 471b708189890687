/*
 * Opens a received message: it learns an offered Autocrypt key, decrypts or checks the signature
 * as the outer Content-Type demands, and gathers a protection summary with warnings for the
 * reader. open_message drives the work, and its order matters: key intake comes before the peer
 * certificates are collected, and the prefer-encrypt update comes last because it needs the
 * finished signature verdict. The encrypted and signed openers share one multipart/signed check,
 * so a signature nested inside a decrypted entity is treated like an outer one. Both hand back a
 * message rebuilt from the outer non-MIME fields and the inner content. The engine's peer records
 * and key context are the state shared between calls.
 */
#include "pgpmime/Open.h"
#include "pgpmime/Texts.h"

#include "core/Ascii.h"
#include "core/Base64.h"
#include "core/Hex.h"
#include "core/Idn.h"
#include "core/Try.h"
#include "core/Utf8.h"
#include "openpgp/Cert.h"
#include "pgpmime/Sender.h"

#include <set>

namespace pgpmime {

namespace {

constexpr const char* k_signed_not_encrypted = "This message was signed but not encrypted: its contents were readable "
                                               "in transit.";

// Reinterprets the characters as unsigned bytes without copying, so the span is valid only as long
// as the storage behind the text.
std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

// Gives an empty string when there is no Content-Type, so a caller comparing against a required
// media type rejects the part without a separate test for a missing field.
std::string media_type_of_fields(const std::vector<HeaderField>& fields)
{
    auto value = content_type_value(fields);
    return value ? media_type_of(*value) : std::string();
}

// The first From address wins; Sender counts only when From is empty, and further From addresses
// are ignored. The pointer refers into the message, so it must not outlive it, and it is null when
// neither field gives an address.
const core::MailboxAddress* sender_of(const mime::ParsedMessage& message)
{
    if (!message.from.empty())
        return &message.from.front();
    if (message.sender)
        return &*message.sender;
    return nullptr;
}

// Autocrypt intake; a failure of the header split or of learning ends the opening. The outer
// header's prefer-encrypt is never taken (see take_prefer_encrypt).
core::Result<void> take_in_autocrypt(
    openpgp::PgpEngine& engine, std::string_view raw, std::uint64_t now, OpenedMessage& opened)
{
    auto split = TRY(split_header_body(raw));
    auto fields = TRY(parse_header_block(split.first));
    std::vector<std::string> values;
    for (const HeaderField& field : fields) {
        if (field.name == "autocrypt")
            values.push_back(field.value);
    }
    // Without an Autocrypt field nothing is touched: the peer records stay as they are and the key
    // change fields of the result remain unset.
    if (values.empty())
        return {};
    // The sender is read from the message's own From and Sender fields alone: the body (and its
    // HTML) is parsed once, by the opening itself.
    std::string address_fields;
    // The raw bytes are copied instead of the unfolded value, so address parsing sees the field as
    // it was received. Each field gets its CR LF back here, since the raw form does not end in
    // one.
    for (const HeaderField& field : fields) {
        if (field.name == "from" || field.name == "sender") {
            address_fields += field.raw;
            address_fields += "\r\n";
        }
    }
    // The blank line closes the header block, which makes the collected fields a complete message
    // with an empty body.
    address_fields += "\r\n";
    // From here on, unparsable addresses, a missing sender or an unusable Autocrypt header just
    // mean that no key is learned. The message still opens, unlike after a failed header split
    // above.
    auto parsed = mime::parse_message(address_fields);
    if (!parsed)
        return {};
    const core::MailboxAddress* sender = sender_of(*parsed);
    if (sender == nullptr)
        return {};
    auto header = openpgp::parse_autocrypt_headers(values, *sender);
    if (!header || !*header)
        return {};
    // The lookup key and the display form are taken now because the header is moved into
    // learn_autocrypt_key below and its address cannot be relied on afterwards.
    std::string key_text = openpgp::peer_key_text((*header)->addr);
    std::string shown = core::display_address(core::mailbox_address_bare((*header)->addr));
    // The header's own preference is overwritten before learning. If the recorded key has the same
    // fingerprint, its stored preference is carried over; a new contact or a different key starts
    // at NoPreference. Without this step the unsigned outer header would decide the preference.
    auto existing = engine.peers.find(key_text);
    (*header)->prefer_encrypt
        = existing != engine.peers.end() && existing->second.fingerprint == (*header)->fingerprint
        ? existing->second.prefer_encrypt
        : openpgp::PreferEncrypt::NoPreference;
    auto change = TRY(learn_autocrypt_key(engine, std::move(**header), now));
    opened.pgp_key_change_text = openpgp::key_change_sentence(change, shown);
    opened.pgp_key_change_address = shown;
    opened.pgp_key_change = std::move(change);
    // The record is looked up again because learning may have added or replaced it. What is
    // reported is the fingerprint now on file, which need not be the one offered.
    if (auto entry = engine.peers.find(key_text); entry != engine.peers.end())
        opened.learned_pgp_key = entry->second.fingerprint;
    return {};
}

// The sender's prefer-encrypt is taken only from an Autocrypt field inside a header block the
// message's signature covers, offering the very key that signed it and that is on record for the
// sender. An Autocrypt field outside the signature can be added to a replayed signed message by
// anyone, so it never changes the preference.
void take_prefer_encrypt(openpgp::PgpEngine& engine, const std::vector<std::string>& signed_headers,
    const mime::ParsedMessage& message, const ProtectionSummary& summary)
{
    using openpgp::SignatureState;
    // All of these must hold before a preference is considered: a sender, at least one header
    // block under a signature, a known signing key, and a Valid or ValidUnverifiedKey verdict. The
    // verdict test matters because blocks are also collected under a signature that turned out
    // Invalid.
    const core::MailboxAddress* sender = sender_of(message);
    if (sender == nullptr || signed_headers.empty() || !summary.signing_key_fingerprint
        || (summary.signature != SignatureState::Valid && summary.signature != SignatureState::ValidUnverifiedKey))
        return;
    std::vector<std::string> values;
    for (const std::string& block : signed_headers) {
        auto fields = parse_header_block(block);
        // A block that cannot be parsed is skipped, so another signed block of the same message
        // can still supply the field.
        if (!fields)
            continue;
        for (const HeaderField& field : *fields)
            if (field.name == "autocrypt")
                values.push_back(field.value);
    }
    if (values.empty())
        return;
    auto header = openpgp::parse_autocrypt_headers(values, *sender);
    if (!header || !*header || (*header)->fingerprint != *summary.signing_key_fingerprint)
        return;
    // Only an existing record with this same fingerprint is updated, in place. No contact is
    // created here and no key is exchanged, even when the header is otherwise acceptable.
    auto entry = engine.peers.find(openpgp::peer_key_text((*header)->addr));
    if (entry != engine.peers.end() && entry->second.fingerprint == (*header)->fingerprint)
        entry->second.prefer_encrypt = (*header)->prefer_encrypt;
}

// merge_inner_signature removes this warning by comparing the whole text, so the wording has to
// equal the warning in the summary exactly or it would remain beside a signature that was found.
constexpr const char* k_no_signature = "This message carried no signature, so its sender is unverified.";

// Rank of a verdict when two signature layers are combined (Invalid outranks everything).
int verdict_rank(openpgp::SignatureState state)
{
    // Indexed by the numeric value of the state, so the table must keep the order and the number
    // of the SignatureState enumerators. Reordering or adding one without adapting the table would
    // rank verdicts wrongly or read past its end.
    constexpr int k_ranks[] = { 0, 3, 2, 4, 1 };
    return k_ranks[static_cast<std::size_t>(state)];
}

// A signature that cannot be checked (unreadable, or a hash the policy rejects) is an Invalid
// verdict with its reason, not a failure to open the message.
SignatureVerdict unchecked_signature(const core::MailError& error)
{
    // The reason is recognised by the words "policy rejected" in the diagnostic; a missing
    // diagnostic or other wording gives the general "could not be read" warning. Rewording that
    // diagnostic therefore changes what the reader is told.
    std::string diagnostic = error.diagnostic.value_or("");
    SignatureVerdict verdict;
    verdict.signature = openpgp::SignatureState::Invalid;
    if (diagnostic.find("policy rejected") != std::string::npos)
        verdict.warnings.emplace_back("The signature uses a hash algorithm the security policy no longer accepts "
                                      "(such as SHA-1), so it cannot be trusted.");
    else
        verdict.warnings.emplace_back("The signature could not be read as an OpenPGP signature.");
    return verdict;
}

// The first such field decides. Trimming and lower-casing let a value like " Base64 " match, and
// an empty result leaves the caller using the signature bytes as they stand.
std::string transfer_encoding_of(const std::vector<HeaderField>& fields)
{
    for (const HeaderField& field : fields) {
        if (field.name == "content-transfer-encoding")
            return core::ascii_lowered(core::trim_unicode_white_space(field.value));
    }
    return {};
}

// Quoted-printable (RFC 2045 §6.7): "=XX" is one byte, "=" at a line end joins the lines, blanks
// at a line end were added on the way and go. None when an "=" is followed by anything else.
std::optional<std::string> quoted_printable_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // The bound includes text.size() so that input ending in a line feed gets one last empty line,
    // which ends the loop. For "a=3D=\r\nb \n" the lines give "a=" joined to the next, then "b"
    // with CR LF, then nothing: "a=b\r\n".
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        bool last = end == std::string_view::npos;
        std::string_view line = text.substr(pos, last ? std::string_view::npos : end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Blanks go before the search for a soft break, so an "=" followed only by spaces or tabs
        // still joins the lines.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        bool soft = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '=') {
                out.push_back(line[i]);
                continue;
            }
            if (i + 1 == line.size()) {
                soft = true;
                break;
            }
            // Both digits must lie on this line. With "=4" at the line end, i + 2 equals the size,
            // both values become -1 and the whole decoding fails.
            int high = i + 2 < line.size() ? core::hex_digit_value(line[i + 1]) : -1;
            int low = i + 2 < line.size() ? core::hex_digit_value(line[i + 2]) : -1;
            if (high < 0 || low < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        }
        if (last)
            break;
        // A hard line end is written as CR LF whatever the input used, and a final line without a
        // line feed gets none, so no line end is invented.
        if (!soft)
            out.append("\r\n");
        pos = end + 1;
    }
    return out;
}

// The content is a view into the body that was passed in, with its original line endings, so the
// body must stay alive and unmoved while this is used.
struct SignedEntity {
    std::string_view content;
    SignatureVerdict verdict;
};

// Checks a multipart/signed body and returns its first part with the verdict. Structural faults
// are errors, while a signature that cannot be decoded or read becomes an Invalid verdict, so the
// content can still be shown. Parts after the second are ignored.
core::Result<SignedEntity> verify_signed_entity(openpgp::KeyContext& context, const std::vector<HeaderField>& fields,
    std::string_view body, const PeerCerts& peers)
{
    std::string boundary = TRY(multipart_boundary(fields));
    auto parts = TRY(split_multipart_body(body, boundary));
    if (parts.size() < 2)
        return std::unexpected(entity_parse_error("multipart/signed needs a content part and a signature part"));
    // The signature is checked over CR LF line endings, the form that is signed, so a body stored
    // with bare LF still verifies. Only this copy is converted; the returned content keeps the
    // bytes as received.
    std::string signed_bytes = canonicalize_line_endings(parts[0]);
    auto signature_part = TRY(split_header_body(parts[1]));
    auto signature_fields = TRY(parse_header_block(signature_part.first));
    if (media_type_of_fields(signature_fields) != "application/pgp-signature")
        return std::unexpected(entity_parse_error("multipart/signed signature part is not application/pgp-signature"));
    // Declared outside the branches because the signature view may point into it until
    // verification is done.
    std::string decoded;
    std::string_view signature = signature_part.second;
    const std::string encoding = transfer_encoding_of(signature_fields);
    if (encoding == "quoted-printable") {
        // An armoured signature re-encoded on the way (a list server, a gateway): decoded like base64.
        auto bytes = quoted_printable_decode(signature);
        if (!bytes)
            return SignedEntity { parts[0],
                unchecked_signature(core::mail_error(core::ErrorCode::SignatureInvalid, "signature part quoted-printable")) };
        decoded = std::move(*bytes);
        signature = decoded;
    } else if (encoding == "base64") {
        // A signature part may carry a transfer encoding like any other part; only base64 changes
        // the bytes of an ASCII-armoured or binary signature.
        std::string compact;
        // Encoded text is wrapped into lines, so line ends and blanks are removed before decoding.
        for (char c : signature)
            if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
                compact.push_back(c);
        auto bytes = core::base64_decode(compact);
        if (!bytes)
            return SignedEntity { parts[0],
                unchecked_signature(core::mail_error(core::ErrorCode::SignatureInvalid, "signature part base64")) };
        decoded.assign(bytes->begin(), bytes->end());
        signature = decoded;
    }
    auto verdict = verify_detached_signature(context, signed_bytes, signature, peers);
    // Only SignatureInvalid is turned into a verdict. Any other error code means the check itself
    // failed and is passed on, ending the opening.
    if (!verdict && verdict.error().code != core::ErrorCode::SignatureInvalid)
        return std::unexpected(verdict.error());
    return SignedEntity { parts[0], verdict ? std::move(*verdict) : unchecked_signature(verdict.error()) };
}

// The signature of a multipart/signed entity found inside the decrypted one joins the decryption's
// summary; of two signature layers the worse verdict decides.
void merge_inner_signature(ProtectionSummary& summary, SignatureVerdict verdict)
{
    // An Absent inner verdict contributes its warnings only; the signature state found by the
    // decryption, and its no-signature warning, stay as they were.
    if (verdict.signature == openpgp::SignatureState::Absent) {
        for (std::string& warning : verdict.warnings)
            summary.warnings.push_back(std::move(warning));
        return;
    }
    std::erase(summary.warnings, std::string(k_no_signature));
    // The inner verdict replaces an absent outer one, and otherwise wins when its rank is at least
    // as high: outer 3 and inner 4 gives the inner, outer 4 and inner 3 keeps the outer, equal
    // ranks give the inner. State, fingerprint and time change together so that they describe one
    // signature.
    if (summary.signature == openpgp::SignatureState::Absent
        || verdict_rank(verdict.signature) >= verdict_rank(summary.signature)) {
        summary.signature = verdict.signature;
        summary.signing_key_fingerprint = verdict.signing_key_fingerprint;
        summary.signature_created = verdict.signature_created;
    }
    for (std::string& warning : verdict.warnings)
        summary.warnings.push_back(std::move(warning));
}

// Comparing sets of normalised keys makes the order of addresses, repeats and display names drawn
// from the text irrelevant to whether two lists differ.
std::set<std::string> address_keys(const std::vector<core::MailboxAddress>& list)
{
    std::set<std::string> keys;
    for (const core::MailboxAddress& address : list)
        keys.insert(openpgp::peer_key_text(address));
    return keys;
}

// Protected header fields that say something other than the outer header the reader is shown;
// `part` names the layer that carried them ("encrypted" or "signed").
void compare_inner_headers(const std::vector<std::string>& blocks, const mime::ParsedMessage& outer,
    std::string_view part, ProtectionSummary& summary)
{
    // The flags collect over all blocks and the warnings are written after the loop, so a field
    // that differs in two nested layers is reported once.
    bool subject = false;
    bool from = false;
    bool to = false;
    bool date = false;
    bool cc = false;
    bool reply_to = false;
    for (const std::string& block : blocks) {
        auto inner = mime::parse_message(block);
        if (!inner)
            continue;
        // A protected Subject also counts as different when the outer header has none. A field
        // missing from the block is not compared.
        subject = subject || (inner->subject && inner->subject != outer.subject);
        from = from || (!inner->from.empty() && address_keys(inner->from) != address_keys(outer.from));
        to = to || (!inner->to.empty() && address_keys(inner->to) != address_keys(outer.to));
        // Dates are compared as points in time, so the same moment written with two zone offsets
        // is not reported.
        date = date || (inner->date && (!outer.date || inner->date->to_unix() != outer.date->to_unix()));
        // A block that protects the addressing (it carries a From) speaks for Cc and Reply-To too:
        // one of them outside that it lacks was added on the way, and a reply would go there.
        bool protects_addressing = !inner->from.empty();
        auto differs = [&](const std::vector<core::MailboxAddress>& in, const std::vector<core::MailboxAddress>& out) {
            // With a From in the block and no Cc, an outer Cc to one address compares an empty set
            // with a set of one and is reported. Without a From, the empty list says nothing and
            // is passed over.
            if (in.empty() && !protects_addressing)
                return false;
            return address_keys(in) != address_keys(out);
        };
        cc = cc || differs(inner->cc, outer.cc);
        reply_to = reply_to || differs(inner->reply_to, outer.reply_to);
    }
    std::string intro = "The " + std::string(part) + " part of this message ";
    if (subject)
        summary.warnings.push_back(intro + "carries a different Subject than the one shown.");
    if (from)
        summary.warnings.push_back(intro + "names a different sender (From) than the one shown.");
    if (to)
        summary.warnings.push_back(intro + "names different recipients (To) than the ones shown.");
    if (date)
        summary.warnings.push_back(intro + "carries a different Date than the one shown.");
    if (cc)
        summary.warnings.push_back(intro + "names different copy recipients (Cc) than the ones shown.");
    if (reply_to)
        summary.warnings.push_back(intro + "names a different reply address (Reply-To) than the one shown; a "
                                           "reply would go to an address the sender did not protect.");
}

// An Autocrypt offer of another key for a contact whose key the user vouched for changed nothing;
// the reader is told with this message.
void note_kept_key(
    const std::optional<openpgp::KeyChange>& change, const std::string& address, ProtectionSummary& summary)
{
    // The change holds one alternative at a time, so at most one of the two warnings below is
    // added. With no change recorded, both pointers are null and the summary is left alone.
    const auto* own = change ? std::get_if<openpgp::KeyOwnAddress>(&*change) : nullptr;
    if (own != nullptr && !own->own_key)
        summary.warnings.push_back("This message offers a key (" + openpgp::grouped_fingerprint(own->offered.fingerprint)
            + ") for your own address " + address + ", but it is not this account's key. It was not taken: mail to "
            "your own addresses is encrypted only to this account's key.");
    const auto* kept = change ? std::get_if<openpgp::KeyKept>(&*change) : nullptr;
    if (kept == nullptr)
        return;
    summary.warnings.push_back("This message offers another key (" + kept->offered.fingerprint
        + ") for its sender than the one you verified or imported (" + kept->kept.fingerprint
        + "). Your key and its trust were kept; compare fingerprints with the sender if they changed keys.");
}

} // namespace

// For one of the account's own addresses only the installed identity counts, and a peer record for
// that address is not consulted. For others the fingerprint must equal the one on record; an
// unknown contact gives false.
bool signer_belongs_to(
    const openpgp::PgpEngine& engine, const std::string& fingerprint, const core::MailboxAddress& from)
{
    std::string wanted = openpgp::peer_key_text(from);
    if (is_own_address(engine, wanted))
        return engine.identity && engine.identity->fingerprint() == fingerprint;
    auto entry = engine.peers.find(wanted);
    return entry != engine.peers.end() && entry->second.fingerprint == fingerprint;
}

core::Result<openpgp::KeyChange> learn_autocrypt_key(
    openpgp::PgpEngine& engine, openpgp::AutocryptHeader header, std::uint64_t now)
{
    if (header.gossip)
        return std::unexpected(
            pgpmime::refusal(core::ErrorCode::PolicyViolation, "gossip keys are not learned; a third party cannot seed a contact's key"));
    // A revoked certificate is recorded only when it is the very key held for that address, so
    // that the stored copy can learn of its revocation. For an unknown contact or another key it
    // is reported as unchanged, and a revoked key cannot displace the current one.
    if (header.revoked) {
        auto held = engine.peers.find(openpgp::peer_key_text(header.addr));
        if (held == engine.peers.end() || held->second.fingerprint != header.fingerprint)
            return openpgp::KeyUnchanged {};
    }
    return openpgp::record_peer_key(engine, header.addr, header.certificate, header.fingerprint,
        openpgp::KeySource::Autocrypt, header.prefer_encrypt, static_cast<std::int64_t>(now));
}

core::Result<SignatureVerdict> verify_detached_signature(
    std::string_view signed_bytes, std::string_view signature, const PeerCerts& peers)
{
    // This overload uses a context that lives for the one call; callers that check several
    // messages can pass their own, as open_message does with the engine's.
    openpgp::KeyContext local;
    return verify_detached_signature(local, signed_bytes, signature, peers);
}

core::Result<SignatureVerdict> verify_detached_signature(
    openpgp::KeyContext& context, std::string_view signed_bytes, std::string_view signature, const PeerCerts& peers)
{
    return openpgp::verify_detached_signature(context, bytes_of(signed_bytes), bytes_of(signature), peers);
}

core::Result<OpenedEntity> open_pgp_encrypted(const std::vector<HeaderField>& fields, std::string_view body,
    const openpgp::Cert& identity, const PeerCerts& peers)
{
    openpgp::KeyContext local;
    return open_pgp_encrypted(local, fields, body, identity, peers);
}

// Checks the control part before any decryption, then decrypts the second part, verifies a
// multipart/signed entity directly inside it, and rebuilds the message in the plaintext's storage.
// Parts after the second are ignored.
core::Result<OpenedEntity> open_pgp_encrypted(openpgp::KeyContext& context, const std::vector<HeaderField>& fields,
    std::string_view body, const openpgp::Cert& identity, const PeerCerts& peers)
{
    std::string boundary = TRY(multipart_boundary(fields));
    auto parts = TRY(split_multipart_body(body, boundary));
    if (parts.size() < 2)
        return std::unexpected(entity_parse_error("multipart/encrypted needs a version part and a payload part"));
    auto control = TRY(split_header_body(parts[0]));
    auto control_fields = TRY(parse_header_block(control.first));
    if (media_type_of_fields(control_fields) != "application/pgp-encrypted")
        return std::unexpected(entity_parse_error("multipart/encrypted control part is not application/pgp-encrypted"));
    if (!declares_version_one(control.second))
        return std::unexpected(entity_parse_error("multipart/encrypted control part does not declare Version: 1"));
    auto payload = TRY(split_header_body(parts[1]));
    auto decrypted
        = TRY(openpgp::decrypt_pgp_message(context, bytes_of(payload.second), identity, peers, openpgp::unix_now()));
    OpenedEntity opened;
    opened.summary = std::move(decrypted.summary);
    std::string_view plaintext = decrypted.plaintext.view();
    auto inner = split_header_body(plaintext);
    // When the split failed, the default result holds an empty field list and counts as a success,
    // so the test below must look at both. A plaintext without a readable header block is not
    // rejected here; rebuilt_header decides about it.
    auto inner_fields = inner ? parse_header_block(inner->first) : core::Result<std::vector<HeaderField>>();
    std::string_view readable = plaintext;
    if (inner && inner_fields) {
        // The block is stored as a string of its own, because the plaintext it points into is
        // rearranged at the end of this function.
        opened.inner_headers.emplace_back(inner->first);
        // An inline signature covers the whole plaintext, its header block included.
        if (opened.summary.signature != openpgp::SignatureState::Absent)
            opened.signed_headers.emplace_back(inner->first);
        if (detect_pgp_mime(*inner_fields) == PgpMimeKind::Signed) {
            auto signed_entity = verify_signed_entity(context, *inner_fields, inner->second, peers);
            if (!signed_entity) {
                // The decrypted bytes are cleared before the error leaves, here and when the
                // header cannot be rebuilt.
                decrypted.plaintext.clear();
                return std::unexpected(signed_entity.error());
            }
            readable = signed_entity->content;
            if (auto content = split_header_body(readable)) {
                opened.inner_headers.emplace_back(content->first);
                // Under any signature state but Absent the block is listed as signed, Invalid
                // included; take_prefer_encrypt looks at the verdict before relying on it.
                if (signed_entity->verdict.signature != openpgp::SignatureState::Absent)
                    opened.signed_headers.emplace_back(content->first);
            }
            merge_inner_signature(opened.summary, std::move(signed_entity->verdict));
        }
    }
    // The readable message replaces the plaintext in its own storage: no second whole copy.
    auto header = rebuilt_header(fields, readable);
    if (!header) {
        decrypted.plaintext.clear();
        return std::unexpected(header.error());
    }
    // The subtraction is valid because the readable text is the plaintext itself or a part of it.
    // If it starts at 100, is 500 bytes long and its body begins at 40, the bytes from 140 up to
    // 600 are kept behind the rebuilt header.
    auto start = static_cast<std::size_t>(readable.data() - plaintext.data());
    decrypted.plaintext.splice(bytes_of(header->first), start + header->second, start + readable.size());
    opened.decrypted_message = std::move(decrypted.plaintext);
    return opened;
}

core::Result<OpenedEntity> open_pgp_signed(
    const std::vector<HeaderField>& fields, std::string_view body, const PeerCerts& peers)
{
    openpgp::KeyContext local;
    return open_pgp_signed(local, fields, body, peers);
}

// Works without an identity, since nothing is decrypted. An Invalid verdict still yields a
// readable message, with the reason among the warnings.
core::Result<OpenedEntity> open_pgp_signed(openpgp::KeyContext& context, const std::vector<HeaderField>& fields,
    std::string_view body, const PeerCerts& peers)
{
    SignedEntity signed_entity = TRY(verify_signed_entity(context, fields, body, peers));
    std::string rebuilt = TRY(rebuild_inner_message(fields, signed_entity.content));
    SignatureVerdict& verdict = signed_entity.verdict;
    ProtectionSummary summary;
    summary.scheme = openpgp::ProtectionScheme::OpenPgp;
    summary.signature = verdict.signature;
    summary.signing_key_fingerprint = verdict.signing_key_fingerprint;
    summary.signature_created = verdict.signature_created;
    summary.algorithm_detail = verdict.algorithm_detail;
    summary.warnings = std::move(verdict.warnings);
    // Added whatever the verdict, since even a valid signature does not hide the contents.
    summary.warnings.emplace_back(k_signed_not_encrypted);
    // The signed part's own header fields (protected Subject, From, To, Date) are compared with
    // the outer ones, as for an encrypted entity.
    std::vector<std::string> inner_headers;
    if (auto content = split_header_body(signed_entity.content))
        inner_headers.emplace_back(content->first);
    // The headers are copied here so that the local list can still be moved into the signed
    // headers below when a signature is present.
    OpenedEntity opened { std::move(rebuilt), std::move(summary), inner_headers, {}, {} };
    if (opened.summary.signature != openpgp::SignatureState::Absent)
        opened.signed_headers = std::move(inner_headers);
    return opened;
}

core::Result<OpenedMessage> open_message(openpgp::PgpEngine& engine, std::string_view raw, std::uint64_t now)
{
    // An identity is required even for a message without PGP/MIME protection; the refusal comes
    // before anything is learned or parsed.
    if (!engine.identity)
        return std::unexpected(pgpmime::refusal(core::ErrorCode::PolicyViolation, "no identity is installed; cannot open mail"));
    OpenedMessage opened;
    if (engine.use_autocrypt_keys)
        TRY(take_in_autocrypt(engine, raw, now, opened));
    // Collected after the Autocrypt intake so that a key learned from this very message can be
    // used to check its signature.
    PeerCerts peers = openpgp::peer_certs_with_trust(engine);
    auto split = TRY(split_header_body(raw));
    auto fields = TRY(parse_header_block(split.first));
    std::optional<OpenedEntity> entity;
    switch (detect_pgp_mime(fields)) {
    case PgpMimeKind::Encrypted:
        entity = TRY(open_pgp_encrypted(engine.context, fields, split.second, *engine.identity, peers));
        break;
    case PgpMimeKind::Signed:
        entity = TRY(open_pgp_signed(engine.context, fields, split.second, peers));
        break;
    case PgpMimeKind::None:
        break;
    }
    // An unprotected message is parsed from the raw input; otherwise the rebuilt one is used, so
    // its shown Subject and addresses come from the outer header.
    std::string_view readable = entity ? entity->readable() : raw;
    opened.message = TRY(mime::parse_message(readable));
    if (entity) {
        // The summary has to be moved in first: the comparisons and notes that follow append
        // warnings to it, and a later move would overwrite them.
        opened.summary = std::move(entity->summary);
        compare_inner_headers(entity->inner_headers, opened.message,
            opened.summary.body_encrypted ? "encrypted" : "signed", opened.summary);
    }
    check_senders(engine, fields, opened.message, opened.summary);
    note_kept_key(opened.pgp_key_change, opened.pgp_key_change_address, opened.summary);
    // Runs last because it needs the final verdict and the parsed sender. An unprotected message
    // has no signed header block and cannot change a preference.
    if (entity)
        take_prefer_encrypt(engine, entity->signed_headers, opened.message, opened.summary);
    return opened;
}

} // namespace pgpmime
