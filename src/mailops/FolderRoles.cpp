// Module mail_ops, folder roles: one map from a login to its folders' roles, under one mutex
// (commands of several accounts run at once).
#include "mailops/FolderRoles.h"

#include "core/Ascii.h"
#include "imap/Commands.h"

#include <map>
#include <mutex>

namespace mailops {

namespace {

// The login a listing belongs to: the same server account whatever local account reached it.
std::string login_key(const ImapTarget& target)
{
    // The line breaks keep the fields apart: without them host "mail1" with port 43 and host
    // "mail" with port 143 would give one key for the same user.
    return target.username + '\n' + target.host + '\n' + std::to_string(target.port);
}

class RoleMemory {
public:
    std::optional<FolderRoles> get(const std::string& key)
    {
        std::lock_guard hold(m_mutex);
        auto found = m_roles.find(key);
        if (found == m_roles.end())
            return std::nullopt;
        // The copy is made while the lock is held, so a later set or drop from another thread
        // cannot change what the caller reads.
        return found->second;
    }
    void set(const std::string& key, FolderRoles roles)
    {
        std::lock_guard hold(m_mutex);
        m_roles.insert_or_assign(key, std::move(roles));
    }
    void drop(const std::string& key)
    {
        std::lock_guard hold(m_mutex);
        m_roles.erase(key);
    }

private:
    std::mutex m_mutex;
    std::map<std::string, FolderRoles> m_roles;
};

RoleMemory& memory()
{
    static RoleMemory s_memory;
    return s_memory;
}

} // namespace

// Works in two passes so that a \Drafts mark anywhere in the listing wins over a folder merely
// named "drafts" that comes earlier. Sent has no such fallback by name and stays empty without a
// mark.
FolderRoles folder_roles_of(const std::vector<imap::ListedMailbox>& listed)
{
    FolderRoles roles;
    for (const auto& m : listed) {
        if (!roles.sent && m.special_use == imap::SpecialUse::Sent)
            roles.sent = m.name;
        if (!roles.drafts && m.special_use == imap::SpecialUse::Drafts)
            roles.drafts = m.name;
    }
    if (!roles.drafts)
        for (const auto& m : listed)
            if (core::ascii_iequals(m.name, "drafts")) {
                roles.drafts = m.name;
                break;
            }
    return roles;
}

std::optional<FolderRoles> remembered_folder_roles(const ImapTarget& target)
{
    return memory().get(login_key(target));
}

void remember_folder_roles(const ImapTarget& target, const std::vector<imap::ListedMailbox>& listed)
{
    // A listing that gives no roles is stored too. The look-up then returns a FolderRoles with
    // both fields empty, which differs from the nullopt of a login never listed.
    memory().set(login_key(target), folder_roles_of(listed));
}

void forget_folder_roles(const ImapTarget& target)
{
    memory().drop(login_key(target));
}

asio::awaitable<core::Result<std::vector<imap::ListedMailbox>>> list_folders(
    imap::ImapSession& session, const ImapTarget& target)
{
    auto listed = co_await imap::imap_list_mailboxes(session);
    // A failed listing leaves the roles remembered earlier in place.
    if (listed)
        remember_folder_roles(target, *listed);
    co_return listed;
}

} // namespace mailops
