// Thin owning wrappers over the librnp C API, and the system's OpenPGP policy as an ffi object.
// Every operation builds its own ffi, loads the certificates it needs and drops it at the end, so
// no key ring outlives an operation. No exception may leave a function that librnp calls back.
#pragma once

#include "core/Error.h"
#include "openpgp/SecureBytes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <span>
#include <string>
#include <vector>

namespace openpgp::detail {

struct FfiDeleter {
    void operator()(rnp_ffi_st* ffi) const { rnp_ffi_destroy(ffi); }
};
struct InputDeleter {
    void operator()(rnp_input_st* input) const { rnp_input_destroy(input); }
};
struct OutputDeleter {
    void operator()(rnp_output_st* output) const { rnp_output_destroy(output); }
};
struct KeyDeleter {
    void operator()(rnp_key_handle_st* key) const { rnp_key_handle_destroy(key); }
};
struct SignatureDeleter {
    void operator()(rnp_signature_handle_st* sig) const { rnp_signature_handle_destroy(sig); }
};
struct VerifyDeleter {
    void operator()(rnp_op_verify_st* op) const { rnp_op_verify_destroy(op); }
};
struct EncryptDeleter {
    void operator()(rnp_op_encrypt_st* op) const { rnp_op_encrypt_destroy(op); }
};
struct SignDeleter {
    void operator()(rnp_op_sign_st* op) const { rnp_op_sign_destroy(op); }
};

using Ffi = std::unique_ptr<rnp_ffi_st, FfiDeleter>;
using Input = std::unique_ptr<rnp_input_st, InputDeleter>;
using Output = std::unique_ptr<rnp_output_st, OutputDeleter>;
using Key = std::unique_ptr<rnp_key_handle_st, KeyDeleter>;
using Signature = std::unique_ptr<rnp_signature_handle_st, SignatureDeleter>;
using VerifyOp = std::unique_ptr<rnp_op_verify_st, VerifyDeleter>;
using EncryptOp = std::unique_ptr<rnp_op_encrypt_st, EncryptDeleter>;
using SignOp = std::unique_ptr<rnp_op_sign_st, SignDeleter>;

/// Takes ownership of a librnp string and returns a copy (empty for null).
std::string take_string(char* text);

/// An ffi with the system's policy: hash cut-offs set, the clock fixed at `now` (Unix seconds),
/// no password provider (locked keys stay locked). Null when librnp cannot create one.
Ffi make_policy_ffi(std::int64_t now);
/// Puts back the password provider that always declines (locked keys stay locked).
void decline_passwords(rnp_ffi_t ffi);

/// An input over borrowed bytes (not copied); null on failure.
Input input_from(std::span<const std::uint8_t> bytes);
/// A memory output; null on failure.
Output memory_output();
/// An output that appends into the buffer (doubling growth, wiped storage); null on failure.
Output buffer_output(SecureBytes& buffer);
/// The bytes written to a memory output, copied into wiped storage.
SecureBytes output_bytes(rnp_output_t output);

/// Imports the packets (public and secret) into the ffi; false when librnp refuses them.
bool load_packets(rnp_ffi_t ffi, std::span<const std::uint8_t> packets);
/// The handle of the key with this fingerprint (upper-case hex), or null.
Key locate_fingerprint(rnp_ffi_t ffi, const std::string& fingerprint);

/// Facts about one key (primary or subkey) at the ffi's fixed time.
struct KeyFacts {
    std::string fingerprint;
    std::int64_t creation = 0;
    bool primary = false;
    bool binding_valid = false; ///< a self-signature or binding valid under the policy
    bool alive = false; ///< created at or before now and not expired
    bool revoked = false;
    std::uint8_t flags = 0; ///< key flags of the newest valid self-signature or binding
    bool has_secret = false;
    bool locked = false; ///< secret material still protected by a passphrase
    bool supported = true;
};

/// The primary key, then its subkeys in certificate order.
std::vector<Key> cert_keys(rnp_ffi_t ffi, rnp_key_handle_t primary);
KeyFacts key_facts(rnp_key_handle_t key, std::int64_t now);

} // namespace openpgp::detail
