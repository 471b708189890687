// Module mailbox_cache: folder look-ups by id and by exact remote name, and the stored folder list.
// Look-up failures are logged and answered as absent; only the list passes its error up.
#include "mailops/Caches.h"

#include "core/Log.h"

namespace mailops {

namespace {

constexpr std::string_view k_target = "penumbrix_mail::mailbox_cache";

std::string error_text(const core::MailError& error)
{
    return core::mail_error_debug(error);
}

} // namespace

std::optional<store::Mailbox> mailbox_cache_get(store::MailboxStore& mailboxes, const core::UuidBytes& id)
{
    auto found = mailboxes.get(id);
    if (!found) {
        core::log_debug(k_target, "mailbox_cache.get_missing", { { "error", error_text(found.error()) } });
        return std::nullopt;
    }
    return std::move(*found);
}

std::optional<store::Mailbox> mailbox_cache_resolve(
    store::MailboxStore& mailboxes, const core::UuidBytes& account_id, std::string_view name)
{
    auto found = mailboxes.find_by_remote(account_id, name);
    if (!found) {
        core::log_warn(k_target, "mailbox_cache.resolve_failed", { { "error", error_text(found.error()) } });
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

} // namespace mailops
