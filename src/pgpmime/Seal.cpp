/*
 * Turns an outgoing message and a send decision into the finished bytes: plain, multipart/signed
 * or multipart/encrypted. seal_message picks the form and sets the Autocrypt field on a copy, so
 * the caller's message stays unchanged. Both protected forms start from build_inner_entity, which
 * splits the built message into the entity to protect and the header fields that stay readable
 * outside. The cryptographic step comes next, and the boundary is chosen last because it must not
 * occur in the finished parts. Failures travel back as error results, so no partly sealed message
 * is returned.
 */
#include "pgpmime/Seal.h"
#include "pgpmime/Texts.h"

#include "core/Ascii.h"
#include "core/Hex.h"
#include "core/Try.h"
#include "core/Uuid.h"
#include "openpgp/Autocrypt.h"
#include "openpgp/Write.h"
#include "pgpmime/Entity.h"

#include <algorithm>

namespace pgpmime {

namespace {

// In well-formed quoted-printable or base64 text "=" is never followed by "-", so such content
// cannot contain this prefix. The "=" also obliges the boundary parameter to be quoted. With the
// 32 digits the boundary has 12 + 32 = 44 characters, within the 70 that MIME allows.
constexpr std::string_view k_boundary_prefix = "=-penumbrix-";

// The span borrows the text's storage, so the text must outlive its use.
std::span<const std::uint8_t> seal_bytes_of(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

// 32 lower-case hexadecimal digits of a fresh version 4 UUID.
std::string uuid_hex()
{
    return core::hex_encode(core::uuid_v4_bytes());
}

// Lossy decoding replaces malformed sequences, so the result equals the input only when nothing
// had to be replaced.
bool valid_utf8(std::string_view text)
{
    return decode_utf8_lossy(text) == text;
}

// The armoured text with CR LF line breaks, plus a CR LF when it does not end with LF.
void append_armour(std::string& out, std::string_view armour)
{
    out.append(canonicalize_line_endings(armour));
    // The test reads the armour as passed in, which is enough because a final LF has already
    // become CR LF in the output. The empty check must come first, as back() on an empty view is
    // undefined.
    if (armour.empty() || armour.back() != '\n')
        out.append("\r\n");
}

// Signs the inner entity, then wraps entity and signature in multipart/signed. Dereferences
// engine.identity without a check, so the caller must have made sure it is set, as seal_message
// does.
core::Result<std::string> signed_form(const openpgp::PgpEngine& engine, const mime::OutgoingMessage& message)
{
    InnerEntity pieces = TRY(build_inner_entity(message));
    // The signature covers exactly these bytes, and the same string is written into the message
    // below. Changing it after signing, even by one line break, would make verification fail.
    std::string content = canonicalize_line_endings(pieces.inner);
    std::int64_t now = openpgp::unix_now();
    openpgp::SelectedKey key = TRY(openpgp::select_signing_key(engine.context, *engine.identity, now));
    openpgp::DetachedSignature signature
        = TRY(openpgp::sign_detached(engine.context, seal_bytes_of(content), *engine.identity, key, now));
    if (!valid_utf8(signature.armored))
        return std::unexpected(internal_error("armored signature was not UTF-8"));
    // Chosen after signing, since the boundary must be absent from the signature as well as from
    // the content.
    std::string boundary = TRY(collision_free_boundary({ content, signature.armored }));
    std::string out;
    out.reserve(pieces.outer_header.size() + content.size() + signature.armored.size() + 1024);
    out.append(pieces.outer_header);
    out.append("MIME-Version: 1.0\r\n");
    out.append("Content-Type: multipart/signed; micalg=").append(micalg_for(signature.hash_algorithm)).append(";\r\n");
    out.append(" protocol=\"application/pgp-signature\";\r\n");
    out.append(" boundary=\"").append(boundary).append("\"\r\n");
    out.append("\r\n");
    out.append("This is an OpenPGP/MIME signed message (RFC 3156).\r\n");
    out.append("--").append(boundary).append("\r\n");
    out.append(content);
    // This line break belongs to the delimiter that follows, not to the signed part, which is why
    // it is not in the signed bytes. Content that already ends with CR LF still needs it.
    out.append("\r\n");
    out.append("--").append(boundary).append("\r\n");
    out.append("Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n");
    out.append("Content-Description: OpenPGP digital signature\r\n");
    out.append("Content-Disposition: attachment; filename=\"signature.asc\"\r\n");
    out.append("\r\n");
    append_armour(out, signature.armored);
    out.append("--").append(boundary).append("--\r\n");
    return out;
}

} // namespace

core::MailError internal_error(std::string text)
{
    return core::mail_error_with_diagnostic(core::mail_error_new(core::ErrorCode::Internal), std::move(text));
}

std::string_view micalg_for(std::uint8_t hash_algorithm)
{
    switch (hash_algorithm) {
    case 1:
        return "pgp-md5";
    case 2:
        return "pgp-sha1";
    case 3:
        return "pgp-ripemd160";
    case 8:
        return "pgp-sha256";
    case 9:
        return "pgp-sha384";
    case 10:
        return "pgp-sha512";
    case 11:
        return "pgp-sha224";
    default:
        // An identifier outside the table still yields a usable parameter value, so this never
        // fails.
        return "pgp-unknown";
    }
}

// Builds the complete message first and then sorts its fields: the MIME fields go inward with the
// body, the rest to the outer header. The outer header is returned without MIME fields and without
// the closing blank line; the caller adds both.
core::Result<InnerEntity> build_inner_entity(const mime::OutgoingMessage& message)
{
    mime::OutgoingMessage copy = message;
    // A message from a sender at example.org without an ID gets 32 hexadecimal digits followed by
    // "@example.org". An ID already set is kept.
    if (!copy.message_id)
        copy.message_id = uuid_hex() + "@" + copy.from.domain;
    if (!copy.date) {
        std::int64_t now = openpgp::unix_now();
        if (now < 0)
            return std::unexpected(internal_error("system clock is before the unix epoch"));
        copy.date = now;
    }
    std::string built = TRY(mime::build_message(copy));
    auto split = TRY(split_header_body(built));
    auto fields = TRY(parse_header_block(split.first));
    InnerEntity pieces;
    pieces.inner = inner_mime_header_bytes(fields);
    // The blank line that ends the inner header block, without which the body would be read as
    // header fields.
    pieces.inner.append("\r\n");
    pieces.inner.append(split.second);
    for (const HeaderField& field : fields) {
        // These describe the inner body. The sealed message writes its own MIME-Version and
        // Content-Type, so copying them outside would give it two of each.
        if (field.name == "mime-version" || field.name.starts_with("content-"))
            continue;
        pieces.outer_header.append(field.raw);
        pieces.outer_header.append("\r\n");
    }
    return pieces;
}

core::Result<std::string> collision_free_boundary(const std::vector<std::string_view>& parts)
{
    for (std::size_t attempt = 0; attempt < k_boundary_attempts; ++attempt) {
        std::string candidate = std::string(k_boundary_prefix) + uuid_hex();
        bool clash = false;
        for (std::string_view part : parts) {
            // Searches anywhere in the part, not just at line starts, which is stricter than MIME
            // needs but simpler. One clash discards the candidate, and after k_boundary_attempts
            // discarded candidates the call fails.
            if (part.find(candidate) != std::string_view::npos) {
                clash = true;
                break;
            }
        }
        if (!clash)
            return candidate;
    }
    return std::unexpected(internal_error("could not generate a collision-free MIME boundary"));
}

core::Result<std::vector<openpgp::Cert>> resolve_planned_keys(
    const openpgp::PgpEngine& engine, const std::vector<openpgp::PlannedRecipient>& planned)
{
    std::vector<openpgp::Cert> certs;
    certs.reserve(planned.size());
    for (const openpgp::PlannedRecipient& recipient : planned) {
        // The recipient's own entry (the own certificate for the account's own addresses), and
        // only while it still holds the key chosen at planning time.
        auto recorded = openpgp::recorded_key_for(engine, recipient.address);
        // One missing or changed key fails the whole list, so a message is never encrypted to just
        // some of the planned recipients.
        if (!recorded || recorded->fingerprint != recipient.key.fingerprint)
            return std::unexpected(
                core::mail_error_with_diagnostic(core::mail_error_new(core::ErrorCode::EncryptionKeyMissing),
                    "the key chosen at planning time is no longer on record"));
        certs.push_back(*recorded->certificate);
    }
    return certs;
}

namespace {

// Every encrypted message is also encrypted to the sender's own key, so its Sent copy, its copy in
// the outbox and the user's backups of it stay readable by its author.
core::Result<std::string> encrypted_to_recipients_and_self(const openpgp::PgpEngine& engine,
    const mime::OutgoingMessage& message, const std::vector<openpgp::PlannedRecipient>& planned, bool sign)
{
    std::vector<openpgp::Cert> certs = TRY(resolve_planned_keys(engine, planned));
    const openpgp::Cert* own = openpgp::identity_public_cert(engine);
    // An empty list stays empty so that build_encrypted_message still refuses it, instead of
    // producing a message that only the sender can read. The fingerprint comparison avoids adding
    // the own key twice. The added key counts towards k_max_recipient_certs: 256 other recipients
    // plus the own key make 257 and are refused.
    if (own != nullptr && !certs.empty()
        && std::none_of(certs.begin(), certs.end(),
            [&](const openpgp::Cert& cert) { return cert.fingerprint() == own->fingerprint(); }))
        certs.push_back(*own);
    return build_encrypted_message(engine.context, message, certs, sign ? &engine : nullptr);
}

} // namespace

core::Result<std::string> build_encrypted_message(const mime::OutgoingMessage& message,
    const std::vector<openpgp::Cert>& recipients, const openpgp::PgpEngine* signer)
{
    // Lives for this call only; callers with an engine can pass its kept context to the other
    // overload.
    openpgp::KeyContext local;
    return build_encrypted_message(local, message, recipients, signer);
}

// Checks the limits, selects one encryption key per certificate, encrypts the inner entity and
// wraps the armour. A null signer means no signature; otherwise the signature is made inside the
// encryption, so nothing outside shows it.
core::Result<std::string> build_encrypted_message(openpgp::KeyContext& context, const mime::OutgoingMessage& message,
    const std::vector<openpgp::Cert>& recipients, const openpgp::PgpEngine* signer)
{
    InnerEntity pieces = TRY(build_inner_entity(message));
    auto error = [](core::ErrorCode code, const char* diagnostic) {
        return std::unexpected(pgpmime::refusal(code, diagnostic));
    };
    if (recipients.empty())
        return error(core::ErrorCode::EncryptionKeyMissing, "refusing to encrypt to an empty recipient set");
    if (recipients.size() > k_max_recipient_certs)
        return error(core::ErrorCode::PolicyViolation, "recipient count exceeds the per-message bound");
    if (pieces.inner.size() > k_max_entity_bytes)
        return error(core::ErrorCode::PolicyViolation, "plaintext exceeds the maximum message size");
    // One time for key selection, the validity check and encryption, so a key cannot expire
    // between these steps.
    std::int64_t now = openpgp::unix_now();
    std::vector<openpgp::EncryptionRecipient> targets;
    targets.reserve(recipients.size());
    for (const openpgp::Cert& cert : recipients) {
        openpgp::SelectedKey subkey = TRY(openpgp::select_encryption_key(context, cert, now));
        if (!openpgp::cert_has_valid_key(context, cert, subkey.fingerprint, now))
            return error(
                core::ErrorCode::EncryptionKeyMissing, "selected encryption key lost its binding during the send");
        // The target points into the caller's vector, so recipients must stay unchanged until
        // encryption is done. The loop variable must remain a reference; a copy would leave the
        // pointer dangling.
        targets.push_back({ &cert, std::move(subkey) });
    }
    std::optional<openpgp::EncryptionSigner> signing;
    if (signer != nullptr) {
        // Needed although seal_message checks it too, because this function can be called
        // directly.
        if (!signer->identity)
            return std::unexpected(pgpmime::refusal(core::ErrorCode::PolicyViolation, "no identity is installed; cannot send"));
        openpgp::SelectedKey key = TRY(openpgp::select_signing_key(context, *signer->identity, openpgp::unix_now()));
        signing = openpgp::EncryptionSigner { &*signer->identity, std::move(key) };
    }
    std::string armour = TRY(openpgp::encrypt_message(context, seal_bytes_of(pieces.inner), targets, signing, now));
    if (!valid_utf8(armour))
        return std::unexpected(internal_error("armored output was not UTF-8"));
    std::string boundary = TRY(collision_free_boundary({ armour }));
    std::string out;
    // The extra 1/32 makes room for LF becoming CR LF. With lines of 64 characters plus LF, 6500
    // bytes of armour grow by 100, and 203 are reserved.
    out.reserve(pieces.outer_header.size() + armour.size() + armour.size() / 32 + 1024);
    out.append(pieces.outer_header);
    out.append("MIME-Version: 1.0\r\n");
    out.append("Content-Type: multipart/encrypted;\r\n");
    out.append(" protocol=\"application/pgp-encrypted\";\r\n");
    out.append(" boundary=\"").append(boundary).append("\"\r\n");
    out.append("\r\n");
    out.append("This is an OpenPGP/MIME encrypted message (RFC 3156).\r\n");
    out.append("--").append(boundary).append("\r\n");
    out.append("Content-Type: application/pgp-encrypted\r\n");
    out.append("Content-Description: PGP/MIME version identification\r\n");
    out.append("\r\n");
    // RFC 3156 requires this control part before the encrypted data.
    out.append("Version: 1\r\n");
    out.append("--").append(boundary).append("\r\n");
    out.append("Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n");
    out.append("Content-Description: OpenPGP encrypted message\r\n");
    out.append("Content-Disposition: inline; filename=\"encrypted.asc\"\r\n");
    out.append("\r\n");
    append_armour(out, armour);
    out.append("--").append(boundary).append("--\r\n");
    return out;
}

core::Result<std::string> seal_message(
    const openpgp::PgpEngine& engine, const mime::OutgoingMessage& message, const openpgp::SendDecision& decision)
{
    // Applies to unsigned clear messages too: without an identity nothing is sealed.
    if (!engine.identity)
        return std::unexpected(pgpmime::refusal(core::ErrorCode::PolicyViolation, "no identity is installed; cannot send"));
    mime::OutgoingMessage copy = message;
    if (engine.identity_address) {
        std::string value = TRY(openpgp::autocrypt_header_value(engine));
        // Drops fields the caller supplied under this name in any letter case, so the message
        // carries just the engine's value.
        std::erase_if(
            copy.custom_headers, [](const auto& field) { return core::ascii_lowered(field.first) == "autocrypt"; });
        copy.custom_headers.emplace_back("Autocrypt", std::move(value));
    }
    // An open question is refused rather than settled by a default, so a message never goes out in
    // clear by accident.
    if (std::holds_alternative<openpgp::AskUser>(decision))
        return std::unexpected(pgpmime::refusal(core::ErrorCode::PolicyViolation, "the send decision is unresolved; ask the user before sealing"));
    if (std::holds_alternative<openpgp::UnsignedClear>(decision))
        return mime::build_message(copy);
    if (std::holds_alternative<openpgp::SignedClear>(decision))
        return signed_form(engine, copy);
    if (const auto* both = std::get_if<openpgp::EncryptSigned>(&decision))
        return encrypted_to_recipients_and_self(engine, copy, both->planned, true);
    // The branches above have dealt with the other decisions. std::get throws if a further
    // alternative is added to the variant without a branch here.
    const auto& only = std::get<openpgp::EncryptUnsigned>(decision);
    return encrypted_to_recipients_and_self(engine, copy, only.planned, false);
}

} // namespace pgpmime
