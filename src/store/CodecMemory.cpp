// Temporary files (sorter spills, temporary tables, statement journals) kept in memory: they never
// reach the disk.
#include "store/CodecParts.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace store::codec::detail {

namespace {

int mem_close(sqlite3_file* f)
{
    // SQLite owns the storage of the file object, so only the destructor runs here; it releases
    // the chunks through the memory member.
    as_codec(f)->~CodecFile();
    return SQLITE_OK;
}

int mem_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset)
{
    MemoryData& data = *as_codec(f)->memory;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const auto start = static_cast<std::size_t>(offset);
    // The comparison comes first because the subtraction is unsigned and would wrap for a start
    // past the end.
    std::size_t available = start >= data.size ? 0 : std::min<std::size_t>(static_cast<std::size_t>(amount), data.size - start);
    for (std::size_t done = 0; done < available;) {
        // A read may cross chunks: 4096 bytes at 65000 take 536 from chunk 0, then 3560 from the
        // start of chunk 1.
        const std::size_t at = start + done;
        const std::size_t in_chunk = at % MemoryData::k_chunk;
        const std::size_t take = std::min(available - done, MemoryData::k_chunk - in_chunk);
        std::memcpy(out + done, data.chunks[at / MemoryData::k_chunk].get() + in_chunk, take);
        done += take;
    }
    if (available < static_cast<std::size_t>(amount)) {
        // SQLite requires the unread tail of a short read to be zeroed.
        std::memset(out + available, 0, static_cast<std::size_t>(amount) - available);
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

// Copies `amount` bytes into the chunks from `at` (from `in`, or zeros when it is null).
void mem_fill(MemoryData& data, std::size_t at, std::size_t amount, const std::uint8_t* in)
{
    // The chunks must already cover at + amount, as nothing here grows or checks them; mem_write
    // does that first.
    for (std::size_t done = 0; done < amount;) {
        const std::size_t here = at + done;
        const std::size_t in_chunk = here % MemoryData::k_chunk;
        const std::size_t take = std::min(amount - done, MemoryData::k_chunk - in_chunk);
        std::uint8_t* to = data.chunks[here / MemoryData::k_chunk].get() + in_chunk;
        if (in != nullptr)
            std::memcpy(to, in + done, take);
        else
            std::memset(to, 0, take);
        done += take;
    }
}

int mem_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset)
{
    MemoryData& data = *as_codec(f)->memory;
    const auto start = static_cast<std::size_t>(offset);
    const std::size_t end = start + static_cast<std::size_t>(amount);
    try {
        // Chunks are not zeroed when made: bytes past the end are never read before they are written,
        // and a write past the end zeroes the hole it leaves.
        while (data.chunks.size() * MemoryData::k_chunk < end)
            data.chunks.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(MemoryData::k_chunk));
    } catch (const std::bad_alloc&) {
        // Chunks added before the failure stay for a later write, while size and the file's
        // contents are unchanged.
        return SQLITE_IOERR_NOMEM;
    }
    // With size 100 and a write at 300, bytes 100 to 299 become zeros; this also clears old bytes
    // that a truncate left in the last chunk.
    if (start > data.size)
        mem_fill(data, data.size, start - data.size, nullptr);
    mem_fill(data, start, static_cast<std::size_t>(amount), static_cast<const std::uint8_t*>(buffer));
    // A write inside the file must not shorten it.
    data.size = std::max(data.size, end);
    return SQLITE_OK;
}

int mem_truncate(sqlite3_file* f, sqlite3_int64 size)
{
    MemoryData& data = *as_codec(f)->memory;
    const auto keep = static_cast<std::size_t>(size);
    // Truncating never extends the file.
    if (keep >= data.size)
        return SQLITE_OK;
    // Rounds up so a partly used chunk survives: 65537 bytes keep two chunks, 0 keeps none.
    data.chunks.resize((keep + MemoryData::k_chunk - 1) / MemoryData::k_chunk);
    data.size = keep;
    return SQLITE_OK;
}

int mem_sync(sqlite3_file*, int)
{
    return SQLITE_OK;
}
int mem_file_size(sqlite3_file* f, sqlite3_int64* size)
{
    *size = static_cast<sqlite3_int64>(as_codec(f)->memory->size);
    return SQLITE_OK;
}
int mem_lock(sqlite3_file*, int)
{
    // The bytes belong to this one handle, so there is no other to exclude.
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

// Version 1 tells SQLite not to call the shared-memory and mapping methods, which is why the null
// entries are allowed.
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

} // namespace

bool open_memory_file(CodecFile* file)
{
    try {
        file->memory = std::make_unique<MemoryData>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Set only once the data exists, because reads, writes, truncation and size queries
    // dereference it unchecked.
    file->base.pMethods = &k_memory_methods;
    return true;
}

} // namespace store::codec::detail
