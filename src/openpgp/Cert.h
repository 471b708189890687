// OpenPGP certificates: bounded import of public and secret certificates, unlocking of secret key
// material, the usability check for new messages and the choice of the encryption subkey.
// A certificate is a value: its transferable key packets (with secret material when it has any)
// held in wiped storage, plus its fingerprint. Version 6 keys are not supported by librnp 0.16.
#pragma once

#include "core/Error.h"
#include "openpgp/SecureBytes.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace openpgp {

inline constexpr std::size_t k_import_size_bound = 262'144;
inline constexpr std::size_t k_max_user_ids = 64;
inline constexpr std::size_t k_max_keys = 65;

class Cert {
public:
    Cert() = default;
    Cert(SecureBytes packets, std::string fingerprint, bool has_secret)
        : m_packets(std::move(packets))
        , m_fingerprint(std::move(fingerprint))
        , m_has_secret(has_secret)
    {
    }

    /// Upper-case hexadecimal fingerprint of the primary key.
    const std::string& fingerprint() const { return m_fingerprint; }
    /// Binary transferable key packets, secret material included when present.
    std::span<const std::uint8_t> packets() const { return m_packets.span(); }
    bool has_secret() const { return m_has_secret; }

    bool operator==(const Cert& other) const = default;

private:
    SecureBytes m_packets;
    std::string m_fingerprint;
    bool m_has_secret = false;
};

/// One key of a certificate as selected for an operation.
struct SelectedKey {
    std::string fingerprint;
    std::int64_t creation = 0;

    bool operator==(const SelectedKey&) const = default;
};

/// A MailError of code ImportRejected with the sentence as diagnostic.
core::MailError import_rejected(std::string sentence);

[[nodiscard]] core::Result<Cert> import_public_cert(std::span<const std::uint8_t> blob);
[[nodiscard]] core::Result<Cert> import_public_cert(std::string_view blob);
[[nodiscard]] core::Result<Cert> import_secret_cert(std::span<const std::uint8_t> blob);
[[nodiscard]] core::Result<Cert> import_secret_cert(std::string_view blob);
/// A copy whose secret keys are decrypted with the passphrase.
[[nodiscard]] core::Result<Cert> unlock_secret_cert(const Cert& cert, std::string_view passphrase);
/// Not revoked, a valid self-signature, alive at `now` (Unix seconds).
[[nodiscard]] core::Result<void> check_cert_usable(const Cert& cert, std::int64_t now);
/// The newest encryption-capable (0x04) key that is valid, alive and not revoked at `now`.
[[nodiscard]] core::Result<SelectedKey> select_encryption_key(const Cert& cert, std::int64_t now);
/// Succeeds when a key with this fingerprint is among the certificate's policy-valid keys at `now`.
[[nodiscard]] bool cert_has_valid_key(const Cert& cert, const std::string& fingerprint, std::int64_t now);

/// Both public copies of one certificate (same primary fingerprint) merged: every revocation,
/// self-signature, user ID and subkey of either is kept, so a revoked key stays revoked whatever
/// older copy arrives. PolicyViolation when the fingerprints differ.
[[nodiscard]] core::Result<Cert> merge_public_certs(const Cert& held, const Cert& offered);
/// The certificate without any secret material, as binary packets.
[[nodiscard]] core::Result<SecureBytes> public_packets(const Cert& cert);
/// The public certificate as ASCII armour.
[[nodiscard]] core::Result<std::string> armored_public(const Cert& cert);
/// The secret certificate protected under the passphrase, as ASCII armour (for the key store).
[[nodiscard]] core::Result<std::string> armored_secret_protected(const Cert& cert, std::string_view passphrase);
/// The secret certificate for the key store: every secret key, which must be unlocked, protected
/// under the passphrase (librnp's standard protection), as ASCII armour; the intermediate buffers
/// are wiped. Errors: PolicyViolation for a locked key or a certificate without secret material,
/// Internal naming the failed step.
[[nodiscard]] core::Result<std::string> export_secret_for_store(const Cert& cert, std::string_view passphrase);
/// A new certificate for the address: an Ed25519 primary key (certify, sign) and a Curve25519
/// encryption subkey, unprotected, created at `now`.
[[nodiscard]] core::Result<Cert> generate_cert(std::string_view address, std::int64_t now);
/// The e-mail addresses in the certificate's user IDs (the text in angle brackets, or the whole
/// user ID when it holds an at sign and no brackets).
[[nodiscard]] std::vector<std::string> cert_user_addresses(const Cert& cert);
/// The first user ID of the certificate, or empty.
[[nodiscard]] std::string cert_primary_user_id(const Cert& cert);

class KeyContext;

/// The same checks and look-ups run in an engine's kept context (see openpgp/Context.h).
[[nodiscard]] core::Result<void> check_cert_usable(KeyContext& context, const Cert& cert, std::int64_t now);
[[nodiscard]] core::Result<SelectedKey> select_encryption_key(KeyContext& context, const Cert& cert, std::int64_t now);
[[nodiscard]] bool cert_has_valid_key(
    KeyContext& context, const Cert& cert, const std::string& fingerprint, std::int64_t now);
[[nodiscard]] core::Result<SecureBytes> public_packets(KeyContext& context, const Cert& cert);
[[nodiscard]] std::vector<std::string> cert_user_addresses(KeyContext& context, const Cert& cert);
[[nodiscard]] std::string cert_primary_user_id(KeyContext& context, const Cert& cert);
/// Every user ID of the certificate, in its order.
[[nodiscard]] std::vector<std::string> cert_user_ids(KeyContext& context, const Cert& cert);

/// Seconds since the Unix epoch, read from the system clock.
std::int64_t unix_now();

} // namespace openpgp
