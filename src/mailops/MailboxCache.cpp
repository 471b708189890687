// Module mailbox_cache: folder look-ups by id and by exact remote name, the stored folder list, and
// the folder rows kept in step with the server's listing. Look-up failures are logged and answered
// as absent; only the list passes its error up.
#include "mailops/Caches.h"

#include "core/Log.h"
#include "mailops/MailOps.h"

#include <algorithm>

namespace mailops {

namespace {

constexpr std::string_view k_mailbox_cache_target = "penumbrix_mail_desktop::mailbox_cache";

std::string mailbox_cache_error_text(const core::MailError& error)
{
    return core::mail_error_debug(error);
}

} // namespace

std::optional<store::Mailbox> mailbox_cache_get(store::MailboxStore& mailboxes, const core::UuidBytes& id)
{
    auto found = mailboxes.get(id);
    if (!found) {
        core::log_debug(k_mailbox_cache_target, "mailbox_cache.get_missing", { { "error", mailbox_cache_error_text(found.error()) } });
        return std::nullopt;
    }
    return std::move(*found);
}

std::optional<store::Mailbox> mailbox_cache_resolve(
    store::MailboxStore& mailboxes, const core::UuidBytes& account_id, std::string_view name)
{
    // A failed query and an unknown name both reach the caller as no mailbox; the difference shows
    // only in the log.
    auto found = mailboxes.find_by_remote(account_id, name);
    if (!found) {
        core::log_warn(k_mailbox_cache_target, "mailbox_cache.resolve_failed", { { "error", mailbox_cache_error_text(found.error()) } });
        return std::nullopt;
    }
    return std::move(*found);
}

std::optional<core::UuidBytes> mailbox_cache_lookup(
    store::MailboxStore& mailboxes, const core::UuidBytes& account_id, std::string_view name)
{
    auto found = mailbox_cache_resolve(mailboxes, account_id, name);
    if (!found)
        return std::nullopt;
    return found->id;
}

core::Result<std::vector<CachedMailbox>> mailbox_cache_list(
    store::MailboxStore& mailboxes, const core::UuidBytes& account_id)
{
    auto listed = TRY(mailboxes.list(account_id));
    std::vector<CachedMailbox> out;
    out.reserve(listed.size());
    for (auto& m : listed)
        out.push_back(
            CachedMailbox { std::move(m.remote_identifier), store::special_use_to_sql(m.special_use), m.delimiter });
    return out;
}

namespace {

bool remember_one(store::MailboxStore& mailboxes, const core::UuidBytes& account_id,
    const imap::ListedMailbox& entry, std::int64_t now)
{
    store::Mailbox box;
    // A known folder keeps its id and created_at, because stored messages refer to their folder by
    // that id and a new one would cut them off. The fields set below are overwritten from the
    // listing.
    if (auto known = mailbox_cache_resolve(mailboxes, account_id, entry.name)) {
        box = std::move(*known);
    } else {
        box.id = core::uuid_v4_bytes();
        box.created_at = now;
    }
    box.account_id = account_id;
    box.remote_identifier = entry.name;
    box.display_name = entry.name;
    // The cast carries the bare number over, so both SpecialUse enumerations must give the same
    // kind the same value; adding a kind to one alone could store the wrong one.
    box.special_use = static_cast<store::SpecialUse>(entry.special_use);
    // A folder without a delimiter (a flat name space) is stored as none, not as an empty string.
    box.delimiter = entry.delimiter ? std::optional<std::string>(std::string(1, *entry.delimiter)) : std::nullopt;
    // A known row may bring attributes from an earlier pass; they are not kept.
    box.attributes.clear();
    box.updated_at = now;
    auto stored = mailboxes.upsert(box);
    if (!stored)
        core::log_warn(k_mailbox_cache_target, "mailbox_cache.remember_failed", { { "error", mailbox_cache_error_text(stored.error()) } });
    return stored.has_value();
}

} // namespace

// First every listed folder is stored, then the rows the listing no longer names are removed.
// Failures are logged and left out of the counts, so one bad row does not stop the others. With
// INBOX and Work listed, and INBOX and Old stored before, the result is stored 2, removed 1.
ListingRemembered mailbox_cache_remember(store::MailboxStore& mailboxes, const core::UuidBytes& account_id,
    const std::vector<imap::ListedMailbox>& listed, std::int64_t now)
{
    ListingRemembered done;
    for (const auto& entry : listed)
        done.stored += remember_one(mailboxes, account_id, entry, now) ? 1 : 0;
    // Every account has an INBOX (RFC 3501 §5.1): a listing without any folder is not taken to
    // mean that every folder was deleted.
    if (listed.empty())
        return done;
    auto known = mailboxes.list(account_id);
    if (!known) {
        core::log_warn(k_mailbox_cache_target, "mailbox_cache.reconcile_failed", { { "error", mailbox_cache_error_text(known.error()) } });
        return done;
    }
    for (const auto& box : *known) {
        // The comparison is with the listing, not with the rows just written, so a folder whose
        // write failed keeps its old row. INBOX matches in any ASCII case.
        const bool still_listed = std::ranges::any_of(
            listed, [&](const imap::ListedMailbox& entry) { return same_mailbox_name(entry.name, box.remote_identifier); });
        if (still_listed)
            continue;
        auto removed = mailboxes.remove(account_id, box.id);
        if (!removed) {
            core::log_warn(k_mailbox_cache_target, "mailbox_cache.remove_failed", { { "error", mailbox_cache_error_text(removed.error()) } });
            continue;
        }
        // A call that succeeds can still report that it removed nothing; only a real removal is
        // counted and logged.
        if (*removed) {
            ++done.removed;
            core::log_info(k_mailbox_cache_target, "mailbox_cache.folder_removed", { { "mailbox_id", core::uuid_format(box.id) } });
        }
    }
    return done;
}

} // namespace mailops
