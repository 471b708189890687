// The keys of one main file: its HMAC keys, ciphers and IVs, the pages they seal and open, the
// masks of log and journal checksums, and the pragmas that install the key.
#include "store/CodecParts.h"

#include "core/Hex.h"

namespace store::codec::detail {

const EVP_MD* digest_of(const Suite& suite)
{
    return suite.version == 4 ? EVP_sha512() : EVP_sha1();
}

bool KeyState::derive_mac_key(Mac& mac, const std::uint8_t* kdf_salt)
{
    std::array<std::uint8_t, k_salt_bytes> masked {};
    for (std::size_t i = 0; i < masked.size(); ++i)
        masked[i] = static_cast<std::uint8_t>(kdf_salt[i] ^ k_hmac_salt_mask);
    std::array<std::uint8_t, k_key_bytes> mac_key {};
    bool ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()), masked.data(),
                  static_cast<int>(masked.size()), k_fast_kdf_rounds, digest_of(suite),
                  static_cast<int>(mac_key.size()), mac_key.data())
            == 1
        && mac.set_key(mac_key.data(), mac_key.size(), suite.version == 4);
    OPENSSL_cleanse(mac_key.data(), mac_key.size());
    return ok;
}

bool KeyState::install_key(const std::array<std::uint8_t, k_key_bytes>& raw)
{
    key = raw;
    keyed = encrypt.set_key(key.data(), 1) && decrypt.set_key(key.data(), 0) && ivs.reset()
        && derive_mac_key(aux_mac, k_aux_salt.data());
    salt_known = false;
    frame_pgno = 0;
    if (keyed) {
        // Buffers of the page size, allocated here once rather than per page.
        const auto ps = static_cast<std::size_t>(suite.page_size);
        scratch.assign(ps, 0);
        frame.assign(ps + k_wal_frame_header, 0);
        frame_plain.assign(ps, 0);
        generation_page.assign(ps, 0);
        generation_sealed.assign(ps, 0);
    }
    return keyed;
}

bool KeyState::set_salt(const std::uint8_t* value)
{
    if (salt_known && std::memcmp(salt.data(), value, salt.size()) == 0)
        return true;
    std::memcpy(salt.data(), value, salt.size());
    frame_pgno = 0;
    salt_known = derive_mac_key(page_mac, salt.data());
    return salt_known;
}

// Learns the salt from the file's first 16 bytes; a new file gets a random one when writing.
bool KeyState::ensure_salt(bool for_write)
{
    if (salt_known)
        return true;
    std::array<std::uint8_t, k_salt_bytes> bytes {};
    sqlite3_int64 size = 0;
    if (main_lower->pMethods->xFileSize(main_lower, &size) != SQLITE_OK)
        return false;
    if (size >= static_cast<sqlite3_int64>(k_salt_bytes)) {
        if (main_lower->pMethods->xRead(main_lower, bytes.data(), static_cast<int>(bytes.size()), 0) != SQLITE_OK)
            return false;
        return set_salt(bytes.data());
    }
    if (!for_write)
        return false;
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return false;
    return set_salt(bytes.data());
}

// Encrypts the page body [start, body_end) of `in` into `out`, then writes IV and tag into
// the reserved area. `bind` is what the tag covers besides ciphertext and IV.
bool KeyState::seal_page(const Mac& mac, const std::uint8_t* in, std::uint8_t* out, int start, const std::uint8_t* bind,
    std::size_t bind_size)
{
    return seal_page_with(encrypt, ivs, mac, in, out, start, bind, bind_size);
}

bool KeyState::seal_page_with(Cipher& cipher, IvSource& iv_source, const Mac& mac, const std::uint8_t* in,
    std::uint8_t* out, int start, const std::uint8_t* bind, std::size_t bind_size) const
{
    std::uint8_t* iv = out + body_end();
    if (!iv_source.next(iv))
        return false;
    std::memset(iv + k_iv_bytes, 0, static_cast<std::size_t>(suite.reserve) - k_iv_bytes);
    int size = body_end() - start;
    return cipher.run(iv, in + start, out + start, size)
        && mac.compute(out + start, static_cast<std::size_t>(size), iv, k_iv_bytes, bind, bind_size, iv + k_iv_bytes,
            suite.hmac_size);
}

// Checks the tag of `in` (unless only decrypting); then, unless only checking, decrypts the
// body into `out` (which may be `in`) and zeroes the reserved area.
PageCheck KeyState::open_page(const Mac& mac, const std::uint8_t* in, std::uint8_t* out, int start,
    const std::uint8_t* bind, std::size_t bind_size, OpenMode mode)
{
    const std::uint8_t* iv = in + body_end();
    std::array<std::uint8_t, k_iv_bytes> iv_copy {};
    std::memcpy(iv_copy.data(), iv, iv_copy.size());
    int size = body_end() - start;
    if (mode != OpenMode::DecryptOnly) {
        std::array<std::uint8_t, k_max_hmac> tag {};
        if (!mac.compute(in + start, static_cast<std::size_t>(size), iv, k_iv_bytes, bind, bind_size, tag.data(),
                suite.hmac_size))
            return PageCheck::Failed;
        if (CRYPTO_memcmp(tag.data(), iv + k_iv_bytes, suite.hmac_size) != 0)
            return PageCheck::BadTag;
    }
    if (mode == OpenMode::CheckOnly)
        return PageCheck::Ok;
    if (!decrypt.run(iv_copy.data(), in + start, out + start, size))
        return PageCheck::Failed;
    std::memset(out + body_end(), 0, static_cast<std::size_t>(suite.reserve));
    return PageCheck::Ok;
}

