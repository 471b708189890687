// Main-file pages: each read and written whole, sealed in SQLCipher's format; page 1 also carries
// the main file's log generation, which SQLite never sees.
#include "store/CodecParts.h"

#include <thread>

namespace store::codec::detail {

// A database page in SQLCipher's format, as the main file holds it: page 1 starts with the
// salt in the clear; the tag covers the page number and, through the key, the salt. Log
// frames carry their pages in this same form.
bool KeyState::seal_db_page(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out)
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

void KeyState::put_generations(std::uint8_t* page, const Generations& pair)
{
    std::memcpy(page + k_generation_at, pair.current.data(), k_generation_bytes);
    std::memcpy(page + k_generation_at + k_generation_bytes,
        pair.bound ? pair.last_copied.data() : pair.previous.data(), k_generation_bytes);
    put_le32(page + k_backfill_at, pair.backfilled | (pair.bound ? k_backfill_bound : 0));
}

bool KeyState::seal_db_page_as_is(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out)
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
PageCheck KeyState::open_db_page(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out, OpenMode mode)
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
        const std::uint32_t mark = get_le32(out + k_backfill_at);
        seen.bound = (mark & k_backfill_bound) != 0 && (mark & ~k_backfill_bound) != 0;
        seen.backfilled = mark & ~k_backfill_bound;
        seen.previous = {};
        seen.last_copied = {};
        std::memcpy(seen.bound ? seen.last_copied.data() : seen.previous.data(), stored + k_generation_bytes,
            k_generation_bytes);
        std::memset(stored, 0, k_reserved_header_bytes);
    }
    return check;
}

// The log generation the main file holds on disk; zeros for a file without a first page yet.
bool KeyState::main_generations(Generations& out)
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
bool KeyState::bump_generation(Generations& next)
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
        next.bound = false;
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

// ---- main database file -------------------------------------------------------------------
namespace {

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

} // namespace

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

namespace {

// Before a page after page 1 is written: page 1 read once (which checks its header) and the
// file's salt known, a new file getting one.
bool header_and_salt_ready(CodecFile* file)
{
    KeyState& keys = *file->keys;
    if (!keys.header_verified) {
        int rc = read_main_page(file, 1, keys.scratch.data());
        OPENSSL_cleanse(keys.scratch.data(), keys.scratch.size());
        if (rc != SQLITE_OK || !keys.header_verified)
            return false;
    }
    return keys.ensure_salt(true);
}

} // namespace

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
    }
    if (!header_and_salt_ready(file))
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

namespace {

// Seals zero pages numbered pages[0..count) into out, one page after another, with the cipher and
// IVs given (the caller's thread uses the file's own, a helper thread its own pair).
bool seal_zero_pages(const KeyState& keys, Cipher& cipher, IvSource& iv_source, const std::uint8_t* zeros,
    const std::uint32_t* pages, std::size_t count, std::uint8_t* out)
{
    const auto ps = static_cast<std::size_t>(keys.suite.page_size);
    for (std::size_t i = 0; i < count; ++i) {
        std::array<std::uint8_t, 4> bind {};
        put_le32(bind.data(), pages[i]);
        if (!keys.seal_page_with(cipher, iv_source, keys.page_mac, zeros, out + ps * i, 0, bind.data(), bind.size()))
            return false;
    }
    return true;
}

// The second half of a batch sealed on a thread of its own while the caller seals the first;
// false when no thread could be started (the caller then seals it too).
struct HalfOnThread {
    Cipher cipher;
    IvSource iv_source;
    bool ready = false;
    bool sealed = false;
    std::thread thread;

    bool start(const KeyState& keys, const std::uint8_t* zeros, const std::uint32_t* pages, std::size_t count,
        std::uint8_t* out) noexcept
    {
        if (!ready)
            ready = cipher.set_key(keys.key.data(), 1) && iv_source.reset();
        if (!ready)
            return false;
        try {
            thread = std::thread(
                [=, this, &keys] { sealed = seal_zero_pages(keys, cipher, iv_source, zeros, pages, count, out); });
        } catch (...) {
            return false;
        }
        return true;
    }
    bool finish() noexcept
    {
        thread.join();
        return sealed;
    }
};

} // namespace

int main_overwrite_pages(CodecFile* file, const PageOverwrite& request)
{
    KeyState& keys = *file->keys;
    if (!keys.keyed)
        return SQLITE_IOERR_WRITE;
    const auto ps = static_cast<std::size_t>(keys.suite.page_size);
    for (std::size_t i = 0; i < request.count; ++i)
        if (request.pages[i] < 2 || (i > 0 && request.pages[i] <= request.pages[i - 1]))
            return SQLITE_MISUSE;
    if (!header_and_salt_ready(file))
        return SQLITE_IOERR_WRITE;
    if (!keys.settle_frame())
        return SQLITE_IOERR_DATA;
    keys.frame_pgno = 0;
    keys.frame_unchecked = false;
    keys.in_use = true;
    // Batches of 1,024 pages (4 MiB sealed at a time), each written in runs of at most 16
    // consecutive pages: SQLite's unix files take at most 128 KiB in one write.
    constexpr std::size_t k_batch = 1024;
    constexpr std::size_t k_run = 16;
    const std::vector<std::uint8_t> zeros(ps, 0);
    std::vector<std::uint8_t> sealed(ps * std::min(k_batch, request.count));
    const bool two = std::thread::hardware_concurrency() > 1;
    HalfOnThread helper;
    for (std::size_t first = 0; first < request.count; first += k_batch) {
        const std::uint32_t* pages = request.pages + first;
        const std::size_t count = std::min(k_batch, request.count - first);
        const std::size_t half = two && count >= 64 ? count / 2 : count;
        const bool shared
            = half < count && helper.start(keys, zeros.data(), pages + half, count - half, sealed.data() + ps * half);
        bool ok
            = seal_zero_pages(keys, keys.encrypt, keys.ivs, zeros.data(), pages, shared ? half : count, sealed.data());
        if (shared)
            ok = helper.finish() && ok;
        if (!ok)
            return SQLITE_IOERR_WRITE;
        for (std::size_t i = 0; i < count;) {
            std::size_t run = 1;
            while (i + run < count && run < k_run && pages[i + run] == pages[i] + run)
                ++run;
            const auto at = static_cast<sqlite3_int64>(pages[i] - 1) * static_cast<sqlite3_int64>(ps);
            if (int rc
                = file->lower->pMethods->xWrite(file->lower, sealed.data() + ps * i, static_cast<int>(ps * run), at);
                rc != SQLITE_OK)
                return rc;
            i += run;
        }
    }
    return SQLITE_OK;
}

} // namespace store::codec::detail
