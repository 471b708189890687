/*
 * Chooses a signing key, makes detached signatures and encrypts messages through librnp. Each
 * operation has an overload that builds a temporary KeyContext and forwards to the one taking a
 * context, where the work is done. That one leases an FFI handle with the certificates loaded,
 * finds keys in it by fingerprint, runs one librnp operation into a SecureBytes buffer and copies
 * the armoured result out. A caller selects the key first and passes its fingerprint on; signing
 * then reads its own output back to learn the hash algorithm.
 */
#include "openpgp/Write.h"

#include "openpgp/Context.h"
#include "openpgp/Rnp.h"

namespace openpgp {

using namespace detail;

namespace {

core::MailError internal(std::string diagnostic)
{
    return core::mail_error(core::ErrorCode::Internal, std::move(diagnostic));
}

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

// Reads a packet header (RFC 4880 section 4.2); returns the tag and sets the body's bounds.
std::optional<int> packet_header(std::span<const std::uint8_t> data, std::size_t& body, std::size_t& length)
{
    // The top bit is set in every packet header; without it the data is not at a packet boundary.
    if (data.empty() || (data[0] & 0x80) == 0)
        return std::nullopt;
    std::uint8_t first = data[0];
    // The next bit tells the new header format from the old one: 0xC2 is a new-format header with
    // tag 2, 0x88 an old-format one with tag 2 and a one-byte length.
    if ((first & 0x40) != 0) {
        int tag = first & 0x3F;
        if (data.size() < 2)
            return std::nullopt;
        std::uint8_t l1 = data[1];
        if (l1 < 192) {
            body = 2;
            length = l1;
        } else if (l1 < 224) {
            if (data.size() < 3)
                return std::nullopt;
            body = 3;
            // Two-byte lengths continue where one-byte lengths stop, at 192. Bytes 193 and 5 give
            // (1 << 8) + 5 + 192 = 453.
            length = ((static_cast<std::size_t>(l1) - 192) << 8) + data[2] + 192;
        } else if (l1 == 255) {
            if (data.size() < 6)
                return std::nullopt;
            body = 6;
            length = (static_cast<std::size_t>(data[2]) << 24) | (static_cast<std::size_t>(data[3]) << 16)
                | (static_cast<std::size_t>(data[4]) << 8) | data[5];
        } else {
            return std::nullopt; // partial lengths do not occur in signature packets
        }
        return tag;
    }
    int tag = (first >> 2) & 0x0F;
    int type = first & 0x03;
    // Length type 3 means the body runs to the end of the data. It maps to size 0 and is refused,
    // because the caller needs a definite length to step over the packet.
    std::size_t size = type == 0 ? 1 : type == 1 ? 2 : type == 2 ? 4 : 0;
    if (size == 0 || data.size() < 1 + size)
        return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < size; ++i)
        length = (length << 8) | data[1 + i];
    body = 1 + size;
    return tag;
}

} // namespace

core::Result<SelectedKey> select_signing_key(const Cert& cert, std::int64_t now)
{
    KeyContext local;
    return select_signing_key(local, cert, now);
}

