#include "backup/Backup.h"

#include "backup/FileReader.h"

#include "accounts/Accounts.h"
#include "accounts/PgpKeyring.h"
#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/RegularFile.h"
#include "core/Try.h"
#include "core/Utf8.h"
#include "core/Wipe.h"
#include "credentials/Credentials.h"
#include "mime/Sanitize.h"
#include "store/RecordSupport.h"
#include "store/Search.h"
#include "store/Sql.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace backup {

namespace fs = std::filesystem;

namespace {

core::MailError read_failed(std::string cause)
{
    core::log_error(k_log_target, "backup.read_failed", { { "error", std::move(cause) } });
    auto error = core::storage_failure("backup.read_failed");
    return core::mail_error_with_message(std::move(error), "That file could not be read.");
}

core::MailError target_not_empty()
{
    return integrity_error(
        "This installation already has mail. Restore into a fresh installation instead.", "store.backup.target_not_empty");
}

template<typename T> core::Result<void> without_value(core::Result<T> result)
{
    if (!result)
        return std::unexpected(std::move(result.error()));
    return {};
}

std::size_t scalar_count(std::string_view text)
{
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::int64_t now_unix()
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return std::max<std::int64_t>(0, seconds);
}

core::Result<bool> table_has_rows(store::DbLock& lock, const char* sql, std::string_view key)
{
    auto stmt = store::Statement::prepare(lock, sql);
    if (!stmt)
        return std::unexpected(core::storage_failure(std::string(key)));
    auto row = stmt->step();
    if (!row || !*row)
        return std::unexpected(core::storage_failure(std::string(key)));
    auto value = stmt->integer(0);
    if (!value)
        return std::unexpected(core::storage_failure(std::string(key)));
    return *value != 0;
}

// A backup's HTML is cleaned again before it is stored; a body the sanitiser refuses keeps its
// text and loses its HTML.
void resanitize(store::Message& message)
{
    if (!message.body || !message.body->sanitized_html)
        return;
    auto clean = mime::sanitize_html(*message.body->sanitized_html);
    core::secure_wipe(*message.body->sanitized_html);
    if (clean)
        message.body->sanitized_html = std::move(clean->html);
    else
        message.body->sanitized_html.reset();
}

void wipe_message_body(store::Message& message)
{
    if (!message.body)
        return;
    if (message.body->text)
        core::secure_wipe(*message.body->text);
    if (message.body->sanitized_html)
        core::secure_wipe(*message.body->sanitized_html);
}

std::vector<accounts::AccountView> restored_views(const std::vector<store::Account>& records)
{
    // The account list's order: by creation time, then insertion order.
    std::vector<const store::Account*> sorted;
    for (const auto& account : records)
        sorted.push_back(&account);
    std::stable_sort(sorted.begin(), sorted.end(),
        [](const store::Account* a, const store::Account* b) { return a->created_at < b->created_at; });
    std::vector<accounts::AccountView> views;
    for (const auto* account : sorted)
        views.push_back(accounts::account_view_from_record(*account));
    return views;
}

} // namespace

fs::path backup_partial_path(const fs::path& destination)
{
    std::string name = destination.filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return destination.parent_path() / (name + ".lumenpostbackup.partial");
}

