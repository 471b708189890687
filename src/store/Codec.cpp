// The page codec VFS shim; see Codec.h for the file format and CodecParts.h for its parts. Each
// open file is a CodecFile: the main database, its write-ahead log or rollback journal (page
// content encrypted), the super-journal (names only, passed through), or a temporary file kept in
// memory. The main file's KeyState is shared with its log and journal files (one connection uses
// them one call at a time).
#include "store/Codec.h"

#include "core/PrivateDir.h"
#include "store/CodecParts.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace store::codec {
namespace {

using namespace detail;

// Only for files opened with k_disk_methods: x_open returns for memory files before it sets the
// lower file.
sqlite3_file* lower_of(sqlite3_file* file)
{
    return as_codec(file)->lower;
}
// register_codec stores the wrapped VFS in pAppData.
sqlite3_vfs* lower_vfs(sqlite3_vfs* vfs)
{
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// Without a key the write is refused, so page content does not reach the log or journal
// unencrypted.
int aux_write(CodecFile* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    if (!file->keys->keyed)
        return SQLITE_IOERR_WRITE;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    return file->kind == FileKind::Wal ? wal_write(file, in, amount, offset) : journal_write(file, in, amount, offset);
}

int aux_read(CodecFile* file, void* buffer, int amount, sqlite3_int64 offset)
{
    // An unkeyed read fails outright, so SQLite does not take stored bytes for a valid log or
    // journal.
    if (!file->keys->keyed)
        return SQLITE_IOERR_READ;
    auto* out = static_cast<std::uint8_t*>(buffer);
    return file->kind == FileKind::Wal ? wal_read(file, out, amount, offset) : journal_read(file, out, amount, offset);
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
// A multimap because several connections can have the same file open, each with its own KeyState.
// The weak pointers keep the list from prolonging a state's life after its files are closed.
std::multimap<std::string, std::weak_ptr<KeyState>>& open_mains()
{
    static std::multimap<std::string, std::weak_ptr<KeyState>> mains;
    return mains;
}

// The key is the name exactly as x_open received it; x_delete must arrive at the same text to find
// the entry.
void remember_main(const std::string& name, const std::shared_ptr<KeyState>& keys)
{
    std::lock_guard lock(open_mains_mutex());
    open_mains().emplace(name, keys);
}

// Matches by pointer, not name, so closing one connection leaves others on the same file listed.
// Entries whose state has already gone are swept out in passing.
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

// Any keyed connection to the file will do, so the first is taken. One still waiting for its key
// is passed over.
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
    // A log shorter than its header holds no frames, so there is nothing to outdate. For a journal
    // a single byte is enough: size 0 returns true without a bump, size 1 advances the generation.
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
    // Taken off the list before the state can be destroyed, while the pointer still identifies the
    // entry.
    if (file->kind == FileKind::MainDb && file->keys)
        forget_main(file->keys.get());
    int rc = SQLITE_OK;
    if (file->lower != nullptr && file->lower->pMethods != nullptr)
        rc = file->lower->pMethods->xClose(file->lower);
    // SQLite owns the memory that x_open constructed this object in, so the destructor runs by
    // hand and nothing is freed. The shared KeyState lives on while a log or journal file still
    // holds it.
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
    // Only the super-journal gets here; it carries file names and no page content.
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
    // Only a cut to zero ends the generation; shortening the file to another size goes straight to
    // the lower file.
    if (size == 0 && (file->kind == FileKind::Wal || file->kind == FileKind::Journal) && file->keys
        && file->keys->keyed) {
        // The size must be read before the cut, since end_generation leaves an empty file's
        // generation alone. The generation also advances first: if the process stops between the
        // two steps, the log left behind already belongs to the old generation. On failure the
        // file keeps its content.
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
            // Answered even before a key is installed, with keyed saying so. This lets
            // prepare_connection tell a missing key from a connection that does not use the codec.
            auto* params = static_cast<CodecParams*>(arg);
            params->page_size = file->keys->suite.page_size;
            params->reserve = file->keys->suite.reserve;
            params->keyed = file->keys->keyed;
            return SQLITE_OK;
        } else if (op == k_fcntl_overwrite_pages) {
            return main_overwrite_pages(file, *static_cast<const PageOverwrite*>(arg));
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
    // The lower lock call goes first because its result decides whether the checkpoint state below
    // changes.
    int rc = lower_of(f)->pMethods->xShmLock(lower_of(f), offset, n, flags);
    CodecFile* file = as_codec(f);
    if (file->kind != FileKind::MainDb || file->keys == nullptr)
        return rc;
    KeyState& keys = *file->keys;
    const bool unlock = (flags & SQLITE_SHM_UNLOCK) != 0;
    // A refused request or a shared lock does not start a checkpoint.
    const bool taken = !unlock && rc == SQLITE_OK && (flags & SQLITE_SHM_EXCLUSIVE) != 0;
    // One call can cover a run of slots, so this asks whether slot 1 lies within it. Offset 0 with
    // n 3 covers slots 0 to 2 and counts; offset 3 with n 1 does not.
    if (offset <= k_checkpoint_lock && k_checkpoint_lock < offset + n) {
        // The frame still pending is settled while the checkpointing flag is set, and only then is
        // the flag cleared.
        if (unlock) {
            (void)keys.settle_frame();
            keys.checkpointing = false;
        } else if (taken) {
            // Each checkpoint counts its frames from zero.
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

// ---- the VFS -------------------------------------------------------------------------------

FileKind kind_of(const char* name, int flags)
{
    // SQLite opens a main database without a name for temporary data, so it is kept in memory like
    // the other temporary files.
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

// A failure is logged and the open goes on, since the content is encrypted by the codec in any
// case.
void restrict_to_owner(const std::filesystem::path& path)
{
    if (auto ok = core::make_owner_only(path); !ok)
        sqlite3_log(
            SQLITE_WARNING, "codec: %s could not be made private: %s", path.c_str(), ok.error().message().c_str());
}

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags)
{
    // SQLite hands over raw memory of szOsFile bytes. The object is constructed in place, so every
    // failing exit below has to run its destructor.
    auto* file = new (f) CodecFile {};
    // While this is null SQLite does not call xClose, so a failed open must clean up here by
    // itself.
    file->base.pMethods = nullptr;
    file->kind = kind_of(name, flags);
    if (file->kind == FileKind::Memory) {
        if (!open_memory_file(file)) {
            file->~CodecFile();
            return SQLITE_NOMEM;
        }
        if (out_flags != nullptr)
            *out_flags = flags;
        return SQLITE_OK;
    }
    if (file->kind == FileKind::Wal || file->kind == FileKind::Journal) {
        // SQLite can find the main file from the name it passes for a log or journal. The method
        // table is compared before the cast, because only a file opened by this VFS is really a
        // CodecFile.
        sqlite3_file* main = sqlite3_database_file_object(name);
        if (main == nullptr || main->pMethods != &k_disk_methods || as_codec(main)->kind != FileKind::MainDb) {
            file->~CodecFile();
            return SQLITE_CANTOPEN;
        }
        // Shared, not copied, so a key installed on the main file later is seen by this file too.
        file->keys = as_codec(main)->keys;
    }
    // The lower file's object lies directly behind this one in the same block. If CodecFile took
    // 200 bytes and the lower file 120, register_codec would ask for 320 and the lower object
    // would start at byte 200.
    file->lower = reinterpret_cast<sqlite3_file*>(reinterpret_cast<std::uint8_t*>(f) + sizeof(CodecFile));
    file->lower->pMethods = nullptr;
    sqlite3_vfs* lower = lower_vfs(vfs);
    int rc = lower->xOpen(lower, name, file->lower, flags, out_flags);
    if (rc != SQLITE_OK) {
        // A lower open can fail and still set its methods; SQLite's contract then requires a
        // close.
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
        // The caller is C code, so the exception is caught here and turned into an error code.
        try {
            file->keys = std::make_shared<KeyState>();
        } catch (const std::bad_alloc&) {
            file->lower->pMethods->xClose(file->lower);
            file->~CodecFile();
            return SQLITE_NOMEM;
        }
        // A plain pointer into this file's own memory, valid only while the main file is open.
        file->keys->main_lower = file->lower;
        remember_main(name, file->keys);
    }
    // Set last: from here on SQLite calls x_close for the cleanup.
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
        // Cutting the suffix gives the main file's name: "mail.db-wal" less 4 characters is
        // "mail.db". With no keyed connection to that file in this process, the delete goes
        // through without a new generation.
        auto keys = main_of(path.substr(0, path.size() - suffix.size()));
        struct stat info { };
        // The generation advances before the file goes, and a failure keeps the file. A file that
        // stat cannot find needs no new generation.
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
    // The version is tested first because a version 1 structure has no such member to read.
    if (lower->iVersion >= 2 && lower->xCurrentTimeInt64 != nullptr)
        return lower->xCurrentTimeInt64(lower, out);
    // The older call gives a Julian day as a fraction; a day has 86400000 milliseconds, so
    // 2440587.5 becomes 210866760000000.
    double now = 0;
    int rc = lower->xCurrentTime(lower, &now);
    *out = static_cast<sqlite3_int64>(now * 86400000.0);
    return rc;
}

// SQLite keeps the address of vfs, and vfs.zName points into name, so an entry must stay in place
// and keep its name while registered.
struct Registered {
    sqlite3_vfs vfs {};
    std::string name;
};

} // namespace

std::expected<std::string, std::string> register_codec(sqlite3_vfs* lower, std::string_view name)
{
    // Makes the lookup and the registration one step, so two threads cannot both register the same
    // name.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Registered>, std::less<>> registered;
    std::lock_guard guard(mutex);
    // A repeated name returns the existing entry, and the lower argument is then ignored.
    if (auto it = registered.find(name); it != registered.end())
        return it->second->name;
    // Initialising registers SQLite's built-in file systems, which the default lookup below
    // depends on.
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
    // Room for both objects that x_open places in one block.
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
    // The 0 keeps the default file system as it is, so a connection must ask for this VFS by name.
    // On failure the entry is dropped and the name can be tried again.
    if (int rc = sqlite3_vfs_register(&vfs, 0); rc != SQLITE_OK)
        return std::unexpected(std::string("vfs registration failed: ") + sqlite3_errstr(rc));
    std::string out = entry->name;
    // Moving the unique_ptr leaves the Registered object where it is, so the addresses SQLite
    // holds stay valid.
    registered.emplace(out, std::move(entry));
    return out;
}

// Needs the key installed first, and must run before the database gets its first page: SQLite
// fixes the page size and reserved bytes when it creates the file.
std::expected<CodecParams, std::string> prepare_connection(sqlite3* db)
{
    CodecParams params;
    // A page size still at 0 catches a file system that answers success without filling in the
    // parameters.
    if (sqlite3_file_control(db, "main", k_fcntl_codec_params, &params) != SQLITE_OK || params.page_size == 0)
        return std::unexpected(std::string("the connection does not run through the page codec"));
    if (!params.keyed)
        return std::unexpected(std::string("no key is installed"));
    // A copy, because SQLite writes the previous setting back through the pointer and the returned
    // parameters must keep the codec's value.
    int reserve = params.reserve;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve) != SQLITE_OK)
        return std::unexpected(std::string("the reserved bytes could not be set"));
    std::string pragma = "PRAGMA main.page_size = " + std::to_string(params.page_size) + ";";
    char* message = nullptr;
    int rc = sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // Copied before the free, since SQLite allocated the message and the text has to outlive
        // it.
        std::string text = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return std::unexpected(text);
    }
    return params;
}

} // namespace store::codec
