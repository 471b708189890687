// The write-ahead log: frames sealed as the main file holds their pages, and the rules deciding
// whether recovery may play a log over the main file.
#include "store/CodecParts.h"

#include <bit>

namespace store::codec::detail {

// Once a checkpoint has copied its frames, and before it flushes the main file: page 1 records
// the highest frame copied and that frame's fingerprint, so that the pages and the mark reach the
// disk together. From then on the log must hold that very frame to be played.
bool KeyState::record_backfill()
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
        pair.bound = true;
        pair.previous = {};
        ok = frame_fingerprint(copied, checkpoint_last.data(), pair.last_copied);
        if (ok) {
            put_generations(page, pair);
            ok = seal_db_page_as_is(1, page, generation_sealed.data())
                && main_lower->pMethods->xWrite(main_lower, generation_sealed.data(), ps, 0) == SQLITE_OK;
        }
    }
    OPENSSL_cleanse(page, static_cast<std::size_t>(ps));
    if (!ok)
        sqlite3_log(SQLITE_IOERR_WRITE, "codec: the checkpoint's mark could not be written");
    return ok;
}

bool KeyState::frame_fingerprint(
    std::uint32_t number, const std::uint8_t* header_and_reserve, FrameFingerprint& out) const
{
    return checksum_mask('f', number, header_and_reserve, static_cast<std::size_t>(k_wal_frame_header + suite.reserve),
        out.data(), out.size());
}

// Checks the tag of a frame decrypted unchecked during a checkpoint; false when it fails.
bool KeyState::settle_frame()
{
    if (!frame_unchecked)
        return true;
    frame_unchecked = false;
    if (frame_pgno != 0
        && open_db_page(frame_pgno, frame.data() + k_wal_frame_header, nullptr, OpenMode::CheckOnly) == PageCheck::Ok)
        return true;
    sqlite3_log(SQLITE_IOERR_DATA, "codec: a log frame read for a checkpoint failed authentication");
    frame_pgno = 0;
    return false;
}

// ---- write-ahead log -------------------------------------------------------------------
//
// A log is a 32-byte header, then frames of a 24-byte header (page number, database size after
// a commit, the log's two salts, two checksum words) and one page. The page is sealed exactly as
// the main file holds it; the checksum words, which SQLite computes over the plaintext, are
// stored XORed with a keyed mask of the database, the frame's offset and the log's salts.
namespace {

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

// Copies a frame's header and its page's reserved area (IV and tag), as `raw` holds the frame.
void keep_header_and_reserve(const KeyState& keys, const std::uint8_t* raw, std::uint8_t* out)
{
    std::memcpy(out, raw, k_wal_frame_header);
    std::memcpy(out + k_wal_frame_header, raw + k_wal_frame_header + keys.body_end(),
        static_cast<std::size_t>(keys.suite.reserve));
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

} // namespace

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

namespace {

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

// Whether the log holds the very frame the main file's last checkpoint copied: a sibling copy of
// the data folder carries a log of the same generation whose frames went their own way.
bool continues_copied_frame(CodecFile* file, const Generations& pair)
{
    KeyState& keys = *file->keys;
    const sqlite3_int64 frame = k_wal_header + static_cast<sqlite3_int64>(pair.backfilled - 1) * frame_size(keys);
    std::array<std::uint8_t, k_wal_frame_header + k_suite_v4.reserve> kept {};
    FrameFingerprint fingerprint {};
    if (!read_exact(file->lower, kept.data(), k_wal_frame_header, frame)
        || !read_exact(file->lower, kept.data() + k_wal_frame_header, keys.suite.reserve,
            frame + k_wal_frame_header + keys.body_end())
        || !keys.frame_fingerprint(pair.backfilled, kept.data(), fingerprint))
        return false;
    return CRYPTO_memcmp(fingerprint.data(), pair.last_copied.data(), fingerprint.size()) == 0;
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
        // A file whose mark is bound no longer knows the previous generation: its current log has
        // been checkpointed, and every log before it was started over or removed.
        if (generation == &pair.previous && pair.bound)
            break;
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
            if (pair.bound && !continues_copied_frame(file, pair)) {
                sqlite3_log(SQLITE_IOERR_DATA, "codec: the log does not continue the frames the main file holds");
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

} // namespace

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
        if (keys.checkpointing && frame_number(keys, frame) > keys.checkpoint_frames) {
            keys.checkpoint_frames = frame_number(keys, frame);
            keep_header_and_reserve(keys, raw, keys.checkpoint_last.data());
        }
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
                const bool moved_commit
                    = get_be32(frame_header + 4) != 0 && std::memcmp(frame_header + 8, log_header.data() + 16, 8) == 0;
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

} // namespace store::codec::detail