namespace {

core::MailError write_failed_there(std::string cause)
{
    core::log_error(k_log_target, "backup.write_failed", { { "error", std::move(cause) } });
    return core::mail_error_with_message(core::storage_failure("backup.write_failed"),
        "The backup could not be written there. Choose another folder and try again.");
}

// The head every backup file of ours starts with.
constexpr std::string_view k_file_start = R"({"manifest":{"format":"lumenpost-backup")";

// A temporary file an earlier export left (killed before its rename) is ours when it is a regular
// file of this user that starts like a backup; anything else at that name is left alone.
void remove_stale_partial(const fs::path& partial)
{
    int fd = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    char start[k_file_start.size()] {};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
        && ::read(fd, start, sizeof start) == static_cast<ssize_t>(sizeof start)
        && std::string_view(start, sizeof start) == k_file_start;
    ::close(fd);
    if (ours)
        ::unlink(partial.c_str());
}

// A file for the export's ciphertext while the payload is written: without a name where the file
// system allows, else named and removed at once; either way nothing is left when the export ends.
core::Result<int> open_spill(const fs::path& folder)
{
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string name = (where / ".lumenpostbackup.spill-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(write_failed_there(std::strerror(errno)));
    ::unlink(name.c_str());
    return fd;
}

// The destination's folder must exist and be a folder before anything is gathered.
core::Result<void> check_destination_folder(const fs::path& destination)
{
    const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return std::unexpected(write_failed_there(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(write_failed_there(std::strerror(ENOTDIR)));
    return {};
}

} // namespace

core::Result<void> write_backup_file(const fs::path& destination, const std::function<bool(const core::PieceSink&)>& produce)
{
    const fs::path temporary = backup_partial_path(destination);
    remove_stale_partial(temporary);
    auto written = core::write_file_durably_unnamed(destination, temporary, produce, 0600);
    if (written)
        return {};
    core::log_error(k_log_target, "backup.write_failed", { { "error", written.error().text() } });
    // Only a failed rename leaves the temporary file behind; a refused one was never ours.
    if (written.error().stage == core::AtomicWriteStage::Rename) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    }
    auto error = core::storage_failure("backup.write_failed");
    return std::unexpected(core::mail_error_with_message(
        std::move(error), "The backup could not be written there. Choose another folder and try again."));
}

core::Result<void> write_backup_file(const fs::path& destination, std::string_view bytes)
{
    return write_backup_file(destination, [bytes](const core::PieceSink& sink) { return sink(bytes); });
}

core::Result<BackupCounts> backup_export(
    const BackupHandles& h, const fs::path& destination, std::string passphrase, const crypto::KdfParams& kdf)
{
    struct Wiper {
        std::string& text;
        ~Wiper() { core::secure_wipe(text); }
    } wipe_passphrase { passphrase };

    if (!accounts::applock_is_unlocked(h.applock))
        return std::unexpected(accounts::applock_locked_error());
    if (scalar_count(passphrase) < k_min_passphrase_chars)
        return std::unexpected(core::policy_violation_error(
            "Use a backup passphrase of at least 12 characters. It is the only thing protecting the file.",
            "backup.passphrase_too_short"));
    // The file is replaced, never opened: what stands there must be a regular file or nothing,
    // in a folder that exists.
    if (auto usable = core::check_regular_or_new(destination); !usable) {
        core::log_error(k_log_target, "backup.write_failed", { { "error", usable.error().text() } });
        return std::unexpected(core::mail_error_with_message(core::storage_failure("backup.write_failed"),
            "A backup can only be written as a regular file. Choose another name and try again."));
    }
    TRY(check_destination_folder(destination));
    // Everything but the messages is gathered first; the messages are written into the payload
    // text one by one as the folders are read, so none is held beside the text.
    BackupPayload payload;
    struct PayloadWiper {
        BackupPayload& payload;
        ~PayloadWiper() { wipe_payload(payload); }
    } wipe_gathered { payload };
    payload.extensions.emplace(std::string(k_keyring_extension), TRY(accounts::encode_keyring_extension(h.keys, h.accounts)));
    const std::int64_t created_at = now_unix();
    if (core::trim_unicode_white_space(passphrase).empty())
        return std::unexpected(integrity_error(
            "A backup passphrase is required. Without one the export is not protected.", "store.backup.empty_passphrase"));

    // The payload is sealed as it is written, into a spill file beside the destination: the
    // export holds one record at a time whatever the mailbox's size.
    StreamedSeal sealed(TRY(seal_parts_new(passphrase, kdf)), TRY(open_spill(destination.parent_path())));
    PayloadWriter& writer = sealed.writer();
    payload.accounts = TRY(h.accounts.list());
    for (const auto& account : payload.accounts)
        for (auto& mailbox : TRY(h.mailboxes.list(account.id)))
            payload.mailboxes.push_back(std::move(mailbox));
    TRY(writer.accounts(payload.accounts));
    TRY(writer.mailboxes(payload.mailboxes));
    for (const auto& mailbox : payload.mailboxes)
        TRY(h.messages.for_each_listed(mailbox.id, k_folder_message_limit, [&](store::Message&& message) {
            auto written = writer.message(message);
            wipe_message_body(message);
            return written;
        }));
    payload.contacts = TRY(h.contacts.list());
    payload.rules = TRY(h.rules.load());
    payload.prefs = TRY(store::list_prefs(h.prefs));
    TRY(writer.finish(payload.contacts, payload.rules, payload.prefs, payload.extensions));
    TRY(sealed.finish(created_at));

    TRY(write_backup_file(destination, [&](const core::PieceSink& sink) { return sealed.write(sink); }));
    return sealed.counts();
}

core::Result<bool> store_is_empty_locked(const BackupHandles& h, store::DbLock& lock)
{
    if (TRY(table_has_rows(lock, "SELECT EXISTS (SELECT 1 FROM accounts)", "store.accounts.list_failed")))
        return false;
    if (TRY(table_has_rows(lock, "SELECT EXISTS (SELECT 1 FROM contacts)", "store.contacts.list_failed")))
        return false;
    if (!TRY(h.rules.read(lock)).rules.empty())
        return false;
    return store::prefs_is_empty_locked(lock);
}

core::Result<bool> store_is_empty(const BackupHandles& h)
{
    auto lock = h.accounts.database().lock();
    return store_is_empty_locked(h, lock);
}

core::Result<bool> backup_can_restore(const BackupHandles& h)
{
    if (!accounts::applock_is_unlocked(h.applock))
        return std::unexpected(accounts::applock_locked_error());
    return store_is_empty(h);
}

namespace {

core::MailError too_large_file()
{
    return integrity_error("This file is too large to be a LumenPost backup.", "store.backup.too_large");
}

// The size fstat gave for an open source, within the largest backup.
core::Result<std::uint64_t> source_size(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(read_failed(std::strerror(errno)));
    if (static_cast<std::uint64_t>(st.st_size) > k_max_file_bytes)
        return std::unexpected(too_large_file());
    return static_cast<std::uint64_t>(st.st_size);
}

// The size fstat gave is read, and no more: a file that answers more than it reports (one still
// growing, or a stream such as a /proc file, which reports 0) is refused at its first byte past
// that size, so memory stays bounded by what the file said it was.
core::Result<void> check_no_more_than(int fd, std::uint64_t size)
{
    while (true) {
        char probe = 0;
        const ssize_t got = ::pread(fd, &probe, 1, static_cast<off_t>(size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(read_failed(std::strerror(errno)));
        if (got > 0)
            return std::unexpected(read_failed("the file holds more than its reported size"));
        return {};
    }
}

core::Result<PageBuffer> read_whole(int fd, std::uint64_t size)
{
    PageBuffer out;
    if (!out.resize(static_cast<std::size_t>(size)))
        return std::unexpected(read_failed(std::strerror(ENOMEM)));
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t got = ::pread(fd, out.data() + filled, out.size() - filled, static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(read_failed(std::strerror(errno)));
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    out.shrink(filled);
    return out;
}

} // namespace

core::Result<PageBuffer> read_backup_source(const fs::path& source)
{
    auto file = core::open_regular_file(source, core::RegularFileMode::Read);
    if (!file)
        return std::unexpected(read_failed(file.error().text()));
    const std::uint64_t size = TRY(source_size(file->fd()));
    TRY(check_no_more_than(file->fd(), size));
    return read_whole(file->fd(), size);
}

core::Result<OpenedBackup> open_backup_source(const fs::path& source, std::string_view passphrase)
{
    auto file = core::open_regular_file(source, core::RegularFileMode::Read);
    if (!file)
        return std::unexpected(read_failed(file.error().text()));
    const std::uint64_t size = TRY(source_size(file->fd()));
    TRY(check_no_more_than(file->fd(), size));
    if (auto streamed = TRY(open_backup_stream(file->fd(), size, passphrase)))
        return std::move(*streamed);
    // A layout the passes do not take is read whole.
    return open_backup_file(TRY(read_whole(file->fd(), size)), passphrase);
}

std::vector<accounts::AccountView> accounts_without_password(
    const credentials::CredentialStore& credentials, const std::vector<accounts::AccountView>& views)
{
    std::vector<accounts::AccountView> out;
    for (const auto& view : views) {
        auto password = credentials::credential_get(credentials, view.id);
        if (!password)
            out.push_back(view);
    }
    return out;
}

core::Result<std::size_t> forget_identities_without_account(const BackupHandles& h)
{
    const std::size_t forgotten = TRY(accounts::pgp_forget_identities_without_account(h.keys, h.accounts));
    if (forgotten != 0)
        core::log_info(
            k_log_target, "store.backup.orphan_identities_forgotten", { { "count", std::to_string(forgotten) } });
    return forgotten;
}

core::Result<RestoreReport> restore_backup_archive(
    const BackupHandles& h, const fs::path& source, std::string passphrase, const RestoreProgress& progress)
{
    struct Wiper {
        std::string& text;
        ~Wiper() { core::secure_wipe(text); }
    } wipe_passphrase { passphrase };

    if (!accounts::applock_is_unlocked(h.applock))
        return std::unexpected(accounts::applock_locked_error());
    // Nothing is read before the store is known to take a restore.
    if (!TRY(store_is_empty(h)))
        return std::unexpected(target_not_empty());
    auto opened = open_backup_source(source, passphrase);
    if (!opened)
        return std::unexpected(opened.error());
    // A restore killed before its commit leaves the identities its keyring apply wrote: they go
    // before this backup's keyring is checked, so its keys are the ones in use.
    TRY(forget_identities_without_account(h));
    BackupPayload& payload = opened->rest();
    struct PayloadWiper {
        BackupPayload& payload;
        ~PayloadWiper() { wipe_payload(payload); }
    } wipe_opened { payload };

    // The keyring is checked before anything is written, and applied once every record has
    // been written (the messages are read as they are written, so a damaged one can still
    // turn up late); the transaction below undoes it when it does not commit.
    std::optional<accounts::KeyringPlan> plan;
    if (auto section = find_keyring_extension(payload.extensions)) {
        auto checked = accounts::pgp_keyring_check(h.keys, *section);
        core::secure_wipe(*section);
        if (!checked)
            return std::unexpected(checked.error());
        plan.emplace(std::move(*checked));
    }
    std::optional<accounts::KeyringApplied> applied;
    auto undo_keyring = [&](core::MailError error) -> core::MailError {
        if (applied) {
            if (auto undone = accounts::pgp_keyring_undo(h.keys, std::move(applied->undo)); !undone)
                core::log_error(k_log_target, "store.backup.keyring_undo_failed",
                    { { "error", undone.error().diagnostic.value_or("") } });
            applied.reset();
        }
        return error;
    };

    RestoreReport report;
    report.counts = opened->manifest().counts;
    {
        auto lock = h.accounts.database().lock();
        auto tx = store::ImmediateTransaction::begin(lock);
        if (!tx) {
            core::log_error(k_log_target, "store.backup.transaction_failed", { { "error", tx.error() } });
            return std::unexpected(core::storage_failure("store.backup.transaction_failed"));
        }
        auto empty = store_is_empty_locked(h, lock);
        if (!empty)
            return std::unexpected(empty.error());
        if (!*empty)
            return std::unexpected(target_not_empty());

        std::uint64_t written = 0;
        auto step = [&](core::Result<void> result) -> std::optional<core::MailError> {
            if (!result)
                return result.error();
            ++written;
            if (progress)
                progress(written);
            return std::nullopt;
        };
        const std::int64_t at = opened->manifest().created_at;
        std::optional<core::MailError> failed;
        for (const auto& account : payload.accounts)
            if (!failed)
                failed = step(h.accounts.write_row(lock, account));
        for (const auto& mailbox : payload.mailboxes)
            if (!failed)
                failed = step(without_value(h.mailboxes.write_row(lock, mailbox)));
        while (!failed) {
            auto next = opened->next_message();
            if (!next) {
                failed = std::move(next.error());
                break;
            }
            if (!*next)
                break;
            store::Message& message = **next;
            resanitize(message);
            failed = step(without_value(h.messages.write_row(lock, message)));
            wipe_message_body(message);
        }
        for (const auto& contact : payload.contacts)
            if (!failed)
                failed = step(h.contacts.write_row(lock, contact));
        if (!failed)
            failed = step(h.rules.write(lock, payload.rules.rules, at));
        for (const auto& [name, value] : payload.prefs)
            if (!failed)
                failed = step(store::set_pref_locked(lock, h.prefs, name, value, at));
        if (!failed && plan) {
            auto apply = accounts::pgp_keyring_apply(h.keys, std::move(*plan));
            if (!apply) {
                failed = std::move(apply.error());
            } else {
                applied.emplace(std::move(*apply));
                failed = step({});
            }
        }
        if (failed) {
            tx->rollback();
            return std::unexpected(undo_keyring(std::move(*failed)));
        }
        report.identities_restored = applied ? applied->restored : 0;
        // The report is complete before the commit, so nothing can fail after it.
        report.accounts_needing_password
            = accounts_without_password(h.keys.credentials(), restored_views(payload.accounts));
        if (auto committed = tx->commit(); !committed) {
            core::log_error(k_log_target, "store.backup.commit_failed", { { "error", committed.error() } });
            return std::unexpected(undo_keyring(core::storage_failure("store.backup.commit_failed")));
        }
    }
    // Merging the index's pieces only speeds searches up; a failure is logged and changes nothing.
    for (const auto& account : payload.accounts)
        (void)store::tidy_search_index(h.messages.database(), account.id);
    return report;
}

std::string restore_report_to_json(const RestoreReport& report)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["accounts"] = report.counts.accounts;
    out["mailboxes"] = report.counts.mailboxes;
    out["messages"] = report.counts.messages;
    out["contacts"] = report.counts.contacts;
    out["rules"] = report.counts.rules;
    out["identitiesRestored"] = report.identities_restored;
    nlohmann::ordered_json views = nlohmann::ordered_json::array();
    for (const auto& v : report.accounts_needing_password) {
        nlohmann::ordered_json view = nlohmann::ordered_json::object();
        view["id"] = v.id;
        view["display_name"] = v.display_name;
        view["email_address"] = v.email_address;
        view["imap_host"] = v.imap_host;
        view["imap_port"] = v.imap_port;
        view["imap_tls"] = std::string(store::tls_mode_wire_name(static_cast<store::TlsModeWire>(v.imap_tls)));
        view["smtp_host"] = v.smtp_host;
        view["smtp_port"] = v.smtp_port;
        view["smtp_tls"] = std::string(store::tls_mode_wire_name(static_cast<store::TlsModeWire>(v.smtp_tls)));
        view["username"] = v.username;
        views.push_back(std::move(view));
    }
    out["accountsNeedingPassword"] = std::move(views);
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace backup
