// Sealing and opening with XChaCha20-Poly1305 (libsodium's IETF construction), the canonical
// associated-data encoding and the text forms of CryptoError.

#include "crypto/Aead.h"

#include "core/Base64.h"
#include "core/Random.h"
#include "core/Utf8.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sodium.h>

namespace crypto {
namespace {

// The cipher's own limits (64-byte blocks under a 32-bit block counter).
constexpr std::uint64_t k_max_plaintext = (std::uint64_t { 1 } << 38) - 64;
// Exactly the plaintext limit plus the 16-byte tag: 2^38 - 64 + 16 = 2^38 - 48. Both limits are
// compared with >=, so a text of exactly the limit is already refused.
constexpr std::uint64_t k_max_ciphertext = (std::uint64_t { 1 } << 38) - 48;

// sodium_init picks the fastest implementation for this processor; it is safe to call from any thread.
void ensure_sodium()
{
    // The function-local static runs the lambda once, and other threads arriving meanwhile wait
    // for it. sodium_init answers 1 when the library was already initialised, so only a negative
    // result counts as failure.
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("fatal: libsodium could not be initialised\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

bool is_utf8(ByteView bytes)
{
    return core::utf8_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace

AadPair::AadPair(std::string_view name_, std::string_view value_) noexcept
    : name(name_)
    , value(as_bytes(value_))
{
}

std::string crypto_error_display(const CryptoError& error)
{
    // There is no default case, so a compiler can warn when a new kind lacks its text; the return
    // after the switch covers values outside the enumeration.
    switch (error.kind) {
    case CryptoErrorKind::KeyDerivation:
        return "key derivation failed";
    case CryptoErrorKind::Encryption:
        return "encryption failed";
    case CryptoErrorKind::Decryption:
        return "decryption failed: wrong key or tampered data";
    case CryptoErrorKind::InvalidFormat:
        return "invalid crypto data format: " + error.detail;
    case CryptoErrorKind::InvalidParameter:
        return "invalid parameter: " + error.detail;
    case CryptoErrorKind::Signature:
        return "signature verification failed";
    }
    return "unknown crypto error";
}

// The length before each name and value keeps different pairs from encoding alike: ("ab", "c") and
// ("a", "bc") would otherwise both give "abc". The sizes are summed first and the bytes then
// written through a bare pointer without bounds checks, so the sum must match the writes exactly.
// One pair ("id", "7") takes 9 + 8 + 2 + 1 = 20 bytes. Changing this layout makes values already
// sealed impossible to open.
Bytes canonical_aad(std::span<const AadPair> pairs)
{
    std::size_t size = k_sealing_label.size();
    for (const AadPair& pair : pairs)
        size += 8 + pair.name.size() + pair.value.size();
    Bytes out(size);
    std::uint8_t* p = out.data();
    auto put = [&p](const void* data, std::size_t len) {
        // An empty view may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (len != 0)
            std::memcpy(p, data, len);
        p += len;
    };
    auto put_le32 = [&put](std::size_t value) {
        const auto v = static_cast<std::uint32_t>(value);
        // Shifts fix the byte order whatever the processor's own: a length of 300 (0x12C) is
        // written as 2C 01 00 00.
        const std::uint8_t le[4] = { static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24) };
        put(le, sizeof le);
    };
    put(k_sealing_label.data(), k_sealing_label.size());
    for (const AadPair& pair : pairs) {
        put_le32(pair.name.size());
        put(pair.name.data(), pair.name.size());
        put_le32(pair.value.size());
        put(pair.value.data(), pair.value.size());
    }
    return out;
}

Bytes canonical_aad(std::initializer_list<AadPair> pairs)
{
    return canonical_aad(std::span(pairs.begin(), pairs.size()));
}

CryptoResult<SealedBlob> xchacha_seal(const Key32& key, ByteView aad, ByteView plaintext)
{
    ensure_sodium();
    const Key32 key_copy = key; // wiped when it goes out of scope, on every path
    SealedBlob blob;
    blob.v = 1;
    blob.n.resize(k_nonce_size);
    // Each seal draws a new nonce, since repeating one under the same key would reuse the key
    // stream. At 24 bytes, random nonces are long enough that a chance repeat can be disregarded.
    core::secure_random(blob.n);
    if (plaintext.size() >= k_max_plaintext)
        return std::unexpected(CryptoError::encryption());
    // The combined call writes the ciphertext and then the tag, so 5 bytes of plaintext give 21
    // bytes here. The size is known beforehand, which is why ct_len is not read afterwards.
    blob.ct.resize(plaintext.size() + k_tag_size);
    unsigned long long ct_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(blob.ct.data(), &ct_len, plaintext.data(), plaintext.size(),
            aad.data(), aad.size(), nullptr, blob.n.data(), key_copy.data())
        != 0)
        return std::unexpected(CryptoError::encryption());
    return blob;
}

CryptoResult<Bytes> xchacha_open(const Key32& key, ByteView aad, const SealedBlob& blob)
{
    ensure_sodium();
    const Key32 key_copy = key;
    // libsodium takes a bare pointer and reads 24 bytes from it, so a shorter nonce has to be
    // refused before the call.
    if (blob.n.size() != k_nonce_size)
        return std::unexpected(CryptoError::invalid_format("bad nonce length"));
    // The lower bound also keeps the unsigned subtraction below from wrapping. A ciphertext of
    // exactly 16 bytes is only a tag and opens to an empty plaintext.
    if (blob.ct.size() < k_tag_size || blob.ct.size() >= k_max_ciphertext)
        return std::unexpected(CryptoError::decryption());
    // libsodium checks the tag in constant time before it writes any plaintext.
    Bytes plaintext(blob.ct.size() - k_tag_size);
    unsigned long long pt_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &pt_len, nullptr, blob.ct.data(), blob.ct.size(),
            aad.data(), aad.size(), blob.n.data(), key_copy.data())
        != 0)
        return std::unexpected(CryptoError::decryption());
    return plaintext;
}

CryptoResult<std::array<std::uint8_t, k_nonce_size>> xchacha_seal_in_place(
    const Key32& key, ByteView aad, std::span<std::uint8_t> buffer, std::size_t plaintext_size)
{
    ensure_sodium();
    const Key32 key_copy = key;
    // The order matters: once plaintext_size is known to be under the limit, adding the tag size
    // cannot overflow.
    if (plaintext_size >= k_max_plaintext || buffer.size() < plaintext_size + k_tag_size)
        return std::unexpected(CryptoError::encryption());
    std::array<std::uint8_t, k_nonce_size> nonce {};
    core::secure_random(nonce);
    // The overload taking a nonce does the sealing. The caller must keep the returned nonce with
    // the ciphertext, because opening needs it.
    if (auto sealed = xchacha_seal_in_place(key_copy, aad, buffer, plaintext_size, nonce); !sealed)
        return std::unexpected(sealed.error());
    return nonce;
}

CryptoResult<void> xchacha_seal_in_place(const Key32& key, ByteView aad, std::span<std::uint8_t> buffer,
    std::size_t plaintext_size, std::span<const std::uint8_t, k_nonce_size> nonce)
{
    ensure_sodium();
    if (plaintext_size >= k_max_plaintext || buffer.size() < plaintext_size + k_tag_size)
        return std::unexpected(CryptoError::encryption());
    // The stream cipher runs over the bytes in order, so the output may be the input.
    unsigned long long tag_len = 0;
    // The tag lands directly behind the ciphertext, not at the buffer's end: with 5 bytes of
    // plaintext in a 100-byte buffer, bytes 0 to 4 are ciphertext, 5 to 20 the tag, and the rest
    // stays untouched.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(buffer.data(), buffer.data() + plaintext_size, &tag_len,
            buffer.data(), plaintext_size, aad.data(), aad.size(), nullptr, nonce.data(), key.data())
        != 0)
        return std::unexpected(CryptoError::encryption());
    return {};
}