// A keyed function of this database and a position in a log or journal, XORed over the
// checksum words SQLite keeps there: they are functions of the plaintext. `context` is what
// makes the position unique over time (the log's salts, or the journal record's IV).
bool KeyState::checksum_mask(char kind, sqlite3_int64 position, const std::uint8_t* context, std::size_t context_size,
    std::uint8_t* out, std::size_t size) const
{
    std::array<std::uint8_t, k_salt_bytes + 9> message {};
    std::memcpy(message.data(), salt.data(), k_salt_bytes);
    auto value = static_cast<std::uint64_t>(position);
    for (std::size_t i = 0; i < 8; ++i)
        message[k_salt_bytes + i] = static_cast<std::uint8_t>(value >> (8 * i));
    message[k_salt_bytes + 8] = static_cast<std::uint8_t>(kind);
    return aux_mac.compute(message.data(), message.size(), context, context_size, nullptr, 0, out, size);
}

// ---- pragmas ------------------------------------------------------------------------------
namespace {

// Reads x'<64 hex>' into key; the only key form accepted.
bool parse_raw_key(const char* text, std::array<std::uint8_t, k_key_bytes>& key)
{
    if (text == nullptr)
        return false;
    std::size_t length = std::strlen(text);
    if (length != 2 * k_key_bytes + 3 || (text[0] != 'x' && text[0] != 'X') || text[1] != '\''
        || text[length - 1] != '\'')
        return false;
    for (std::size_t i = 0; i < k_key_bytes; ++i) {
        int high = core::hex_digit_value(text[2 + 2 * i]);
        int low = core::hex_digit_value(text[3 + 2 * i]);
        if (high < 0 || low < 0)
            return false;
        key[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return true;
}

int pragma_result(char** args, int rc, const char* text)
{
    args[0] = text != nullptr ? sqlite3_mprintf("%s", text) : nullptr;
    return rc;
}

bool is_on_off(const char* value)
{
    if (value == nullptr)
        return true;
    return sqlite3_stricmp(value, "on") == 0 || sqlite3_stricmp(value, "off") == 0 || std::strcmp(value, "1") == 0
        || std::strcmp(value, "0") == 0 || sqlite3_stricmp(value, "true") == 0 || sqlite3_stricmp(value, "false") == 0;
}

} // namespace

int main_pragma(CodecFile* file, char** args)
{
    KeyState& keys = *file->keys;
    const char* name = args[1];
    const char* value = args[2];
    if (sqlite3_stricmp(name, "key") == 0) {
        if (keys.in_use)
            return pragma_result(args, SQLITE_ERROR, "the key cannot change while the file is in use");
        std::array<std::uint8_t, k_key_bytes> raw {};
        bool parsed = parse_raw_key(value, raw);
        bool installed = parsed && keys.install_key(raw);
        OPENSSL_cleanse(raw.data(), raw.size());
        if (!parsed)
            return pragma_result(args, SQLITE_ERROR, "only a raw key x'<64 hex digits>' is accepted");
        if (!installed)
            return pragma_result(args, SQLITE_ERROR, "the cipher could not be set up");
        return pragma_result(args, SQLITE_OK, "ok");
    }
    if (sqlite3_stricmp(name, "rekey") == 0 || sqlite3_stricmp(name, "hexkey") == 0
        || sqlite3_stricmp(name, "hexrekey") == 0)
        return pragma_result(args, SQLITE_ERROR, "not supported");
    if (sqlite3_stricmp(name, "cipher_compatibility") == 0) {
        if (value == nullptr)
            return pragma_result(args, SQLITE_OK, keys.suite.version == 3 ? "3" : "4");
        if (keys.in_use)
            return pragma_result(args, SQLITE_ERROR, "the cipher cannot change while the file is in use");
        if (std::strcmp(value, "3") != 0 && std::strcmp(value, "4") != 0)
            return pragma_result(args, SQLITE_ERROR, "only cipher_compatibility 3 or 4 is supported");
        keys.suite = std::strcmp(value, "3") == 0 ? k_suite_v3 : k_suite_v4;
        if (keys.keyed) {
            std::array<std::uint8_t, k_key_bytes> raw = keys.key;
            bool ok = keys.install_key(raw);
            OPENSSL_cleanse(raw.data(), raw.size());
            if (!ok)
                return pragma_result(args, SQLITE_ERROR, "the cipher could not be set up");
        }
        return pragma_result(args, SQLITE_OK, nullptr);
    }
    if (sqlite3_stricmp(name, "cipher_memory_security") == 0) {
        // Key material is always wiped; the setting is accepted for compatibility.
        if (!is_on_off(value))
            return pragma_result(args, SQLITE_ERROR, "expected ON or OFF");
        return pragma_result(args, SQLITE_OK, value == nullptr ? "1" : nullptr);
    }
    if (sqlite3_strnicmp(name, "cipher", 6) == 0)
        return pragma_result(args, SQLITE_ERROR, "cipher setting not supported");
    return SQLITE_NOTFOUND;
}

} // namespace store::codec::detail
