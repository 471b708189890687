// The parts of the page codec VFS (see Codec.h for the file format), shared by its files:
//   CodecKeys.cpp      the key, salt, HMAC keys and ciphers of one main file, and its pragmas;
//   CodecMainFile.cpp  main-file pages and page 1's record of the log generation;
//   CodecLog.cpp       write-ahead log frames and every rule deciding whether a log is played;
//   CodecJournal.cpp   rollback journal pages;
//   CodecMemory.cpp    temporary files kept in memory;
//   Codec.cpp          the VFS itself: opening files, passing calls to the right part.
#pragma once

// The one-shot digest structures keep HMAC states as plain values (see Mac below).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "store/Codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace store::codec::detail {

constexpr std::size_t k_key_bytes = 32;
constexpr std::size_t k_salt_bytes = 16;
constexpr std::size_t k_iv_bytes = 16;
constexpr std::size_t k_max_hmac = 64;
constexpr int k_wal_header = 32;
constexpr int k_wal_frame_header = 24;
constexpr std::uint8_t k_hmac_salt_mask = 0x3a;
constexpr int k_fast_kdf_rounds = 2;
constexpr char k_sqlite_header[16] = "SQLite format 3";
// Page 1's header bytes 72-91 (SQLite's "reserved for expansion", which SQLite keeps zero) hold
// what the main file knows of its logs. SQLite never sees them: page 1 reads with zeros there, and
// every write of page 1 puts back what the main file holds.
//   72-79  the current log generation;
//   80-87  the previous generation, or, once a checkpoint has copied frames of the current log,
//          the fingerprint of the last frame copied (the log it came from must still hold it);
//   88-91  how many frames of the current log the main file already holds (a checkpoint copied
//          them), little-endian, with the top bit set when bytes 80-87 hold the fingerprint.
// A log of the current generation that ends before that frame is a copy of an earlier moment of
// the log; one whose frame there is another is a sibling copy's (a copy of the folder that went its
// own way). Neither is ever played.
constexpr int k_generation_at = 72;
constexpr std::size_t k_generation_bytes = 8;
constexpr int k_backfill_at = 88;
constexpr std::uint32_t k_backfill_bound = 0x80000000U;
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

const EVP_MD* digest_of(const Suite& suite);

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

using FrameFingerprint = std::array<std::uint8_t, 8>;

struct Generations {
    Generation current {};
    Generation previous {}; // zeros while `bound`
    std::uint32_t backfilled = 0; // frames of the current generation's log the file holds
    bool bound = false; // `last_copied` holds the fingerprint of frame `backfilled`
    FrameFingerprint last_copied {};
};

inline std::uint32_t get_le32(const std::uint8_t* in)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