CryptoResult<std::size_t> xchacha_open_in_place(
    const Key32& key, ByteView aad, ByteView nonce, std::span<std::uint8_t> ciphertext_and_tag)
{
    ensure_sodium();
    const Key32 key_copy = key;
    if (nonce.size() != k_nonce_size)
        return std::unexpected(CryptoError::invalid_format("bad nonce length"));
    if (ciphertext_and_tag.size() < k_tag_size || ciphertext_and_tag.size() >= k_max_ciphertext)
        return std::unexpected(CryptoError::decryption());
    // Splits the buffer into ciphertext and tag: of 40 bytes, the first 24 are ciphertext and the
    // tag starts at offset 24. The caller must cut the buffer to the returned size, as the tag
    // bytes remain behind the plaintext.
    const std::size_t size = ciphertext_and_tag.size() - k_tag_size;
    // libsodium checks the tag before it writes anything.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(ciphertext_and_tag.data(), nullptr,
            ciphertext_and_tag.data(), size, ciphertext_and_tag.data() + size, aad.data(), aad.size(), nonce.data(),
            key_copy.data())
        != 0)
        return std::unexpected(CryptoError::decryption());
    return size;
}

// State shared by two independent passes: `apply` moves `position` and `block`, while the tag
// calls use `mac` and the two sizes. Both read the subkey and nonce, which stay fixed after
// construction.
struct XChaChaStream::State {
    std::array<std::uint8_t, crypto_stream_chacha20_ietf_KEYBYTES> subkey {};
    std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce {};
    std::array<std::uint8_t, 64> block {}; // key stream of the block `position` lies in
    std::uint64_t position = 0; // bytes of key stream used; block 0 keys Poly1305
    crypto_onetimeauth_poly1305_state mac {};
    std::uint64_t aad_size = 0;
    std::uint64_t ciphertext_size = 0;

