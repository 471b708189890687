// The page codec VFS shim; see Codec.h for the file format. Layout of the shim:
//   CodecFile   one open file: the main database, its write-ahead log or rollback journal (page
//               content encrypted), the super-journal (names only, passed through), or a
//               temporary file kept in memory;
//   KeyState    the key, salt, HMAC keys and cipher contexts of one main database file, shared
//               with its log and journal files (one connection uses them one call at a time).
#include "store/Codec.h"

#include "core/PrivateDir.h"

// The one-shot digest structures keep HMAC states as plain values (see Mac below).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace store::codec {
namespace {

constexpr std::size_t k_key_bytes = 32;
constexpr std::size_t k_salt_bytes = 16;
constexpr std::size_t k_iv_bytes = 16;
constexpr std::size_t k_max_hmac = 64;
constexpr int k_wal_header = 32;
constexpr int k_wal_frame_header = 24;
constexpr std::uint8_t k_hmac_salt_mask = 0x3a;
constexpr int k_fast_kdf_rounds = 2;
constexpr char k_sqlite_header[16] = "SQLite format 3";
// Page 1's header bytes 72-87 (SQLite's "reserved for expansion", which SQLite keeps zero) hold the
// file's log generation: the current value and the one before it. SQLite never sees them: page 1
// reads with zeros there, and every write of page 1 puts the pair the main file holds back.
constexpr int k_generation_at = 72;
constexpr std::size_t k_generation_bytes = 8;
// Bytes 88-91, the rest of that range: how many frames of the current generation's log the main
// file already holds (a checkpoint copied them), little-endian. A log of the current generation
// that ends before that frame is a copy of an earlier moment of the log, and is never played.
constexpr int k_backfill_at = 88;
constexpr std::size_t k_reserved_header_bytes = 20;
// Salt of the HMAC key for log and journal pages. It must not depend on the file's salt:
// a new database's first pages live only in the log until the first checkpoint writes page 1.
constexpr std::array<std::uint8_t, k_salt_bytes> k_aux_salt
    = { 'l', 'u', 'm', 'e', 'n', 'p', 'o', 's', 't', '-', 'a', 'u', 'x', '-', 'v', '1' };

struct Suite {
    int version;
    int page_size;
    int reserve;
    std::size_t hmac_size;
};
constexpr Suite k_suite_v4 { 4, 4096, 80, 64 };
constexpr Suite k_suite_v3 { 3, 1024, 48, 20 };

const EVP_MD* digest_of(const Suite& suite)
{
    return suite.version == 4 ? EVP_sha512() : EVP_sha1();
}

// HMAC-SHA512 (or HMAC-SHA1 for SQLCipher 3) with the inner and outer digest states of the key
// computed once: a message costs its own digest blocks plus one outer block, with no allocation.
// The digest structures are plain values, so a state is copied by assignment.
class Mac {
public:
    Mac() = default;
    Mac(const Mac&) = delete;
    Mac& operator=(const Mac&) = delete;
    ~Mac() { clear(); }

    bool set_key(const std::uint8_t* key, std::size_t size, bool sha512)
    {
        clear();
        m_sha512 = sha512;
        const std::size_t block = sha512 ? SHA512_CBLOCK : SHA_CBLOCK;
        std::array<std::uint8_t, SHA512_CBLOCK> pad {};
        if (size > block) {
            if (sha512)
                SHA512(key, size, pad.data());
            else
                SHA1(key, size, pad.data());
        } else {
            std::memcpy(pad.data(), key, size);
        }
        bool ok = true;
        for (std::uint8_t mask : { std::uint8_t { 0x36 }, std::uint8_t { 0x5c } }) {
            std::array<std::uint8_t, SHA512_CBLOCK> keyed {};
            for (std::size_t i = 0; i < block; ++i)
                keyed[i] = static_cast<std::uint8_t>(pad[i] ^ mask);
            bool inner = mask == 0x36;
            if (sha512)
                ok = ok && SHA512_Init(inner ? &m_inner512 : &m_outer512) == 1
                    && SHA512_Update(inner ? &m_inner512 : &m_outer512, keyed.data(), block) == 1;
            else
                ok = ok && SHA1_Init(inner ? &m_inner1 : &m_outer1) == 1
                    && SHA1_Update(inner ? &m_inner1 : &m_outer1, keyed.data(), block) == 1;
            OPENSSL_cleanse(keyed.data(), keyed.size());
        }
        OPENSSL_cleanse(pad.data(), pad.size());
        m_ready = ok;
        return ok;
    }
    bool ready() const { return m_ready; }

    // HMAC over the three parts, the first `size` bytes written to out.
    bool compute(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size,
        const std::uint8_t* c, std::size_t c_size, std::uint8_t* out, std::size_t size) const
    {
        if (!m_ready)
            return false;
        std::array<std::uint8_t, k_max_hmac> full {};
        bool ok = m_sha512 ? run(m_inner512, m_outer512, SHA512_Update, SHA512_Final, SHA512_DIGEST_LENGTH, a, a_size,
                      b, b_size, c, c_size, full.data())
                           : run(m_inner1, m_outer1, SHA1_Update, SHA1_Final, SHA_DIGEST_LENGTH, a, a_size, b, b_size,
                               c, c_size, full.data());
        ok = ok && size <= (m_sha512 ? SHA512_DIGEST_LENGTH : SHA_DIGEST_LENGTH);
        if (ok)
            std::memcpy(out, full.data(), size);
        OPENSSL_cleanse(full.data(), full.size());
        return ok;
    }

private:
    template<typename Ctx, typename Update, typename Final>
    static bool run(const Ctx& inner, const Ctx& outer, Update update, Final final, std::size_t digest_size,
        const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size, const std::uint8_t* c,
        std::size_t c_size, std::uint8_t* out)
    {
        Ctx ctx = inner;
        std::array<std::uint8_t, k_max_hmac> digest {};
        bool ok = update(&ctx, a, a_size) == 1 && (b_size == 0 || update(&ctx, b, b_size) == 1)
            && (c_size == 0 || update(&ctx, c, c_size) == 1) && final(digest.data(), &ctx) == 1;
        ctx = outer;
        ok = ok && update(&ctx, digest.data(), digest_size) == 1 && final(out, &ctx) == 1;
        OPENSSL_cleanse(&ctx, sizeof ctx);
        OPENSSL_cleanse(digest.data(), digest.size());
        return ok;
    }
    void clear()
    {
        OPENSSL_cleanse(&m_inner512, sizeof m_inner512);
        OPENSSL_cleanse(&m_outer512, sizeof m_outer512);
        OPENSSL_cleanse(&m_inner1, sizeof m_inner1);
        OPENSSL_cleanse(&m_outer1, sizeof m_outer1);
        m_ready = false;
    }