core::Result<SelectedKey> select_signing_key(KeyContext& context, const Cert& cert, std::int64_t now)
{
    // The certificate as a whole is checked before its keys, so the error returned for an unusable
    // one is that check's own and not a missing key.
    if (auto usable = check_cert_usable(context, cert, now); !usable)
        return std::unexpected(usable.error());
    // The lease is declared before the key handles taken from it, so it is destroyed after them.
    // The same order holds in the functions below.
    KeyContext::Lease lease = context.prepare(cert, now);
    rnp_ffi_t ffi = lease.get();
    if (ffi == nullptr)
        return std::unexpected(internal("signing keypair construction failed"));
    Key primary = locate_fingerprint(ffi, cert.fingerprint());
    if (!primary)
        return std::unexpected(internal("signing keypair construction failed"));
    std::optional<KeyFacts> best;
    for (const Key& key : cert_keys(ffi, primary.get())) {
        KeyFacts facts = key_facts(key.get(), now);
        // A key has to pass all of these tests: valid binding, alive at now, not revoked, signing
        // flag set and secret part present. Being locked does not exclude it here.
        if (!facts.binding_valid || !facts.alive || facts.revoked || (facts.flags & 0x02) == 0 || !facts.has_secret)
            continue;
        // The newest key wins, and of two with the same creation time the later in the list is
        // taken.
        if (!best || facts.creation >= best->creation)
            best = facts;
    }
    if (!best)
        return std::unexpected(core::mail_error(
            core::ErrorCode::EncryptionKeyMissing, "no usable signing key with secret material available"));
    // The lock is tested only on the chosen key. If the newest key is locked the result is
    // VaultLocked, even when an older unlocked key exists, so the caller can ask for an unlock
    // instead of signing with another key.
    if (best->locked)
        return std::unexpected(
            core::mail_error(core::ErrorCode::VaultLocked, "signing key is locked; unlock the certificate first"));
    return SelectedKey { best->fingerprint, best->creation };
}

core::Result<DetachedSignature> sign_detached(
    std::span<const std::uint8_t> content, const Cert& signer, const SelectedKey& key, std::int64_t now)
{
    KeyContext local;
    return sign_detached(local, content, signer, key, now);
}

core::Result<DetachedSignature> sign_detached(KeyContext& context, std::span<const std::uint8_t> content,
    const Cert& signer, const SelectedKey& key, std::int64_t now)
{
    KeyContext::Lease lease = context.prepare(signer, now);
    rnp_ffi_t ffi = lease.get();
    if (ffi == nullptr)
        return std::unexpected(internal("signer construction failed"));
    // The key is looked up by fingerprint only. Its expiry, flags and lock state are not tested
    // again here, so key should come from select_signing_key with the same certificate and a
    // current time.
    Key signing = locate_fingerprint(ffi, key.fingerprint);
    if (!signing)
        return std::unexpected(internal("signer construction failed"));
    Input input = input_from(content);
    SecureBytes armour;
    Output output = buffer_output(armour);
    if (!input || !output)
        return std::unexpected(internal("armor writer construction failed"));
    rnp_op_sign_t raw = nullptr;
    if (rnp_op_sign_detached_create(&raw, ffi, input.get(), output.get()) != RNP_SUCCESS)
        return std::unexpected(internal("detached signer build failed"));
    SignOp op(raw);
    if (rnp_op_sign_set_armor(op.get(), true) != RNP_SUCCESS)
        return std::unexpected(internal("armor writer construction failed"));
    if (rnp_op_sign_add_signature(op.get(), signing.get(), nullptr) != RNP_SUCCESS)
        return std::unexpected(internal("signer construction failed"));
    if (rnp_op_sign_execute(op.get()) != RNP_SUCCESS)
        return std::unexpected(internal("finalising the detached signature failed"));
    // The operation is released before the output it writes to, and the buffer is read only after
    // both are closed.
    op.reset();
    output.reset();
    DetachedSignature signature { std::string(armour.view()), 0 };
    // The hash was left to librnp, so the value reported is read from the finished signature
    // rather than assumed.
    auto hash = first_signature_hash(signature.armored);
    if (!hash)
        return std::unexpected(internal("could not re-read the signature just produced"));
    signature.hash_algorithm = *hash;
    return signature;
}

core::Result<std::string> encrypt_message(std::span<const std::uint8_t> plaintext,
    const std::vector<EncryptionRecipient>& recipients, const std::optional<EncryptionSigner>& signer, std::int64_t now)
{
    KeyContext local;
    return encrypt_message(local, plaintext, recipients, signer, now);
}