inline void put_le32(std::uint8_t* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t get_be32(const std::uint8_t* in)
{
    return (std::uint32_t { in[0] } << 24) | (std::uint32_t { in[1] } << 16) | (std::uint32_t { in[2] } << 8)
        | std::uint32_t { in[3] };
}

inline bool is_zero(const Generation& value)
{
    return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

enum class PageCheck { Ok, BadTag, Failed };

// What opening a page does: check the tag and decrypt, only check, or only decrypt (a
// checkpoint's copy of a log frame, whose tag travels on with it to the main file).
enum class OpenMode { Full, CheckOnly, DecryptOnly };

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
    // That frame's header and reserved area as the log holds them, for its fingerprint.
    std::array<std::uint8_t, k_wal_frame_header + k_suite_v4.reserve> checkpoint_last {};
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

    // Keys and pages (CodecKeys.cpp).
    bool derive_mac_key(Mac& mac, const std::uint8_t* kdf_salt);
    bool install_key(const std::array<std::uint8_t, k_key_bytes>& raw);
    bool set_salt(const std::uint8_t* value);
    // Learns the salt from the file's first 16 bytes; a new file gets a random one when writing.
    bool ensure_salt(bool for_write);
    int body_end() const { return suite.page_size - suite.reserve; }
    // Encrypts the page body [start, body_end) of `in` into `out`, then writes IV and tag into
    // the reserved area. `bind` is what the tag covers besides ciphertext and IV.
    bool seal_page(const Mac& mac, const std::uint8_t* in, std::uint8_t* out, int start, const std::uint8_t* bind,
        std::size_t bind_size);
    // The same with a cipher and IVs of the caller's, so that pages can be sealed on two threads
    // at once (the MAC only reads its keyed state).
    bool seal_page_with(Cipher& cipher, IvSource& iv_source, const Mac& mac, const std::uint8_t* in, std::uint8_t* out,
        int start, const std::uint8_t* bind, std::size_t bind_size) const;
    // Checks the tag of `in` (unless only decrypting); then, unless only checking, decrypts the
    // body into `out` (which may be `in`) and zeroes the reserved area.
    PageCheck open_page(const Mac& mac, const std::uint8_t* in, std::uint8_t* out, int start, const std::uint8_t* bind,
        std::size_t bind_size, OpenMode mode = OpenMode::Full);
    // A keyed function of this database and a position in a log or journal (CodecKeys.cpp).
    bool checksum_mask(char kind, sqlite3_int64 position, const std::uint8_t* context, std::size_t context_size,
        std::uint8_t* out, std::size_t size) const;

    // Main-file pages and page 1's log generation (CodecMainFile.cpp).
    bool seal_db_page(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out);
    static void put_generations(std::uint8_t* page, const Generations& pair);
    bool seal_db_page_as_is(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out);
    PageCheck open_db_page(
        std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out, OpenMode mode = OpenMode::Full);
    bool main_generations(Generations& out);
    bool bump_generation(Generations& next);

    // The log's side of page 1 and of checkpoints (CodecLog.cpp).
    bool record_backfill();
    bool settle_frame();
    // A keyed function of a frame's number, its header and its page's reserved area (IV and tag)
    // as the log holds them: it tells that frame from every other, in a copy of the log too.
    bool frame_fingerprint(std::uint32_t number, const std::uint8_t* header_and_reserve, FrameFingerprint& out) const;
};

enum class FileKind { MainDb, Wal, Journal, Passthrough, Memory };

// A temporary file's bytes in fixed chunks: a statement journal of a large delete grows by a page
// at a time to many megabytes, and one growing buffer would zero and copy it again at each step.
struct MemoryData {
    static constexpr std::size_t k_chunk = 64 * 1024;
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks;
    std::size_t size = 0;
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

inline CodecFile* as_codec(sqlite3_file* file)
{
    return reinterpret_cast<CodecFile*>(file);
}

inline bool header_matches(const KeyState& keys, const std::uint8_t* page)
{
    int value = (page[16] << 8) | page[17];
    const int page_size = value == 1 ? 65536 : value;
    return page_size == keys.suite.page_size && page[20] == keys.suite.reserve;
}

// Reads `size` bytes of the lower file at `at` into out; false unless all of them are there.
inline bool read_exact(sqlite3_file* lower, std::uint8_t* out, int size, sqlite3_int64 at)
{
    return lower->pMethods->xRead(lower, out, size, at) == SQLITE_OK;
}

// Each part's reads and writes, as the VFS hands them on.
int main_read(CodecFile* file, void* buffer, int amount, sqlite3_int64 offset);
int main_write(CodecFile* file, const void* buffer, int amount, sqlite3_int64 offset);
// Overwrites the listed pages of the main file with sealed zeros (k_fcntl_overwrite_pages).
int main_overwrite_pages(CodecFile* file, const PageOverwrite& request);
int wal_read(CodecFile* file, std::uint8_t* out, int amount, sqlite3_int64 offset);
int wal_write(CodecFile* file, const std::uint8_t* in, int amount, sqlite3_int64 offset);
int journal_read(CodecFile* file, std::uint8_t* out, int amount, sqlite3_int64 offset);
int journal_write(CodecFile* file, const std::uint8_t* in, int amount, sqlite3_int64 offset);
// Answers a pragma addressed to the main file; SQLITE_NOTFOUND for one the codec leaves to SQLite.
int main_pragma(CodecFile* file, char** args);
// Makes `file` a temporary file kept in memory; false when memory runs out.
bool open_memory_file(CodecFile* file);

} // namespace store::codec::detail