    // sodium_memzero is used because a compiler may drop an ordinary memset on memory that is
    // about to be freed.
    ~State()
    {
        sodium_memzero(subkey.data(), subkey.size());
        sodium_memzero(block.data(), block.size());
        sodium_memzero(&mac, sizeof mac);
    }
};

XChaChaStream::XChaChaStream(const Key32& key, std::span<const std::uint8_t, k_nonce_size> nonce)
    : m_state(std::make_unique<State>())
{
    ensure_sodium();
    // HChaCha20 mixes the key with the first 16 nonce bytes into the subkey. The last 8 nonce
    // bytes go to offsets 4 to 11 of the 12-byte ChaCha20 nonce, whose first 4 bytes stay zero.
    crypto_core_hchacha20(m_state->subkey.data(), nonce.data(), key.data(), nullptr);
    std::memcpy(m_state->nonce.data() + 4, nonce.data() + 16, 8);
}

// Defaulted here, where State is complete; unique_ptr could not delete it from the header.
XChaChaStream::~XChaChaStream() = default;

// Works in three steps: use up the block left by the previous call, run whole blocks directly over
// the data, then generate one block for the tail. At position 10 with 150 bytes, the steps take
// 54, 64 and 32 bytes and leave the position at 160.
void XChaChaStream::apply(std::span<std::uint8_t> bytes)
{
    State& s = *m_state;
    auto block_at = [&](std::uint64_t index) {
        // The message starts at block 1; block 0 is Poly1305's key.
        s.block.fill(0);
        // XOR over zeros yields the bare key stream, so the block must be cleared of its previous
        // content first.
        crypto_stream_chacha20_ietf_xor_ic(s.block.data(), s.block.data(), s.block.size(), s.nonce.data(),
            static_cast<std::uint32_t>(index + 1), s.subkey.data());
    };
    std::size_t at = 0;
    // A position inside a block means an earlier tail step loaded that block, so `block` is valid
    // here. At position 70 the next byte used is block[6].
    while (at < bytes.size() && s.position % 64 != 0) {
        bytes[at++] ^= s.block[s.position % 64];
        ++s.position;
    }
    const std::size_t whole = (bytes.size() - at) / 64 * 64;
    if (whole > 0) {
        crypto_stream_chacha20_ietf_xor_ic(bytes.data() + at, bytes.data() + at, whole, s.nonce.data(),
            static_cast<std::uint32_t>(s.position / 64 + 1), s.subkey.data());
        at += whole;
        s.position += whole;
    }
    // Fewer than 64 bytes remain and the position is on a block boundary, so one block suffices;
    // its unused part serves the next call.
    if (at < bytes.size()) {
        block_at(s.position / 64);
        while (at < bytes.size()) {
            bytes[at++] ^= s.block[s.position % 64];
            ++s.position;
        }
    }
}

