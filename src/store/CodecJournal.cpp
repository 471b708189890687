// The rollback journal: records whose pages are sealed under the file's page key and whose headers
// are bound to the main file's log generation.
#include "store/CodecParts.h"

namespace store::codec::detail {

// ---- rollback journal ---------------------------------------------------------------------
//
// A journal record is a 4-byte page number, the page, and a 4-byte checksum (a sum of sampled
// plaintext bytes): records start on 8-byte boundaries after sector-aligned headers, so page
// content starts 4 past a multiple of 8. The page is sealed under the database's page key with
// the page number and the record's offset in its tag; the checksum is stored XORed with a keyed
// mask of the database, its offset and the page's IV.
namespace {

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
        if (generation == &pair.previous && pair.bound)
            break;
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

} // namespace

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

} // namespace store::codec::detail
