// Module mail_ops, folder roles: the Sent and Drafts folders of each server login as its last
// folder listing named them, kept for the life of the process, so that a send or a saved draft
// needs no LIST. Every listing made through list_folders replaces what is kept for its login; a
// caller whose remembered name is refused forgets it, lists again and tries once more.
#pragma once

#include "core/Error.h"
#include "imap/Session.h"
#include "mailops/MailOps.h"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace mailops {

/// The folders a listing gives a role to; none where it gives none.
struct FolderRoles {
    /// The first folder marked \Sent.
    std::optional<std::string> sent;
    /// The first folder marked \Drafts, else the first named "Drafts" in any case.
    std::optional<std::string> drafts;

    bool operator==(const FolderRoles&) const = default;
};

FolderRoles folder_roles_of(const std::vector<imap::ListedMailbox>& listed);

/// What the last listing of the target's login (host, port and user name) found; none when no
/// listing was kept for it, or it was forgotten since.
std::optional<FolderRoles> remembered_folder_roles(const ImapTarget& target);
/// Keeps the listing's roles for the target's login, replacing what was kept.
void remember_folder_roles(const ImapTarget& target, const std::vector<imap::ListedMailbox>& listed);
/// Drops what is kept for the target's login: the next look-up lists the folders again.
void forget_folder_roles(const ImapTarget& target);

/// LIST on the session; a listing that succeeds is kept for the target's login.
asio::awaitable<core::Result<std::vector<imap::ListedMailbox>>> list_folders(
    imap::ImapSession& session, const ImapTarget& target);

} // namespace mailops