core::Result<std::string> encrypt_message(KeyContext& context, std::span<const std::uint8_t> plaintext,
    const std::vector<EncryptionRecipient>& recipients, const std::optional<EncryptionSigner>& signer, std::int64_t now)
{
    // Recipients and signer are loaded into one context, since a single librnp operation needs all
    // their keys under the same FFI handle.
    std::vector<const Cert*> certs;
    certs.reserve(recipients.size() + 1);
    for (const EncryptionRecipient& recipient : recipients)
        certs.push_back(recipient.certificate);
    if (signer)
        certs.push_back(signer->certificate);
    KeyContext::Lease lease = context.prepare(certs, now);
    rnp_ffi_t ffi = lease.get();
    if (ffi == nullptr)
        return std::unexpected(internal("encryptor construction failed"));
    Input input = input_from(plaintext);
    SecureBytes armour;
    // Leaves room for armour up front, so that the buffer need not grow, copy and wipe on the way.
    // Base64 adds about a third plus line breaks; 10000 bytes of plaintext reserve 10000 + 5000 +
    // 4096 = 19096.
    armour.reserve(plaintext.size() + plaintext.size() / 2 + 4096);
    Output output = buffer_output(armour);
    if (!input || !output)
        return std::unexpected(internal("armor writer construction failed"));
    rnp_op_encrypt_t raw = nullptr;
    if (rnp_op_encrypt_create(&raw, ffi, input.get(), output.get()) != RNP_SUCCESS)
        return std::unexpected(internal("encryptor construction failed"));
    EncryptOp op(raw);
    if (rnp_op_encrypt_set_armor(op.get(), true) != RNP_SUCCESS)
        return std::unexpected(internal("armor writer construction failed"));
    // One recipient that can't be added fails the whole message, so no result is returned that a
    // listed recipient was left out of.
    for (const EncryptionRecipient& recipient : recipients) {
        Key subkey = locate_fingerprint(ffi, recipient.subkey.fingerprint);
        if (!subkey || rnp_op_encrypt_add_recipient(op.get(), subkey.get()) != RNP_SUCCESS)
            return std::unexpected(internal("encryptor construction failed"));
    }
    if (signer) {
        Key signing = locate_fingerprint(ffi, signer->key.fingerprint);
        if (!signing)
            return std::unexpected(internal("signer construction failed"));
        if (rnp_op_encrypt_add_signature(op.get(), signing.get(), nullptr) != RNP_SUCCESS)
            return std::unexpected(internal("signer build failed"));
    }
    if (rnp_op_encrypt_set_compression(op.get(), "Uncompressed", 0) != RNP_SUCCESS)
        return std::unexpected(internal("literal writer build failed"));
    if (rnp_op_encrypt_execute(op.get()) != RNP_SUCCESS)
        return std::unexpected(internal("finalising the encrypted message failed"));
    op.reset();
    output.reset();
    return std::string(armour.view());
}

std::optional<std::uint8_t> first_signature_hash(std::string_view data)
{
    Input input = input_from(bytes_of(data));
    Output output = memory_output();
    if (!input || !output)
        return std::nullopt;
    SecureBytes binary;
    if (data.starts_with("-----BEGIN")) {
        if (rnp_dearmor(input.get(), output.get()) != RNP_SUCCESS)
            return std::nullopt;
        binary = output_bytes(output.get());
    } else {
        binary = SecureBytes(bytes_of(data));
    }
    std::span<const std::uint8_t> rest = binary.span();
    // Steps over packets until the first signature. A header takes at least two bytes, so each
    // round shortens rest and the loop ends; a packet that claims more bytes than remain ends the
    // search with no value.
    while (!rest.empty()) {
        std::size_t body = 0;
        std::size_t length = 0;
        auto tag = packet_header(rest, body, length);
        if (!tag || rest.size() < body + length)
            return std::nullopt;
        std::span<const std::uint8_t> packet = rest.subspan(body, length);
        if (*tag == 2) {
            if (packet.empty())
                return std::nullopt;
            std::uint8_t version = packet[0];
            // The hash identifier follows version, signature type and key algorithm, at offset 3.
            // Version 3 puts a length, type, time and key ID before the two algorithms, which
            // moves it to offset 16.
            if ((version == 4 || version == 6) && packet.size() >= 4)
                return packet[3];
            if (version == 3 && packet.size() >= 17)
                return packet[16];
            return std::nullopt;
        }
        rest = rest.subspan(body + length);
    }
    return std::nullopt;
}

} // namespace openpgp
