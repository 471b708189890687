// The body of every folder-bound server operation: open a session, select the folder under the
// UIDVALIDITY guard, act, and send LOGOUT whatever happened (its result dropped).
#pragma once

#include "imap/Commands.h"
#include "mailops/MailOps.h"

namespace mailops {

template<typename T, typename Act>
asio::awaitable<core::Result<T>> on_selected_folder(const ImapTarget& target, const MailboxRef& folder, Act act)
{
    auto opened = co_await open_imap_session(target);
    if (!opened)
        co_return std::unexpected(std::move(opened.error()));
    imap::ImapSession session = std::move(*opened);
    core::Result<T> result = std::unexpected(core::mail_error(core::ErrorCode::Internal, "mail_ops.not_run"));
    auto guarded = co_await select_expecting_uidvalidity(session, folder);
    if (guarded)
        result = co_await act(session);
    else
        result = std::unexpected(std::move(guarded.error()));
    auto dropped = co_await imap::imap_logout(session);
    (void)dropped;
    co_return result;
}

} // namespace mailops