    bool m_sha512 = true;
    bool m_ready = false;
    SHA512_CTX m_inner512 {};
    SHA512_CTX m_outer512 {};
    SHA_CTX m_inner1 {};
    SHA_CTX m_outer1 {};
};

class Cipher {
public:
    Cipher() = default;
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;
    ~Cipher() { EVP_CIPHER_CTX_free(m_ctx); }
    bool set_key(const std::uint8_t* key, int encrypt)
    {
        EVP_CIPHER_CTX_free(m_ctx);
        m_ctx = EVP_CIPHER_CTX_new();
        return m_ctx != nullptr && EVP_CipherInit_ex(m_ctx, EVP_aes_256_cbc(), nullptr, key, nullptr, encrypt) == 1
            && EVP_CIPHER_CTX_set_padding(m_ctx, 0) == 1;
    }
    // AES-256-CBC over whole blocks; in and out may be the same buffer.
    bool run(const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, int size)
    {
        int written = 0;
        return m_ctx != nullptr && EVP_CipherInit_ex(m_ctx, nullptr, nullptr, nullptr, iv, -1) == 1
            && EVP_CipherUpdate(m_ctx, out, &written, in, size) == 1 && written == size;
    }

private:
    EVP_CIPHER_CTX* m_ctx = nullptr;
};

// Unpredictable CBC IVs at the cost of one AES block: a counter encrypted under a random key of
// its own (the nonce method of NIST SP 800-38A, appendix C), in place of a call into the
// system's random generator for every page.
class IvSource {
public:
    IvSource() = default;
    IvSource(const IvSource&) = delete;
    IvSource& operator=(const IvSource&) = delete;
    ~IvSource()
    {
        EVP_CIPHER_CTX_free(m_ctx);
        OPENSSL_cleanse(m_counter.data(), m_counter.size());
    }
    bool reset()
    {
        std::array<std::uint8_t, k_key_bytes> key {};
        EVP_CIPHER_CTX_free(m_ctx);
        m_ctx = EVP_CIPHER_CTX_new();
        bool ok = m_ctx != nullptr && RAND_bytes(key.data(), static_cast<int>(key.size())) == 1
            && RAND_bytes(m_counter.data(), static_cast<int>(m_counter.size())) == 1
            && EVP_EncryptInit_ex(m_ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) == 1
            && EVP_CIPHER_CTX_set_padding(m_ctx, 0) == 1;
        OPENSSL_cleanse(key.data(), key.size());
        return ok;
    }
    bool next(std::uint8_t* out)
    {
        for (std::size_t i = m_counter.size(); i-- > 0;)
            if (++m_counter[i] != 0)
                break;
        int written = 0;
        return m_ctx != nullptr && EVP_EncryptUpdate(m_ctx, out, &written, m_counter.data(), k_iv_bytes) == 1
            && written == static_cast<int>(k_iv_bytes);
    }

private:
    EVP_CIPHER_CTX* m_ctx = nullptr;
    std::array<std::uint8_t, k_iv_bytes> m_counter {};
};

using Generation = std::array<std::uint8_t, k_generation_bytes>;

struct Generations {
    Generation current {};
    Generation previous {};
    std::uint32_t backfilled = 0; // frames of the current generation's log the file holds
};

std::uint32_t get_le32(const std::uint8_t* in)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

bool is_zero(const Generation& value)
{
    return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

enum class PageCheck { Ok, BadTag, Failed };

// What opening a page does: check the tag and decrypt, only check, or only decrypt (a
// checkpoint's copy of a log frame, whose tag travels on with it to the main file).
enum class OpenMode { Full, CheckOnly, DecryptOnly };

void put_le32(std::uint8_t* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct KeyState {
    Suite suite = k_suite_v4;
    bool keyed = false;
    bool in_use = false; // a page went through: the suite and key are fixed from here on
    bool header_verified = false;
    bool salt_known = false;
    std::array<std::uint8_t, k_key_bytes> key {};
    std::array<std::uint8_t, k_salt_bytes> salt {};
    Mac page_mac; // database pages, in the main file and in log frames: keyed by the file's salt
    Mac aux_mac; // journal tags and the masks of log and journal checksums (the salt is in the message)
    Cipher encrypt;
    Cipher decrypt;
    IvSource ivs;
    sqlite3_file* main_lower = nullptr;
    // Scratch pages, sized once: partial main-file reads and ciphertext on its way to the disk
    // (scratch), log and journal writes (aux_scratch), and the last log frame read whole
    // (frame) together with its plaintext (frame_plain): a checkpoint writes that same page to
    // the main file, which then takes the frame's ciphertext as it is.
    std::vector<std::uint8_t> scratch;
    std::vector<std::uint8_t> aux_scratch;
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> frame_plain;
    // The main file's page 1 read aside for its log generation, and page 1 on its way to be sealed
    // with the generation put in.
    std::vector<std::uint8_t> generation_page;
    std::vector<std::uint8_t> generation_sealed;
    Generations seen; // the pair of the page 1 opened last
    std::uint32_t frame_pgno = 0; // 0: frame holds no reusable page
    // While this connection checkpoints (it holds the log's checkpoint lock) frames are copied,
    // not interpreted: they are decrypted without checking their tag, and the ciphertext with its
    // tag goes to the main file as it is, where every read checks it. A frame read that way and
    // then put to any other use is checked first (settle_frame).
    bool checkpointing = false;
    bool frame_unchecked = false;
    std::uint32_t checkpoint_frames = 0; // the highest log frame the running checkpoint copied
    std::uint32_t log_backfilled = 0; // what the main file held of the log recovery reads

    KeyState() = default;
    KeyState(const KeyState&) = delete;
    KeyState& operator=(const KeyState&) = delete;
    ~KeyState()
    {
        for (auto* buffer : { &scratch, &aux_scratch, &frame, &frame_plain, &generation_page, &generation_sealed })
            if (!buffer->empty())
                OPENSSL_cleanse(buffer->data(), buffer->size());
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(salt.data(), salt.size());
    }

    bool derive_mac_key(Mac& mac, const std::uint8_t* kdf_salt)
    {
        std::array<std::uint8_t, k_salt_bytes> masked {};
        for (std::size_t i = 0; i < masked.size(); ++i)
            masked[i] = static_cast<std::uint8_t>(kdf_salt[i] ^ k_hmac_salt_mask);
        std::array<std::uint8_t, k_key_bytes> mac_key {};
        bool ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()),
                      masked.data(), static_cast<int>(masked.size()), k_fast_kdf_rounds, digest_of(suite),
                      static_cast<int>(mac_key.size()), mac_key.data())
                == 1
            && mac.set_key(mac_key.data(), mac_key.size(), suite.version == 4);
        OPENSSL_cleanse(mac_key.data(), mac_key.size());
        return ok;
    }

    bool install_key(const std::array<std::uint8_t, k_key_bytes>& raw)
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

    bool set_salt(const std::uint8_t* value)
    {
        if (salt_known && std::memcmp(salt.data(), value, salt.size()) == 0)
            return true;
        std::memcpy(salt.data(), value, salt.size());
        frame_pgno = 0;
        salt_known = derive_mac_key(page_mac, salt.data());
        return salt_known;
    }

    // Learns the salt from the file's first 16 bytes; a new file gets a random one when writing.
    bool ensure_salt(bool for_write)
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

    int body_end() const { return suite.page_size - suite.reserve; }

    // Encrypts the page body [start, body_end) of `in` into `out`, then writes IV and tag into
    // the reserved area. `bind` is what the tag covers besides ciphertext and IV.
    bool seal_page(const Mac& mac, const std::uint8_t* in, std::uint8_t* out, int start, const std::uint8_t* bind,
        std::size_t bind_size)
    {
        std::uint8_t* iv = out + body_end();
        if (!ivs.next(iv))
            return false;
        std::memset(iv + k_iv_bytes, 0, static_cast<std::size_t>(suite.reserve) - k_iv_bytes);
        int size = body_end() - start;
        return encrypt.run(iv, in + start, out + start, size)
            && mac.compute(out + start, static_cast<std::size_t>(size), iv, k_iv_bytes, bind, bind_size,
                iv + k_iv_bytes, suite.hmac_size);
    }

    // Checks the tag of `in` (unless only decrypting); then, unless only checking, decrypts the
    // body into `out` (which may be `in`) and zeroes the reserved area.
    PageCheck open_page(const Mac& mac, const std::uint8_t* in, std::uint8_t* out, int start, const std::uint8_t* bind,
        std::size_t bind_size, OpenMode mode = OpenMode::Full)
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

    // A database page in SQLCipher's format, as the main file holds it: page 1 starts with the
    // salt in the clear; the tag covers the page number and, through the key, the salt. Log
    // frames carry their pages in this same form.
    bool seal_db_page(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out)
    {
        if (pgno == 1) {
            // SQLite's page 1 has zeros where the log generation lives: the main file's pair goes in.
            Generations pair;
            if (!main_generations(pair))
                return false;
            std::uint8_t* page = generation_sealed.data();
            std::memcpy(page, in, static_cast<std::size_t>(suite.page_size));
            put_generations(page, pair);
            bool ok = seal_db_page_as_is(1, page, out);
            OPENSSL_cleanse(page, static_cast<std::size_t>(suite.page_size));
            return ok;
        }
        return seal_db_page_as_is(pgno, in, out);
    }

    static void put_generations(std::uint8_t* page, const Generations& pair)
    {
        std::memcpy(page + k_generation_at, pair.current.data(), k_generation_bytes);
        std::memcpy(page + k_generation_at + k_generation_bytes, pair.previous.data(), k_generation_bytes);
        put_le32(page + k_backfill_at, pair.backfilled);
    }

    bool seal_db_page_as_is(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out)
    {
        int start = 0;
        if (pgno == 1) {
            std::memcpy(out, salt.data(), k_salt_bytes);
            start = static_cast<int>(k_salt_bytes);
        }
        std::array<std::uint8_t, 4> bind {};
        put_le32(bind.data(), pgno);
        return seal_page(page_mac, in, out, start, bind.data(), bind.size());
    }

    // Opens a page sealed by seal_db_page (salt already learned); page 1 gets its header back.
    PageCheck open_db_page(
        std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out, OpenMode mode = OpenMode::Full)
    {
        int start = 0;
        if (pgno == 1) {
            if (CRYPTO_memcmp(in, salt.data(), k_salt_bytes) != 0)
                return PageCheck::BadTag;
            start = static_cast<int>(k_salt_bytes);
        }
        std::array<std::uint8_t, 4> bind {};
        put_le32(bind.data(), pgno);
        PageCheck check = open_page(page_mac, in, out, start, bind.data(), bind.size(), mode);
        if (check == PageCheck::Ok && pgno == 1 && mode != OpenMode::CheckOnly) {
            std::memcpy(out, k_sqlite_header, k_salt_bytes);
            std::uint8_t* stored = out + k_generation_at;
            std::memcpy(seen.current.data(), stored, k_generation_bytes);
            std::memcpy(seen.previous.data(), stored + k_generation_bytes, k_generation_bytes);
            seen.backfilled = get_le32(out + k_backfill_at);
            std::memset(stored, 0, k_reserved_header_bytes);
        }
        return check;
    }

    // The log generation the main file holds on disk; zeros for a file without a first page yet.
    bool main_generations(Generations& out)
    {
        const int ps = suite.page_size;
        sqlite3_int64 size = 0;
        if (main_lower->pMethods->xFileSize(main_lower, &size) != SQLITE_OK)
            return false;
        if (size < ps) {
            out = {};
            return true;
        }
        std::uint8_t* page = generation_page.data();
        bool ok = main_lower->pMethods->xRead(main_lower, page, ps, 0) == SQLITE_OK && set_salt(page)
            && open_db_page(1, page, page) == PageCheck::Ok;
        OPENSSL_cleanse(page, static_cast<std::size_t>(ps));
        if (!ok) {
            sqlite3_log(SQLITE_IOERR_DATA, "codec: page 1 of the main file does not authenticate");
            return false;
        }
        out = seen;
        return true;
    }

    // Gives the main file a new log generation (the current one becomes the previous) and flushes
    // it, before a log starts or a log is removed: no log written before can then pass for the
    // current one. A file without a first page has no generation yet (zeros).
    bool bump_generation(Generations& next)
    {
        const int ps = suite.page_size;
        sqlite3_int64 size = 0;
        if (main_lower->pMethods->xFileSize(main_lower, &size) != SQLITE_OK)
            return false;
        if (size < ps) {
            next = {};
            return true;
        }
        std::uint8_t* page = generation_page.data();
        bool ok = main_lower->pMethods->xRead(main_lower, page, ps, 0) == SQLITE_OK && set_salt(page)
            && open_db_page(1, page, page) == PageCheck::Ok;
        if (ok) {
            next.previous = seen.current;
            next.backfilled = 0;
            do
                ok = RAND_bytes(next.current.data(), static_cast<int>(next.current.size())) == 1;
            while (ok && (is_zero(next.current) || next.current == next.previous));
        }
        if (ok) {
            put_generations(page, next);
            ok = seal_db_page_as_is(1, page, generation_sealed.data())
                && main_lower->pMethods->xWrite(main_lower, generation_sealed.data(), ps, 0) == SQLITE_OK
                && main_lower->pMethods->xSync(main_lower, SQLITE_SYNC_NORMAL) == SQLITE_OK;
        }
        OPENSSL_cleanse(page, static_cast<std::size_t>(ps));
        frame_pgno = 0;
        if (!ok)
            sqlite3_log(SQLITE_IOERR_WRITE, "codec: the log generation could not be advanced");
        return ok;
    }

    // Once a checkpoint has copied its frames, and before it flushes the main file: page 1 records
    // the highest frame copied, so that the pages and the mark reach the disk together.
    bool record_backfill()
    {
        const std::uint32_t copied = checkpoint_frames;
        checkpoint_frames = 0;
        const int ps = suite.page_size;
        sqlite3_int64 size = 0;
        if (copied == 0 || main_lower->pMethods->xFileSize(main_lower, &size) != SQLITE_OK || size < ps)
            return copied == 0;
        std::uint8_t* page = generation_page.data();
        bool ok = main_lower->pMethods->xRead(main_lower, page, ps, 0) == SQLITE_OK && set_salt(page)
            && open_db_page(1, page, page) == PageCheck::Ok;
        if (ok && seen.backfilled < copied && !is_zero(seen.current)) {
            Generations pair = seen;
            pair.backfilled = copied;
            put_generations(page, pair);
            ok = seal_db_page_as_is(1, page, generation_sealed.data())
                && main_lower->pMethods->xWrite(main_lower, generation_sealed.data(), ps, 0) == SQLITE_OK;
        }
        OPENSSL_cleanse(page, static_cast<std::size_t>(ps));
        if (!ok)
            sqlite3_log(SQLITE_IOERR_WRITE, "codec: the checkpoint's mark could not be written");
        return ok;
    }

    // Checks the tag of a frame decrypted unchecked during a checkpoint; false when it fails.
    bool settle_frame()
    {
        if (!frame_unchecked)
            return true;
        frame_unchecked = false;
        if (frame_pgno != 0
            && open_db_page(frame_pgno, frame.data() + k_wal_frame_header, nullptr, OpenMode::CheckOnly)
                == PageCheck::Ok)
            return true;
        sqlite3_log(SQLITE_IOERR_DATA, "codec: a log frame read for a checkpoint failed authentication");
        frame_pgno = 0;
        return false;
    }

    // A keyed function of this database and a position in a log or journal, XORed over the
    // checksum words SQLite keeps there: they are functions of the plaintext. `context` is what
    // makes the position unique over time (the log's salts, or the journal record's IV).
    bool checksum_mask(char kind, sqlite3_int64 position, const std::uint8_t* context, std::size_t context_size,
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
};

enum class FileKind { MainDb, Wal, Journal, Passthrough, Memory };

struct MemoryData {
    std::vector<std::uint8_t> bytes;
};

// The object SQLite allocates for each open file (szOsFile bytes); the lower file follows it.
struct CodecFile {
    sqlite3_file base;
    FileKind kind;
    std::shared_ptr<KeyState> keys;
    std::unique_ptr<MemoryData> memory;
    sqlite3_file* lower;
    // Log: the page number of the frame header written last, for the page write after it.
    sqlite3_int64 header_at = -1;
    std::uint32_t header_pgno = 0;
    // Log: a scan is under way. Recovery (also the one a closing connection runs, without
    // shared-memory locks) reads the 32-byte log header, then whole frames one by one; any
    // other read or a write ends the scan.
    bool scanning = false;
    // Journal: the record whose page number and page went through last (SQLite reads and
    // writes a record as page number, page, checksum), and that page's IV.
    sqlite3_int64 record_at = -1;
    std::uint32_t record_pgno = 0;
    sqlite3_int64 record_page_end = -1;
    std::array<std::uint8_t, k_iv_bytes> record_iv {};
};

CodecFile* as_codec(sqlite3_file* file)
{
    return reinterpret_cast<CodecFile*>(file);
}
sqlite3_file* lower_of(sqlite3_file* file)
{
    return as_codec(file)->lower;
}
sqlite3_vfs* lower_vfs(sqlite3_vfs* vfs)
{
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

std::uint32_t get_be32(const std::uint8_t* in)
{
    return (std::uint32_t { in[0] } << 24) | (std::uint32_t { in[1] } << 16) | (std::uint32_t { in[2] } << 8)
        | std::uint32_t { in[3] };
}

int header_page_size(const std::uint8_t* page)
{
    int value = (page[16] << 8) | page[17];
    return value == 1 ? 65536 : value;
}

bool header_matches(const KeyState& keys, const std::uint8_t* page)
{
    return header_page_size(page) == keys.suite.page_size && page[20] == keys.suite.reserve;
}

// ---- main database file -------------------------------------------------------------------

// Reads and decrypts one whole page into out. Returns SQLITE_IOERR_SHORT_READ (zeros) for a
// page wholly past the end of the file.
int read_main_page(CodecFile* file, std::uint32_t pgno, std::uint8_t* out)
{
    KeyState& keys = *file->keys;
    const int ps = keys.suite.page_size;
    const sqlite3_int64 offset = static_cast<sqlite3_int64>(pgno - 1) * ps;
    int rc = file->lower->pMethods->xRead(file->lower, out, ps, offset);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        sqlite3_int64 size = 0;
        if (file->lower->pMethods->xFileSize(file->lower, &size) != SQLITE_OK)
            return SQLITE_IOERR_READ;
        if (size <= offset) {
            std::memset(out, 0, static_cast<std::size_t>(ps));
            return SQLITE_IOERR_SHORT_READ;
        }
        sqlite3_log(SQLITE_NOTADB, "codec: page %u is cut short", pgno);
        return pgno == 1 ? SQLITE_NOTADB : SQLITE_IOERR_DATA;
    }
    if (rc != SQLITE_OK)
        return rc;
    if (pgno == 1) {
        if (!keys.set_salt(out))
            return SQLITE_IOERR_READ;
    } else if (!keys.ensure_salt(false)) {
        return SQLITE_IOERR_READ;
    }
    PageCheck check = keys.open_db_page(pgno, out, out);
    if (check == PageCheck::Failed)
        return SQLITE_IOERR_READ;
    if (check == PageCheck::BadTag) {
        sqlite3_log(SQLITE_IOERR_DATA, "codec: page %u failed authentication", pgno);
        return pgno == 1 ? SQLITE_NOTADB : SQLITE_IOERR_DATA;
    }
    keys.in_use = true;
    if (pgno == 1) {
        if (!header_matches(keys, out))
            return SQLITE_NOTADB;
        keys.header_verified = true;
    }
    return SQLITE_OK;
}

int main_read(CodecFile* file, void* buffer, int amount, sqlite3_int64 offset)
{
    KeyState& keys = *file->keys;
    if (!keys.keyed) {
        // SQLite reads the 100-byte header when the connection opens, before any pragma can run:
        // it sees an empty file and learns the real header once the key is in. Every other read
        // without a key fails.
        if (offset == 0 && amount <= 100) {
            std::memset(buffer, 0, static_cast<std::size_t>(amount));
            return SQLITE_IOERR_SHORT_READ;
        }
        sqlite3_log(SQLITE_NOTADB, "codec: read without a key");
        return SQLITE_NOTADB;
    }
    const int ps = keys.suite.page_size;
    auto* out = static_cast<std::uint8_t*>(buffer);
    // The common case, one whole page: decrypt in the caller's buffer.
    if (amount == ps && offset % ps == 0)
        return read_main_page(file, static_cast<std::uint32_t>(offset / ps + 1), out);
    std::uint8_t* page = keys.scratch.data();
    bool short_read = false;
    sqlite3_int64 position = offset;
    const sqlite3_int64 end = offset + amount;
    while (position < end) {
        auto pgno = static_cast<std::uint32_t>(position / ps + 1);
        sqlite3_int64 page_start = static_cast<sqlite3_int64>(pgno - 1) * ps;
        int rc = read_main_page(file, pgno, page);
        if (rc == SQLITE_IOERR_SHORT_READ)
            short_read = true;
        else if (rc != SQLITE_OK)
            return rc;
        sqlite3_int64 take = std::min(end, page_start + ps) - position;
        std::memcpy(out + (position - offset), page + (position - page_start), static_cast<std::size_t>(take));
        position += take;
    }
    OPENSSL_cleanse(page, static_cast<std::size_t>(ps));
    return short_read ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int main_write(CodecFile* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    KeyState& keys = *file->keys;
    const int ps = keys.suite.page_size;
    if (!keys.keyed) {
        sqlite3_log(SQLITE_IOERR_WRITE, "codec: write without a key refused");
        return SQLITE_IOERR_WRITE;
    }
    if (amount != ps || offset % ps != 0) {
        sqlite3_log(SQLITE_IOERR_WRITE, "codec: write of %d bytes at %lld is not one page", amount, offset);
        return SQLITE_IOERR_WRITE;
    }
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    auto pgno = static_cast<std::uint32_t>(offset / ps + 1);
    if (pgno == 1) {
        // SQLite must use the codec's page size and reserved area, or the tag would overwrite data.
        if (!header_matches(keys, in)) {
            sqlite3_log(SQLITE_IOERR_WRITE, "codec: page size or reserved bytes do not match the cipher");
            return SQLITE_IOERR_WRITE;
        }
        keys.header_verified = true;
    } else if (!keys.header_verified) {
        int rc = read_main_page(file, 1, keys.scratch.data());
        OPENSSL_cleanse(keys.scratch.data(), keys.scratch.size());
        if (rc != SQLITE_OK || !keys.header_verified)
            return SQLITE_IOERR_WRITE;
    }
    if (!keys.ensure_salt(true))
        return SQLITE_IOERR_WRITE;
    // A checkpoint copies the page it has just read from the log: the frame is already this
    // page in the main file's form.
    const std::uint8_t* out = nullptr;
    if (keys.frame_pgno == pgno && std::memcmp(in, keys.frame_plain.data(), static_cast<std::size_t>(ps)) == 0) {
        out = keys.frame.data() + k_wal_frame_header;
    } else {
        if (!keys.settle_frame())
            return SQLITE_IOERR_DATA;
        if (!keys.seal_db_page(pgno, in, keys.scratch.data()))
            return SQLITE_IOERR_WRITE;
        out = keys.scratch.data();
    }
    keys.frame_pgno = 0;
    keys.frame_unchecked = false;
    keys.in_use = true;
    return file->lower->pMethods->xWrite(file->lower, out, ps, offset);
}

// ---- write-ahead log -------------------------------------------------------------------
//
// A log is a 32-byte header, then frames of a 24-byte header (page number, database size after
// a commit, the log's two salts, two checksum words) and one page. The page is sealed exactly as
// the main file holds it; the checksum words, which SQLite computes over the plaintext, are
// stored XORed with a keyed mask of the database, the frame's offset and the log's salts.

bool reserve_is_zero(const KeyState& keys, const std::uint8_t* page)
{
    const std::uint8_t* r = page + keys.body_end();
    return std::all_of(r, r + keys.suite.reserve, [](std::uint8_t b) { return b == 0; });
}

sqlite3_int64 frame_size(const KeyState& keys)
{
    return keys.suite.page_size + k_wal_frame_header;
}

// The number of the frame starting at `frame`, from 1.
std::uint32_t frame_number(const KeyState& keys, sqlite3_int64 frame)
{
    return static_cast<std::uint32_t>((frame - k_wal_header) / frame_size(keys) + 1);
}

// Start of the frame holding byte `position` (-1 inside the log header).
sqlite3_int64 frame_start(const KeyState& keys, sqlite3_int64 position)
{
    if (position < k_wal_header)
        return -1;
    return k_wal_header + (position - k_wal_header) / frame_size(keys) * frame_size(keys);
}

// XORs the mask over the part of the frame's checksum words (header bytes 16-23) that lies in
// [lo, hi) of `bytes`, which holds the file from `base` on. `salts` are header bytes 8-15.
bool apply_frame_mask(const KeyState& keys, sqlite3_int64 frame, const std::uint8_t* salts, std::uint8_t* bytes,
    sqlite3_int64 base, sqlite3_int64 lo, sqlite3_int64 hi)
{
    const sqlite3_int64 words = frame + 16;
    lo = std::max(lo, words);
    hi = std::min(hi, words + 8);
    if (lo >= hi)
        return true;
    std::array<std::uint8_t, 8> mask {};
    if (!keys.checksum_mask('w', frame, salts, 8, mask.data(), mask.size()))
        return false;
    for (sqlite3_int64 p = lo; p < hi; ++p)
        bytes[p - base] ^= mask[static_cast<std::size_t>(p - words)];
    return true;
}

// Reads `size` bytes of the lower file at `at` into out; false unless all of them are there.
bool read_exact(sqlite3_file* lower, std::uint8_t* out, int size, sqlite3_int64 at)
{
    return lower->pMethods->xRead(lower, out, size, at) == SQLITE_OK;
}

// XORs a keyed function of the generation and the header's first 24 bytes (magic, version, page
// size, checkpoint sequence, salts) over its two checksum words; nothing for generation zero (a
// file from before generations, or one without a first page yet). Applying it twice undoes it.
bool mask_log_header(const KeyState& keys, const Generation& generation, std::uint8_t* header)
{
    if (is_zero(generation))
        return true;
    std::array<std::uint8_t, k_generation_bytes + 24> context {};
    std::memcpy(context.data(), generation.data(), k_generation_bytes);
    std::memcpy(context.data() + k_generation_bytes, header, 24);
    std::array<std::uint8_t, 8> mask {};
    if (!keys.checksum_mask('h', 0, context.data(), context.size(), mask.data(), mask.size()))
        return false;
    for (std::size_t i = 0; i < mask.size(); ++i)
        header[24 + i] ^= mask[i];
    return true;
}

int wal_write(CodecFile* file, const std::uint8_t* in, int amount, sqlite3_int64 offset)
{
    KeyState& keys = *file->keys;
    file->scanning = false;
    if (!keys.ensure_salt(true))
        return SQLITE_IOERR_WRITE;
    const int ps = keys.suite.page_size;
    const sqlite3_int64 end = offset + amount;
    if (keys.aux_scratch.size() < static_cast<std::size_t>(amount))
        keys.aux_scratch.resize(static_cast<std::size_t>(amount));
    std::uint8_t* out = keys.aux_scratch.data();
    sqlite3_int64 position = offset;
    while (position < end) {
        sqlite3_int64 frame = frame_start(keys, position);
        if (frame < 0) {
            // The log header, written whole when a log starts: the main file moves to a new
            // generation first, and the header's checksum words are masked under it.
            if (position != 0 || end < k_wal_header) {
                sqlite3_log(SQLITE_IOERR_WRITE, "codec: partial log header write at %lld", position);
                return SQLITE_IOERR_WRITE;
            }
            std::memcpy(out, in, k_wal_header);
            Generations next;
            if (!keys.bump_generation(next) || !mask_log_header(keys, next.current, out))
                return SQLITE_IOERR_WRITE;
            position = k_wal_header;
            continue;
        }
        const sqlite3_int64 page = frame + k_wal_frame_header;
        if (position < page) {
            sqlite3_int64 hi = std::min(end, page);
            std::memcpy(out + (position - offset), in + (position - offset), static_cast<std::size_t>(hi - position));
            std::array<std::uint8_t, k_wal_frame_header> header {};
            if (position == frame && hi == page) {
                std::memcpy(header.data(), in + (frame - offset), header.size());
            } else if (!read_exact(file->lower, header.data(), static_cast<int>(header.size()), frame)) {
                sqlite3_log(SQLITE_IOERR_WRITE, "codec: partial log frame header write at %lld", position);
                return SQLITE_IOERR_WRITE;
            }
            if (position <= frame + 8 && hi >= frame + 16)
                std::memcpy(header.data() + 8, in + (frame + 8 - offset), 8);
            if (!apply_frame_mask(keys, frame, header.data() + 8, out, offset, position, hi))
                return SQLITE_IOERR_WRITE;
            if (position == frame && hi >= frame + 4) {
                file->header_at = frame;
                file->header_pgno = get_be32(in + (frame - offset));
            }
            position = hi;
            continue;
        }
        if (position != page || end < page + ps) {
            sqlite3_log(SQLITE_IOERR_WRITE, "codec: partial page write to the log at %lld", position);
            return SQLITE_IOERR_WRITE;
        }
        const std::uint8_t* plain = in + (page - offset);
        // Log checksums cover the whole page, reserved area included; reading gives zeros back there.
        if (!reserve_is_zero(keys, plain)) {
            sqlite3_log(SQLITE_IOERR_WRITE, "codec: reserved area of a page is not empty");
            return SQLITE_IOERR_WRITE;
        }
        std::uint32_t pgno = 0;
        if (file->header_at == frame) {
            pgno = file->header_pgno;
        } else {
            // A page written again in place within its transaction: its header is on disk.
            std::array<std::uint8_t, 4> bytes {};
            if (!read_exact(file->lower, bytes.data(), 4, frame))
                return SQLITE_IOERR_WRITE;
            pgno = get_be32(bytes.data());
        }
        if (pgno == 0 || !keys.seal_db_page(pgno, plain, out + (page - offset)))
            return SQLITE_IOERR_WRITE;
        position = page + ps;
    }
    keys.frame_pgno = 0;
    keys.in_use = true;
    return file->lower->pMethods->xWrite(file->lower, out, amount, offset);
}

// SQLite's running log checksum over `size` bytes (a multiple of 8): pairs of 32-bit words in the
// machine's byte order when `native`, otherwise swapped.
void log_checksum(const std::uint8_t* data, std::size_t size, bool native, std::array<std::uint32_t, 2>& sum)
{
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint32_t words[2];
        std::memcpy(words, data + i, sizeof words);
        if (!native)
            for (auto& word : words)
                word = __builtin_bswap32(word);
        sum[0] += words[0] + sum[1];
        sum[1] += words[1] + sum[0];
    }
}

// Whether recovery takes the frame at `frame`, given its header (checksum words unmasked) and its
// plaintext page: its salts are the log header's and its checksum continues the one stored
// before it (the log header's own for the first frame).
bool frame_continues_log(CodecFile* file, sqlite3_int64 frame, const std::uint8_t* header, const std::uint8_t* page,
    const std::uint8_t* log_header)
{
    KeyState& keys = *file->keys;
    if (get_be32(header) == 0 || std::memcmp(header + 8, log_header + 16, 8) != 0)
        return false;
    std::array<std::uint32_t, 2> sum {};
    if (frame == k_wal_header) {
        sum = { get_be32(log_header + 24), get_be32(log_header + 28) };
    } else {
        std::array<std::uint8_t, k_wal_frame_header> before {};
        const sqlite3_int64 previous = frame - frame_size(keys);
        if (!read_exact(file->lower, before.data(), k_wal_frame_header, previous)
            || !apply_frame_mask(
                keys, previous, before.data() + 8, before.data(), previous, previous, previous + k_wal_frame_header))
            return false;
        sum = { get_be32(before.data() + 16), get_be32(before.data() + 20) };
    }
    // The low bit of the log's magic number says whether the words are big-endian.
    const bool big_endian_words = (get_be32(log_header) & 1) != 0;
    const bool native = big_endian_words == (std::endian::native == std::endian::big);
    log_checksum(header, 8, native, sum);
    log_checksum(page, static_cast<std::size_t>(keys.suite.page_size), native, sum);
    return sum[0] == get_be32(header + 16) && sum[1] == get_be32(header + 20);
}

// The log header as recovery saw it: read from the file and unmasked under the current generation.
bool read_current_log_header(CodecFile* file, std::uint8_t* header)
{
    Generations pair;
    return read_exact(file->lower, header, k_wal_header, 0) && file->keys->main_generations(pair)
        && mask_log_header(*file->keys, pair.current, header);
}

// SQLite's own test of a log header: its magic and its checksum over the first 24 bytes.
bool log_header_valid(const std::uint8_t* header)
{
    const std::uint32_t magic = get_be32(header);
    if (magic != 0x377f0682 && magic != 0x377f0683)
        return false;
    const bool native = ((magic & 1) != 0) == (std::endian::native == std::endian::big);
    std::array<std::uint32_t, 2> sum {};
    log_checksum(header, 24, native, sum);
    return sum[0] == get_be32(header + 24) && sum[1] == get_be32(header + 28);
}

// Recovery's read of the log header. A header masked under the main file's current generation is
// the current log: recovery gets it unmasked. One of the previous generation is a log whose every
// commit the main file already holds (the file moved on only after a full checkpoint): recovery
// gets it with its checksum broken, so SQLite ignores the log and starts a new one. Any other
// header, in a log that holds a frame, is damage or a log of another state of the file (an older
// or newer copy): the read fails, and the open with it, and nothing is written.
int check_log_header(CodecFile* file, std::uint8_t* header)
{
    KeyState& keys = *file->keys;
    Generations pair;
    if (!keys.main_generations(pair))
        return SQLITE_IOERR_DATA;
    std::array<std::uint8_t, k_wal_header> copy {};
    for (const Generation* generation : { &pair.current, &pair.previous }) {
        std::memcpy(copy.data(), header, copy.size());
        if (!mask_log_header(keys, *generation, copy.data()))
            return SQLITE_IOERR_READ;
        if (!log_header_valid(copy.data()))
            continue;
        keys.log_backfilled = 0;
        if (generation == &pair.current) {
            // The main file holds frames of this log up to its mark: a log that ends before it is
            // an earlier copy of this one, and played over the file it would undo later pages.
            sqlite3_int64 size = 0;
            if (file->lower->pMethods->xFileSize(file->lower, &size) != SQLITE_OK)
                return SQLITE_IOERR_READ;
            if (size < k_wal_header + static_cast<sqlite3_int64>(pair.backfilled) * frame_size(keys)) {
                sqlite3_log(SQLITE_IOERR_DATA, "codec: the log ends before the frames the main file holds");
                return SQLITE_IOERR_DATA;
            }
            keys.log_backfilled = pair.backfilled;
            std::memcpy(header, copy.data(), copy.size());
        } else {
            sqlite3_log(SQLITE_NOTICE, "codec: the log is of the previous generation; it is set aside");
            for (int i = 24; i < k_wal_header; ++i)
                header[i] = static_cast<std::uint8_t>(copy[static_cast<std::size_t>(i)] ^ 0xff);
        }
        return SQLITE_OK;
    }
    // A log whose first frame does not pass its tag under this file's key is another database's
    // (or holds nothing but a torn first frame): SQLite ignores it, as it ignores any log whose
    // header checksum fails. Frames of this file behind a header that fails are never ignored.
    sqlite3_int64 size = 0;
    if (file->lower->pMethods->xFileSize(file->lower, &size) != SQLITE_OK)
        return SQLITE_IOERR_READ;
    if (size < k_wal_header + frame_size(keys))
        return SQLITE_OK;
    std::vector<std::uint8_t> first(static_cast<std::size_t>(frame_size(keys)));
    if (!read_exact(file->lower, first.data(), static_cast<int>(first.size()), k_wal_header))
        return SQLITE_IOERR_READ;
    const std::uint32_t pgno = get_be32(first.data());
    if (pgno == 0
        || keys.open_db_page(pgno, first.data() + k_wal_frame_header, nullptr, OpenMode::CheckOnly) != PageCheck::Ok)
        return SQLITE_OK;
    sqlite3_log(SQLITE_IOERR_DATA, "codec: the log header does not belong to this state of the file");
    return SQLITE_IOERR_DATA;
}

// Decides what a frame that recovery will not take (it fails its tag, or its header is changed)
// means. Recovery reads the log frame by frame and stops at the first invalid one. An invalid
// frame followed by a valid commit frame of the current log (its salts are the log header's, frames
// left from an earlier log carry other salts; it passes its tag and continues the checksum stored
// before it) is damage in the middle of the log; with nothing valid after it, it is a torn tail,
// and the log ends there as SQLite's own rule would have it.
bool valid_frame_follows(CodecFile* file, sqlite3_int64 frame)
{
    KeyState& keys = *file->keys;
    std::array<std::uint8_t, k_wal_header> header {};
    if (!read_exact(file->lower, header.data(), k_wal_header, 0))
        return false;
    sqlite3_int64 size = 0;
    if (file->lower->pMethods->xFileSize(file->lower, &size) != SQLITE_OK)
        return false;
    std::uint8_t* next = keys.frame.data();
    if (!keys.settle_frame())
        return true;
    keys.frame_pgno = 0;
    for (sqlite3_int64 at = frame + frame_size(keys); at + frame_size(keys) <= size; at += frame_size(keys)) {
        if (!read_exact(file->lower, next, static_cast<int>(frame_size(keys)), at))
            return false;
        std::uint32_t pgno = get_be32(next);
        if (pgno == 0 || std::memcmp(next + 8, header.data() + 16, 8) != 0)
            continue;
        if (!apply_frame_mask(keys, at, next + 8, next, at, at, at + k_wal_frame_header))
            return false;
        // Only a commit frame proves that a committed transaction lies beyond the invalid frame:
        // the uncommitted last transaction may hold frames SQLite rewrote in place before a kill.
        // Its checksum is not asked for: a frame taken out of the log or put into it moves every
        // later frame, whose checksum words then no longer fit their place, while the page inside
        // still passes its tag.
        if (get_be32(next + 4) != 0
            && keys.open_db_page(pgno, next + k_wal_frame_header, next + k_wal_frame_header) == PageCheck::Ok) {
            OPENSSL_cleanse(next, static_cast<std::size_t>(frame_size(keys)));
            return true;
        }
    }
    OPENSSL_cleanse(next, static_cast<std::size_t>(frame_size(keys)));
    return false;
}

int wal_read(CodecFile* file, std::uint8_t* out, int amount, sqlite3_int64 offset)
{
    KeyState& keys = *file->keys;
    const int ps = keys.suite.page_size;
    const sqlite3_int64 fs = frame_size(keys);
    // Without the database's salt no frame can be checked: the log reads as empty.
    const bool have_salt = keys.ensure_salt(false);
    sqlite3_int64 frame = frame_start(keys, offset);

    // The common case, one page as SQLite reads it for a query or a checkpoint: read the frame
    // whole (the tag needs the page number in its header) and decrypt into the caller's buffer.
    if (frame >= 0 && offset == frame + k_wal_frame_header && amount == ps) {
        file->scanning = false;
        if (!keys.settle_frame())
            return SQLITE_IOERR_DATA;
        keys.frame_pgno = 0;
        std::uint8_t* raw = keys.frame.data();
        if (!have_salt)
            return SQLITE_IOERR_DATA;
        int rc = file->lower->pMethods->xRead(file->lower, raw, static_cast<int>(fs), frame);
        if (rc != SQLITE_OK) {
            if (rc == SQLITE_IOERR_SHORT_READ)
                sqlite3_log(SQLITE_IOERR_DATA, "codec: log frame at %lld is cut short", frame);
            return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_DATA : rc;
        }
        std::uint32_t pgno = get_be32(raw);
        const OpenMode mode = keys.checkpointing ? OpenMode::DecryptOnly : OpenMode::Full;
        PageCheck check = pgno == 0 ? PageCheck::BadTag : keys.open_db_page(pgno, raw + k_wal_frame_header, out, mode);
        if (check != PageCheck::Ok) {
            sqlite3_log(SQLITE_IOERR_DATA, "codec: log frame at %lld failed authentication", frame);
            return check == PageCheck::BadTag ? SQLITE_IOERR_DATA : SQLITE_IOERR_READ;
        }
        if (pgno == 1 && mode == OpenMode::Full)
            keys.header_verified = keys.header_verified || header_matches(keys, out);
        std::memcpy(keys.frame_plain.data(), out, static_cast<std::size_t>(ps));
        keys.frame_pgno = pgno;
        keys.frame_unchecked = mode == OpenMode::DecryptOnly;
        if (keys.checkpointing)
            keys.checkpoint_frames = std::max(keys.checkpoint_frames, frame_number(keys, frame));
        keys.in_use = true;
        return SQLITE_OK;
    }

    // Whole frames read after the log header are a recovery scan.
    const bool whole_frame = frame == offset && amount == fs;
    if (offset == 0 && amount == k_wal_header)
        file->scanning = true;
    else if (!whole_frame)
        file->scanning = false;
    const bool scanning = file->scanning && whole_frame;
    int rc = file->lower->pMethods->xRead(file->lower, out, amount, offset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
        return rc;
    if (offset == 0 && amount >= k_wal_header && rc == SQLITE_OK && have_salt)
        if (int checked = check_log_header(file, out); checked != SQLITE_OK)
            return checked;
    const sqlite3_int64 end = offset + amount;
    sqlite3_int64 size = end;
    if (rc == SQLITE_IOERR_SHORT_READ && file->lower->pMethods->xFileSize(file->lower, &size) != SQLITE_OK)
        return SQLITE_IOERR_READ;
    for (frame = frame < 0 ? k_wal_header : frame; frame < end && frame < size; frame += fs) {
        const sqlite3_int64 page = frame + k_wal_frame_header;
        if (frame + k_wal_frame_header > size) {
            // A header cut short at the end of the file: SQLite sees zeros.
            std::memset(out + (std::max(offset, frame) - offset), 0,
                static_cast<std::size_t>(std::min(end, frame + fs) - std::max(offset, frame)));
            continue;
        }
        const bool header_here = offset <= frame && end >= page;
        std::array<std::uint8_t, k_wal_frame_header> header {};
        if (header_here)
            std::memcpy(header.data(), out + (frame - offset), header.size());
        else if (!read_exact(file->lower, header.data(), k_wal_frame_header, frame))
            return SQLITE_IOERR_READ;
        if (!have_salt) {
            // Nothing of this log can be checked: it reads as zeros and so ends before its first frame.
            std::memset(out + (std::max(offset, frame) - offset), 0,
                static_cast<std::size_t>(std::min(end, frame + fs) - std::max(offset, frame)));
            continue;
        }
        if (!apply_frame_mask(keys, frame, header.data() + 8, out, offset, offset, std::min(end, size)))
            return SQLITE_IOERR_READ;
        if (end <= page)
            continue;
        const sqlite3_int64 lo = std::max(offset, page);
        const sqlite3_int64 hi = std::min(end, page + ps);
        if (page + ps > size) {
            // Past the end of the file: nothing to decrypt; SQLite sees zeros.
            std::memset(out + (lo - offset), 0, static_cast<std::size_t>(hi - lo));
            continue;
        }
        const std::uint32_t pgno = get_be32(header.data());
        if (lo == page && hi == page + ps) {
            PageCheck check
                = pgno == 0 ? PageCheck::BadTag : keys.open_db_page(pgno, out + (lo - offset), out + (lo - offset));
            if (check == PageCheck::Failed)
                return SQLITE_IOERR_READ;
            // A frame the main file already holds cannot be a torn tail.
            const bool held = frame_number(keys, frame) <= keys.log_backfilled;
            if (check == PageCheck::BadTag) {
                if (!scanning || held || valid_frame_follows(file, frame)) {
                    sqlite3_log(SQLITE_IOERR_DATA, "codec: log frame at %lld failed authentication", frame);
                    return SQLITE_IOERR_DATA;
                }
                sqlite3_log(SQLITE_NOTICE, "codec: the log ends at %lld with a frame cut short", frame);
                std::memset(out + (frame - offset), 0, static_cast<std::size_t>(fs));
            } else if (scanning) {
                // A frame whose header was changed passes its tag, but recovery stops at it.
                std::array<std::uint8_t, k_wal_header> log_header {};
                if (!read_current_log_header(file, log_header.data()))
                    return SQLITE_IOERR_READ;
                const std::uint8_t* frame_header = out + (frame - offset);
                // A commit frame of this log that passes its tag but not the checksum chain has
                // been moved (a frame before it taken out or put in), just like one found later.
                const bool moved_commit = get_be32(frame_header + 4) != 0
                    && std::memcmp(frame_header + 8, log_header.data() + 16, 8) == 0;
                if (!frame_continues_log(file, frame, frame_header, out + (lo - offset), log_header.data())
                    && (moved_commit || held || valid_frame_follows(file, frame))) {
                    sqlite3_log(SQLITE_IOERR_DATA, "codec: log frame header at %lld is damaged", frame);
                    return SQLITE_IOERR_DATA;
                }
            }
            continue;
        }
        // Part of a page: open the whole frame aside and copy the part asked for.
        std::uint8_t* raw = keys.frame.data();
        if (!keys.settle_frame())
            return SQLITE_IOERR_DATA;
        keys.frame_pgno = 0;
        if (!read_exact(file->lower, raw, static_cast<int>(fs), frame))
            return SQLITE_IOERR_READ;
        if (pgno == 0 || keys.open_db_page(pgno, raw + k_wal_frame_header, raw + k_wal_frame_header) != PageCheck::Ok) {
            sqlite3_log(SQLITE_IOERR_DATA, "codec: log frame at %lld failed authentication", frame);
            return SQLITE_IOERR_DATA;
        }
        std::memcpy(out + (lo - offset), raw + k_wal_frame_header + (lo - page), static_cast<std::size_t>(hi - lo));
        OPENSSL_cleanse(raw, static_cast<std::size_t>(fs));
    }
    keys.in_use = true;
    return rc;
}

// ---- rollback journal ---------------------------------------------------------------------
//
// A journal record is a 4-byte page number, the page, and a 4-byte checksum (a sum of sampled
// plaintext bytes): records start on 8-byte boundaries after sector-aligned headers, so page
// content starts 4 past a multiple of 8. The page is sealed under the database's page key with
// the page number and the record's offset in its tag; the checksum is stored XORed with a keyed
// mask of the database, its offset and the page's IV.

bool is_journal_page(const KeyState& keys, sqlite3_int64 offset, int amount)
{
    return amount == keys.suite.page_size && offset % 8 == 4;
}

std::array<std::uint8_t, 13> journal_binding(std::uint32_t pgno, sqlite3_int64 page_offset)
{
    std::array<std::uint8_t, 13> out {};
    put_le32(out.data(), pgno);
    auto value = static_cast<std::uint64_t>(page_offset);
    for (std::size_t i = 0; i < 8; ++i)
        out[4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    out[12] = 'j';
    return out;
}

// The page number of the record whose page starts at `page_offset`.
bool journal_pgno(CodecFile* file, sqlite3_int64 page_offset, std::uint32_t& pgno)
{
    if (file->record_at == page_offset - 4) {
        pgno = file->record_pgno;
        return true;
    }
    std::array<std::uint8_t, 4> bytes {};
    if (!read_exact(file->lower, bytes.data(), 4, page_offset - 4))
        return false;
    pgno = get_be32(bytes.data());
    return true;
}

bool mask_journal_checksum(CodecFile* file, std::uint8_t* word, sqlite3_int64 offset)
{
    std::array<std::uint8_t, 4> mask {};
    if (!file->keys->checksum_mask('j', offset, file->record_iv.data(), k_iv_bytes, mask.data(), mask.size()))
        return false;
    for (std::size_t i = 0; i < 4; ++i)
        word[i] ^= mask[i];
    return true;
}

constexpr std::uint8_t k_journal_magic[8] = { 0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7 };
// A journal header: magic, record count, checksum nonce, database size, sector size, page size
// (28 bytes), then zeros to the end of its sector; the tag of the generation lies in that padding.
constexpr int k_journal_header_fields = 28;
constexpr std::size_t k_journal_tag_bytes = 8;

// A header starts a sector. SQLite writes it with zeros in place of the magic (and the magic with
// the record count later, once the records are on disk) unless it does not sync the journal.
bool is_journal_header(const std::uint8_t* bytes, int amount, sqlite3_int64 offset, bool written)
{
    if (offset % 512 != 0 || amount < k_journal_header_fields + static_cast<int>(k_journal_tag_bytes))
        return false;
    if (std::memcmp(bytes, k_journal_magic, sizeof k_journal_magic) == 0)
        return true;
    return written && std::all_of(bytes, bytes + sizeof k_journal_magic, [](std::uint8_t b) { return b == 0; });
}

// The tag binding a journal header to the main file's generation: a keyed function of the
// generation, the header's place and its fields after the record count (which SQLite rewrites);
// zeros for generation zero.
bool journal_header_tag(const KeyState& keys, const Generation& generation, const std::uint8_t* header,
    sqlite3_int64 offset, std::uint8_t* tag)
{
    if (is_zero(generation)) {
        std::memset(tag, 0, k_journal_tag_bytes);
        return true;
    }
    std::array<std::uint8_t, k_generation_bytes + 16> context {};
    std::memcpy(context.data(), generation.data(), k_generation_bytes);
    std::memcpy(context.data() + k_generation_bytes, header + 12, 16);
    return keys.checksum_mask('J', offset, context.data(), context.size(), tag, k_journal_tag_bytes);
}

// The read of a journal header's magic when SQLite plays a journal back. A header tagged under the
// current generation is the journal of the transaction the main file is in. One of the previous
// generation belongs to a transaction the main file already holds whole (the generation moves on
// only once a transaction is on disk): its magic reads as zeros, so nothing is played back. Any
// other header is damage or the journal of another state of the file: the read fails and nothing
// is written.
int check_journal_header(CodecFile* file, std::uint8_t* magic_out, sqlite3_int64 offset)
{
    KeyState& keys = *file->keys;
    std::array<std::uint8_t, k_journal_header_fields + k_journal_tag_bytes> header {};
    if (!read_exact(file->lower, header.data(), static_cast<int>(header.size()), offset))
        return SQLITE_OK; // a header cut short: SQLite's own reads find that out
    Generations pair;
    if (!keys.main_generations(pair))
        return SQLITE_IOERR_DATA;
    for (const Generation* generation : { &pair.current, &pair.previous }) {
        std::array<std::uint8_t, k_journal_tag_bytes> tag {};
        if (!journal_header_tag(keys, *generation, header.data(), offset, tag.data()))
            return SQLITE_IOERR_READ;
        if (CRYPTO_memcmp(tag.data(), header.data() + k_journal_header_fields, tag.size()) != 0)
            continue;
        if (generation != &pair.current) {
            sqlite3_log(SQLITE_NOTICE, "codec: the journal is of the previous generation; it is set aside");
            std::memset(magic_out, 0, sizeof k_journal_magic);
        }
        return SQLITE_OK;
    }
    sqlite3_log(SQLITE_IOERR_DATA, "codec: the journal header does not belong to this file");
    return SQLITE_IOERR_DATA;
}

int journal_write(CodecFile* file, const std::uint8_t* in, int amount, sqlite3_int64 offset)
{
    KeyState& keys = *file->keys;
    if (is_journal_header(in, amount, offset, true)) {
        if (!keys.ensure_salt(true))
            return SQLITE_IOERR_WRITE;
        Generations pair;
        if (keys.aux_scratch.size() < static_cast<std::size_t>(amount))
            keys.aux_scratch.resize(static_cast<std::size_t>(amount));
        std::uint8_t* out = keys.aux_scratch.data();
        std::memcpy(out, in, static_cast<std::size_t>(amount));
        if (!keys.main_generations(pair)
            || !journal_header_tag(keys, pair.current, out, offset, out + k_journal_header_fields))
            return SQLITE_IOERR_WRITE;
        return file->lower->pMethods->xWrite(file->lower, out, amount, offset);
    }
    if (amount == 4 && offset == file->record_page_end) {
        std::array<std::uint8_t, 4> word {};
        std::memcpy(word.data(), in, 4);
        if (!mask_journal_checksum(file, word.data(), offset))
            return SQLITE_IOERR_WRITE;
        file->record_page_end = -1;
        return file->lower->pMethods->xWrite(file->lower, word.data(), 4, offset);
    }
    if (amount == 4 && offset % 8 == 0) {
        file->record_at = offset;
        file->record_pgno = get_be32(in);
    }
    if (!is_journal_page(keys, offset, amount))
        return file->lower->pMethods->xWrite(file->lower, in, amount, offset);
    std::uint32_t pgno = 0;
    if (!keys.ensure_salt(true) || !journal_pgno(file, offset, pgno))
        return SQLITE_IOERR_WRITE;
    if (keys.aux_scratch.size() < static_cast<std::size_t>(amount))
        keys.aux_scratch.resize(static_cast<std::size_t>(amount));
    std::uint8_t* out = keys.aux_scratch.data();
    auto bind = journal_binding(pgno, offset);
    if (!keys.seal_page(keys.page_mac, in, out, 0, bind.data(), bind.size()))
        return SQLITE_IOERR_WRITE;
    std::memcpy(file->record_iv.data(), out + keys.body_end(), k_iv_bytes);
    file->record_page_end = offset + amount;
    keys.in_use = true;
    return file->lower->pMethods->xWrite(file->lower, out, amount, offset);
}

int journal_read(CodecFile* file, std::uint8_t* out, int amount, sqlite3_int64 offset)
{
    KeyState& keys = *file->keys;
    int rc = file->lower->pMethods->xRead(file->lower, out, amount, offset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
        return rc;
    if (amount == 4 && offset == file->record_page_end) {
        file->record_page_end = -1;
        if (rc == SQLITE_OK && !mask_journal_checksum(file, out, offset))
            return SQLITE_IOERR_READ;
        return rc;
    }
    if (amount == 8 && rc == SQLITE_OK && is_journal_header(out, k_journal_header_fields + 8, offset, false)
        && keys.ensure_salt(false))
        return check_journal_header(file, out, offset);
    if (amount == 4 && offset % 8 == 0 && rc == SQLITE_OK) {
        file->record_at = offset;
        file->record_pgno = get_be32(out);
    }
    if (!is_journal_page(keys, offset, amount))
        return rc;
    if (rc == SQLITE_IOERR_SHORT_READ) {
        // A record cut short: SQLite stops playing the journal back at it.
        std::memset(out, 0, static_cast<std::size_t>(amount));
        return rc;
    }
    std::uint32_t pgno = 0;
    if (!keys.ensure_salt(false) || !journal_pgno(file, offset, pgno))
        return SQLITE_IOERR_READ;
    std::memcpy(file->record_iv.data(), out + keys.body_end(), k_iv_bytes);
    auto bind = journal_binding(pgno, offset);
    PageCheck check = keys.open_page(keys.page_mac, out, out, 0, bind.data(), bind.size());
    if (check != PageCheck::Ok) {
        sqlite3_log(SQLITE_IOERR_DATA, "codec: journal page at %lld failed authentication", offset);
        return check == PageCheck::BadTag ? SQLITE_IOERR_DATA : SQLITE_IOERR_READ;
    }
    file->record_page_end = offset + amount;
    keys.in_use = true;
    return SQLITE_OK;
}

int aux_write(CodecFile* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    if (!file->keys->keyed)
        return SQLITE_IOERR_WRITE;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    return file->kind == FileKind::Wal ? wal_write(file, in, amount, offset) : journal_write(file, in, amount, offset);
}

int aux_read(CodecFile* file, void* buffer, int amount, sqlite3_int64 offset)
{
    if (!file->keys->keyed)
        return SQLITE_IOERR_READ;
    auto* out = static_cast<std::uint8_t*>(buffer);
    return file->kind == FileKind::Wal ? wal_read(file, out, amount, offset) : journal_read(file, out, amount, offset);
}

// ---- pragmas ------------------------------------------------------------------------------

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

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
        int high = hex_value(text[2 + 2 * i]);
        int low = hex_value(text[3 + 2 * i]);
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

// ---- open main files by name ----------------------------------------------------------------
//
// Removing a log or journal (or cutting it to nothing) ends its generation. SQLite names only the
// file when it deletes one, so the main files open in this process are kept by name.

std::mutex& open_mains_mutex()
{
    static std::mutex mutex;
    return mutex;
}
std::multimap<std::string, std::weak_ptr<KeyState>>& open_mains()
{
    static std::multimap<std::string, std::weak_ptr<KeyState>> mains;
    return mains;
}

void remember_main(const std::string& name, const std::shared_ptr<KeyState>& keys)
{
    std::lock_guard lock(open_mains_mutex());
    open_mains().emplace(name, keys);
}

void forget_main(const KeyState* keys)
{
    std::lock_guard lock(open_mains_mutex());
    auto& mains = open_mains();
    for (auto it = mains.begin(); it != mains.end();) {
        auto held = it->second.lock();
        if (!held || held.get() == keys)
            it = mains.erase(it);
        else
            ++it;
    }
}

std::shared_ptr<KeyState> main_of(std::string_view name)
{
    std::lock_guard lock(open_mains_mutex());
    auto [first, last] = open_mains().equal_range(std::string(name));
    for (auto it = first; it != last; ++it)
        if (auto held = it->second.lock(); held && held->keyed)
            return held;
    return nullptr;
}

// Before a log or journal of `size` bytes goes: the main file moves to a new generation, so a copy
// of it put back later is never played over the main file.
bool end_generation(KeyState& keys, FileKind kind, sqlite3_int64 size)
{
    const sqlite3_int64 least = kind == FileKind::Wal ? k_wal_header : 1;
    if (size < least)
        return true;
    Generations next;
    return keys.bump_generation(next);
}

// ---- io methods -----------------------------------------------------------------------------

int x_close(sqlite3_file* f)
{
    CodecFile* file = as_codec(f);
    if (file->kind == FileKind::MainDb && file->keys)
        forget_main(file->keys.get());
    int rc = SQLITE_OK;
    if (file->lower != nullptr && file->lower->pMethods != nullptr)
        rc = file->lower->pMethods->xClose(file->lower);
    file->~CodecFile();
    return rc;
}

int x_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset)
{
    CodecFile* file = as_codec(f);
    switch (file->kind) {
    case FileKind::MainDb:
        return main_read(file, buffer, amount, offset);
    case FileKind::Wal:
    case FileKind::Journal:
        return aux_read(file, buffer, amount, offset);
    default:
        return file->lower->pMethods->xRead(file->lower, buffer, amount, offset);
    }
}

int x_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset)
{
    CodecFile* file = as_codec(f);
    switch (file->kind) {
    case FileKind::MainDb:
        return main_write(file, buffer, amount, offset);
    case FileKind::Wal:
    case FileKind::Journal:
        return aux_write(file, buffer, amount, offset);
    default:
        return file->lower->pMethods->xWrite(file->lower, buffer, amount, offset);
    }
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size)
{
    CodecFile* file = as_codec(f);
    if (size == 0 && (file->kind == FileKind::Wal || file->kind == FileKind::Journal) && file->keys
        && file->keys->keyed) {
        sqlite3_int64 current = 0;
        if (file->lower->pMethods->xFileSize(file->lower, &current) != SQLITE_OK
            || !end_generation(*file->keys, file->kind, current))
            return SQLITE_IOERR_TRUNCATE;
    }
    return lower_of(f)->pMethods->xTruncate(lower_of(f), size);
}
int x_sync(sqlite3_file* f, int flags)
{
    return lower_of(f)->pMethods->xSync(lower_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size)
{
    return lower_of(f)->pMethods->xFileSize(lower_of(f), size);
}
int x_lock(sqlite3_file* f, int level)
{
    return lower_of(f)->pMethods->xLock(lower_of(f), level);
}
int x_unlock(sqlite3_file* f, int level)
{
    return lower_of(f)->pMethods->xUnlock(lower_of(f), level);
}
int x_check_reserved(sqlite3_file* f, int* out)
{
    return lower_of(f)->pMethods->xCheckReservedLock(lower_of(f), out);
}

int x_file_control(sqlite3_file* f, int op, void* arg)
{
    CodecFile* file = as_codec(f);
    if (file->kind == FileKind::MainDb) {
        if (op == SQLITE_FCNTL_PRAGMA) {
            int rc = main_pragma(file, static_cast<char**>(arg));
            if (rc != SQLITE_NOTFOUND)
                return rc;
        } else if (op == SQLITE_FCNTL_CKPT_DONE) {
            // A hint: SQLite goes on whatever it answers; a mark not written only leaves the
            // check of a copied-back log as it was before this checkpoint.
            (void)file->keys->record_backfill();
        } else if (op == k_fcntl_codec_params) {
            auto* params = static_cast<CodecParams*>(arg);
            params->page_size = file->keys->suite.page_size;
            params->reserve = file->keys->suite.reserve;
            params->keyed = file->keys->keyed;
            return SQLITE_OK;
        }
    }
    if (op == SQLITE_FCNTL_MMAP_SIZE) {
        // Pages must pass through the codec; memory-mapped reads would bypass it.
        *static_cast<sqlite3_int64*>(arg) = 0;
        return SQLITE_OK;
    }
    return file->lower->pMethods->xFileControl(file->lower, op, arg);
}

int x_sector_size(sqlite3_file* f)
{
    return lower_of(f)->pMethods->xSectorSize(lower_of(f));
}
int x_device_characteristics(sqlite3_file* f)
{
    return lower_of(f)->pMethods->xDeviceCharacteristics(lower_of(f));
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out)
{
    return lower_of(f)->pMethods->xShmMap(lower_of(f), region, size, extend, out);
}
// Slot of the checkpoint lock among the log index's locks.
constexpr int k_checkpoint_lock = 1;

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags)
{
    int rc = lower_of(f)->pMethods->xShmLock(lower_of(f), offset, n, flags);
    CodecFile* file = as_codec(f);
    if (file->kind != FileKind::MainDb || file->keys == nullptr)
        return rc;
    KeyState& keys = *file->keys;
    const bool unlock = (flags & SQLITE_SHM_UNLOCK) != 0;
    const bool taken = !unlock && rc == SQLITE_OK && (flags & SQLITE_SHM_EXCLUSIVE) != 0;
    if (offset <= k_checkpoint_lock && k_checkpoint_lock < offset + n) {
        if (unlock) {
            (void)keys.settle_frame();
            keys.checkpointing = false;
        } else if (taken) {
            keys.checkpointing = true;
            keys.checkpoint_frames = 0;
        }
    }
    return rc;
}
void x_shm_barrier(sqlite3_file* f)
{
    lower_of(f)->pMethods->xShmBarrier(lower_of(f));
}
int x_shm_unmap(sqlite3_file* f, int remove)
{
    return lower_of(f)->pMethods->xShmUnmap(lower_of(f), remove);
}

// Version 2: shared memory for the log index, but no memory-mapped page access.
const sqlite3_io_methods k_disk_methods = {
    2,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    nullptr,
    nullptr,
};

// ---- temporary files kept in memory -------------------------------------------------------

int mem_close(sqlite3_file* f)
{
    as_codec(f)->~CodecFile();
    return SQLITE_OK;
}

int mem_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset)
{
    auto& bytes = as_codec(f)->memory->bytes;
    auto* out = static_cast<std::uint8_t*>(buffer);
    auto size = static_cast<sqlite3_int64>(bytes.size());
    sqlite3_int64 available = offset >= size ? 0 : std::min<sqlite3_int64>(amount, size - offset);
    if (available > 0)
        std::memcpy(out, bytes.data() + offset, static_cast<std::size_t>(available));
    if (available < amount) {
        std::memset(out + available, 0, static_cast<std::size_t>(amount - available));
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

int mem_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset)
{
    auto& bytes = as_codec(f)->memory->bytes;
    auto end = static_cast<std::size_t>(offset + amount);
    try {
        if (bytes.size() < end)
            bytes.resize(end);
    } catch (const std::bad_alloc&) {
        return SQLITE_IOERR_NOMEM;
    }
    std::memcpy(bytes.data() + offset, buffer, static_cast<std::size_t>(amount));
    return SQLITE_OK;
}

int mem_truncate(sqlite3_file* f, sqlite3_int64 size)
{
    auto& bytes = as_codec(f)->memory->bytes;
    if (static_cast<sqlite3_int64>(bytes.size()) > size)
        bytes.resize(static_cast<std::size_t>(size));
    return SQLITE_OK;
}

int mem_sync(sqlite3_file*, int)
{
    return SQLITE_OK;
}
int mem_file_size(sqlite3_file* f, sqlite3_int64* size)
{
    *size = static_cast<sqlite3_int64>(as_codec(f)->memory->bytes.size());
    return SQLITE_OK;
}
int mem_lock(sqlite3_file*, int)
{
    return SQLITE_OK;
}
int mem_check_reserved(sqlite3_file*, int* out)
{
    *out = 0;
    return SQLITE_OK;
}
int mem_file_control(sqlite3_file*, int, void*)
{
    return SQLITE_NOTFOUND;
}
int mem_sector_size(sqlite3_file*)
{
    return 4096;
}
int mem_device_characteristics(sqlite3_file*)
{
    return SQLITE_IOCAP_POWERSAFE_OVERWRITE;
}

const sqlite3_io_methods k_memory_methods = {
    1,
    mem_close,
    mem_read,
    mem_write,
    mem_truncate,
    mem_sync,
    mem_file_size,
    mem_lock,
    mem_lock,
    mem_check_reserved,
    mem_file_control,
    mem_sector_size,
    mem_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// ---- the VFS -------------------------------------------------------------------------------

FileKind kind_of(const char* name, int flags)
{
    if (flags & SQLITE_OPEN_MAIN_DB)
        return name == nullptr || name[0] == '\0' ? FileKind::Memory : FileKind::MainDb;
    if (flags & SQLITE_OPEN_WAL)
        return FileKind::Wal;
    if (flags & SQLITE_OPEN_MAIN_JOURNAL)
        return FileKind::Journal;
    if (flags & SQLITE_OPEN_SUPER_JOURNAL)
        return FileKind::Passthrough;
    // Temporary databases, transient tables, sorter spills and statement journals.
    return FileKind::Memory;
}

void restrict_to_owner(const std::filesystem::path& path)
{
    if (auto ok = core::make_owner_only(path); !ok)
        sqlite3_log(
            SQLITE_WARNING, "codec: %s could not be made private: %s", path.c_str(), ok.error().message().c_str());
}

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags)
{
    auto* file = new (f) CodecFile {};
    file->base.pMethods = nullptr;
    file->kind = kind_of(name, flags);
    if (file->kind == FileKind::Memory) {
        try {
            file->memory = std::make_unique<MemoryData>();
        } catch (const std::bad_alloc&) {
            file->~CodecFile();
            return SQLITE_NOMEM;
        }
        if (out_flags != nullptr)
            *out_flags = flags;
        file->base.pMethods = &k_memory_methods;
        return SQLITE_OK;
    }
    if (file->kind == FileKind::Wal || file->kind == FileKind::Journal) {
        sqlite3_file* main = sqlite3_database_file_object(name);
        if (main == nullptr || main->pMethods != &k_disk_methods || as_codec(main)->kind != FileKind::MainDb) {
            file->~CodecFile();
            return SQLITE_CANTOPEN;
        }
        file->keys = as_codec(main)->keys;
    }
    file->lower = reinterpret_cast<sqlite3_file*>(reinterpret_cast<std::uint8_t*>(f) + sizeof(CodecFile));
    file->lower->pMethods = nullptr;
    sqlite3_vfs* lower = lower_vfs(vfs);
    int rc = lower->xOpen(lower, name, file->lower, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (file->lower->pMethods != nullptr)
            file->lower->pMethods->xClose(file->lower);
        file->~CodecFile();
        return rc;
    }
    // What the codec writes is for the owner only, whatever the umask: SQLite creates the log,
    // journal and shared-memory index with the main file's mode; files left from before are
    // tightened here.
    restrict_to_owner(name);
    if (file->kind == FileKind::MainDb) {
        restrict_to_owner(std::string(name) + "-shm");
        try {
            file->keys = std::make_shared<KeyState>();
        } catch (const std::bad_alloc&) {
            file->lower->pMethods->xClose(file->lower);
            file->~CodecFile();
            return SQLITE_NOMEM;
        }
        file->keys->main_lower = file->lower;
        remember_main(name, file->keys);
    }
    file->base.pMethods = &k_disk_methods;
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync)
{
    std::string_view path = name != nullptr ? name : "";
    for (auto [suffix, kind] : { std::pair { std::string_view("-wal"), FileKind::Wal },
             std::pair { std::string_view("-journal"), FileKind::Journal } }) {
        if (!path.ends_with(suffix))
            continue;
        auto keys = main_of(path.substr(0, path.size() - suffix.size()));
        struct stat info { };
        if (keys && ::stat(name, &info) == 0 && !end_generation(*keys, kind, info.st_size))
            return SQLITE_IOERR_DELETE;
    }
    return lower_vfs(vfs)->xDelete(lower_vfs(vfs), name, sync);
}
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out)
{
    return lower_vfs(vfs)->xAccess(lower_vfs(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out)
{
    return lower_vfs(vfs)->xFullPathname(lower_vfs(vfs), name, size, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name)
{
    return lower_vfs(vfs)->xDlOpen(lower_vfs(vfs), name);
}
void x_dl_error(sqlite3_vfs* vfs, int size, char* out)
{
    lower_vfs(vfs)->xDlError(lower_vfs(vfs), size, out);
}
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void)
{
    return lower_vfs(vfs)->xDlSym(lower_vfs(vfs), handle, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle)
{
    lower_vfs(vfs)->xDlClose(lower_vfs(vfs), handle);
}
int x_randomness(sqlite3_vfs* vfs, int size, char* out)
{
    return lower_vfs(vfs)->xRandomness(lower_vfs(vfs), size, out);
}
int x_sleep(sqlite3_vfs* vfs, int micros)
{
    return lower_vfs(vfs)->xSleep(lower_vfs(vfs), micros);
}
int x_current_time(sqlite3_vfs* vfs, double* out)
{
    return lower_vfs(vfs)->xCurrentTime(lower_vfs(vfs), out);
}
int x_get_last_error(sqlite3_vfs* vfs, int size, char* out)
{
    sqlite3_vfs* lower = lower_vfs(vfs);
    return lower->xGetLastError != nullptr ? lower->xGetLastError(lower, size, out) : 0;
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out)
{
    sqlite3_vfs* lower = lower_vfs(vfs);
    if (lower->iVersion >= 2 && lower->xCurrentTimeInt64 != nullptr)
        return lower->xCurrentTimeInt64(lower, out);
    double now = 0;
    int rc = lower->xCurrentTime(lower, &now);
    *out = static_cast<sqlite3_int64>(now * 86400000.0);
    return rc;
}

struct Registered {
    sqlite3_vfs vfs {};
    std::string name;
};

} // namespace

std::expected<std::string, std::string> register_codec(sqlite3_vfs* lower, std::string_view name)
{
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Registered>, std::less<>> registered;
    std::lock_guard guard(mutex);
    if (auto it = registered.find(name); it != registered.end())
        return it->second->name;
    if (sqlite3_initialize() != SQLITE_OK)
        return std::unexpected(std::string("sqlite could not be initialised"));
    if (lower == nullptr)
        lower = sqlite3_vfs_find(nullptr);
    if (lower == nullptr)
        return std::unexpected(std::string("no default file system"));
    auto entry = std::make_unique<Registered>();
    entry->name = std::string(name);
    sqlite3_vfs& vfs = entry->vfs;
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(CodecFile)) + lower->szOsFile;
    vfs.mxPathname = lower->mxPathname;
    vfs.zName = entry->name.c_str();
    vfs.pAppData = lower;
    vfs.xOpen = x_open;
    vfs.xDelete = x_delete;
    vfs.xAccess = x_access;
    vfs.xFullPathname = x_full_pathname;
    vfs.xDlOpen = x_dl_open;
    vfs.xDlError = x_dl_error;
    vfs.xDlSym = x_dl_sym;
    vfs.xDlClose = x_dl_close;
    vfs.xRandomness = x_randomness;
    vfs.xSleep = x_sleep;
    vfs.xCurrentTime = x_current_time;
    vfs.xGetLastError = x_get_last_error;
    vfs.xCurrentTimeInt64 = x_current_time_int64;
    if (int rc = sqlite3_vfs_register(&vfs, 0); rc != SQLITE_OK)
        return std::unexpected(std::string("vfs registration failed: ") + sqlite3_errstr(rc));
    std::string out = entry->name;
    registered.emplace(out, std::move(entry));
    return out;
}

std::expected<CodecParams, std::string> prepare_connection(sqlite3* db)
{
    CodecParams params;
    if (sqlite3_file_control(db, "main", k_fcntl_codec_params, &params) != SQLITE_OK || params.page_size == 0)
        return std::unexpected(std::string("the connection does not run through the page codec"));
    if (!params.keyed)
        return std::unexpected(std::string("no key is installed"));
    int reserve = params.reserve;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve) != SQLITE_OK)
        return std::unexpected(std::string("the reserved bytes could not be set"));
    std::string pragma = "PRAGMA main.page_size = " + std::to_string(params.page_size) + ";";
    char* message = nullptr;
    int rc = sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return std::unexpected(text);
    }
    return params;
}

} // namespace store::codec
