#include "accounts/AccountGate.h"

#include "accounts/Accounts.h"

namespace accounts {

AccountGate::Hold::Hold(AccountGate* gate, std::optional<std::string> id)
    : m_gate(gate)
    , m_id(std::move(id))
{
}

AccountGate::Hold::Hold(Hold&& other) noexcept
    : m_gate(other.m_gate)
    , m_id(std::move(other.m_id))
{
    other.m_gate = nullptr;
}

AccountGate::Hold::~Hold()
{
    if (m_gate)
        m_gate->release(m_id);
}

AccountGate::Hold AccountGate::hold(std::string_view account_id)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_all && !m_held.contains(account_id); });
    m_held.emplace(account_id);
    return Hold(this, std::string(account_id));
}

AccountGate::Hold AccountGate::hold_all()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_all; });
    // Taken at once, so no new single hold starts; then the ones running end.
    m_all = true;
    m_changed.wait(lock, [&] { return m_held.empty(); });
    return Hold(this, std::nullopt);
}

void AccountGate::release(const std::optional<std::string>& id)
{
    {
        std::lock_guard lock(m_mutex);
        if (id) {
            auto found = m_held.find(*id);
            if (found != m_held.end())
                m_held.erase(found);
        } else {
            m_all = false;
        }
    }
    m_changed.notify_all();
}

AccountGate& account_gate()
{
    static AccountGate gate;
    return gate;
}

core::Result<AccountGate::Hold> hold_existing_account(store::AccountStore& accounts, std::string_view account_id)
{
    auto id = parse_account_id(account_id);
    if (!id)
        return std::unexpected(std::move(id).error());
    auto hold = account_gate().hold(store::uuid_text(*id));
    auto found = accounts.get(*id);
    if (!found)
        return std::unexpected(std::move(found).error());
    return hold;
}

core::Result<AccountEngine> pgp_identity_ensure_existing(
    PgpKeyStore& keys, store::AccountStore& accounts, const AccountView& account, const GatePass* pass)
{
    auto held = hold_existing_account(accounts, account.id);
    if (!held)
        return std::unexpected(std::move(held).error());
    return pgp_identity_ensure(keys, account, pass);
}

} // namespace accounts