void XChaChaStream::tag_begin(ByteView aad)
{
    State& s = *m_state;
    // The first 32 bytes of key stream block 0 are the one-time Poly1305 key, which is why the
    // message itself starts at block 1.
    std::array<std::uint8_t, 32> mac_key {};
    crypto_stream_chacha20_ietf(mac_key.data(), mac_key.size(), s.nonce.data(), s.subkey.data());
    crypto_onetimeauth_poly1305_init(&s.mac, mac_key.data());
    sodium_memzero(mac_key.data(), mac_key.size());
    static const std::array<std::uint8_t, 16> zeros {};
    crypto_onetimeauth_poly1305_update(&s.mac, aad.data(), aad.size());
    // Zero padding up to a multiple of 16: 13 bytes get 3, 20 get 12, and 32 get none. The
    // unsigned subtraction may wrap, but the mask still gives the right count.
    crypto_onetimeauth_poly1305_update(&s.mac, zeros.data(), (0x10 - aad.size()) & 0xf);
    s.aad_size = aad.size();
    s.ciphertext_size = 0;
}

// Must be given ciphertext: when decrypting in place, a piece has to pass through here before
// `apply` overwrites it. Pieces may have any length, since padding is added only at the end.
void XChaChaStream::tag_update(ByteView ciphertext)
{
    crypto_onetimeauth_poly1305_update(&m_state->mac, ciphertext.data(), ciphertext.size());
    m_state->ciphertext_size += ciphertext.size();
}

// Closes the authenticated data with the ciphertext's padding and both lengths as 64-bit
// little-endian numbers. It only computes the tag; comparing it with a received one is left to the
// caller. Another tag needs a new tag_begin.
std::array<std::uint8_t, k_tag_size> XChaChaStream::tag_finish()
{
    State& s = *m_state;
    static const std::array<std::uint8_t, 16> zeros {};
    crypto_onetimeauth_poly1305_update(&s.mac, zeros.data(), (0x10 - s.ciphertext_size) & 0xf);
    std::array<std::uint8_t, 16> lengths {};
    for (int i = 0; i < 8; ++i) {
        lengths[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(s.aad_size >> (8 * i));
        lengths[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(s.ciphertext_size >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&s.mac, lengths.data(), lengths.size());
    std::array<std::uint8_t, k_tag_size> tag {};
    crypto_onetimeauth_poly1305_final(&s.mac, tag.data());
    return tag;
}

CryptoResult<std::string> seal_string(const Key32& key, ByteView aad, ByteView plaintext)
{
    auto blob = xchacha_seal(key, aad, plaintext);
    if (!blob)
        return std::unexpected(std::move(blob).error());
    return sealed_blob_to_json(*blob);
}

CryptoResult<std::string> seal_string(const Key32& key, ByteView aad, std::string_view plaintext)
{
    return seal_string(key, aad, as_bytes(plaintext));
}

CryptoResult<std::string> open_string(const Key32& key, ByteView aad, ByteView json)
{
    // A value in the layout it is written in is decoded and opened in one buffer that becomes the
    // answer; any other text takes the general reader (the same value, or its error).
    const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
    if (auto form = sealed_blob_written_form(text)) {
        const auto nonce_size = core::base64_decoded_size(form->n);
        const auto sealed_size = core::base64_decoded_size(form->ct);
        std::array<std::uint8_t, k_nonce_size> nonce {};
        // The decoded nonce size is checked before decoding, because the target array holds
        // exactly 24 bytes. If a check or either decoding fails, control falls through to the
        // general reader, which settles the result.
        if (nonce_size == k_nonce_size && sealed_size && core::base64_decode_into(form->n, nonce.data())) {
            std::string out(*sealed_size, '\0');
            auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
            if (core::base64_decode_into(form->ct, bytes)) {
                auto size = xchacha_open_in_place(key, aad, nonce, std::span(bytes, out.size()));
                // A failed opening is final and does not go on to the general reader.
                if (!size)
                    return std::unexpected(std::move(size).error());
                // Cuts off the tag, which still stands behind the plaintext: 21 sealed bytes leave
                // a 5-byte string.
                out.resize(*size);
                if (!core::utf8_valid(out))
                    return std::unexpected(CryptoError::invalid_format("not utf-8"));
                return out;
            }
        }
    }
    auto blob = sealed_blob_from_json(json);
    if (!blob)
        return std::unexpected(std::move(blob).error());
    auto plaintext = xchacha_open(key, aad, *blob);
    if (!plaintext)
        return std::unexpected(std::move(plaintext).error());
    if (!is_utf8(*plaintext))
        return std::unexpected(CryptoError::invalid_format("not utf-8"));
    return std::string(plaintext->begin(), plaintext->end());
}

CryptoResult<std::string> open_string(const Key32& key, ByteView aad, std::string_view json)
{
    return open_string(key, aad, as_bytes(json));
}

} // namespace crypto
