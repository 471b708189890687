// Temporary files (sorter spills, temporary tables, statement journals) kept in memory: they never
// reach the disk.
#include "store/CodecParts.h"

#include <new>

namespace store::codec::detail {

namespace {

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

} // namespace

bool open_memory_file(CodecFile* file)
{
    try {
        file->memory = std::make_unique<MemoryData>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    file->base.pMethods = &k_memory_methods;
    return true;
}

} // namespace store::codec::detail
