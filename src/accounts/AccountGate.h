// Per-account serialisation of the writers of an account's secrets and rows against its removal:
// the removal (and the app-lock reset, which erases every account) holds the account while it
// runs, and every writer holds it while it checks that the account still exists and writes. So a
// writer either finishes before the removal starts, or finds the account gone.
#pragma once

#include "accounts/PgpStore.h"
#include "core/Error.h"
#include "store/Accounts.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace accounts {

class AccountGate {
public:
    /// One account held (or every account, for the reset) until the hold is destroyed.
    class Hold {
    public:
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        ~Hold();

    private:
        friend class AccountGate;
        Hold(AccountGate* gate, std::optional<std::string> id);
        AccountGate* m_gate;
        std::optional<std::string> m_id; ///< none: every account
    };

    /// Waits until no other hold covers the account (its canonical id text), then holds it.
    [[nodiscard]] Hold hold(std::string_view account_id);
    /// Waits until no account is held, then holds all of them.
    [[nodiscard]] Hold hold_all();

private:
    void release(const std::optional<std::string>& id);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<std::string, std::less<>> m_held;
    bool m_all = false;
};

/// The process's one gate (the stores it guards are the process's one database and keyring).
AccountGate& account_gate();

/// Holds the account and checks that its row still exists; "This account no longer exists."
/// ("store.accounts.not_found") when it does not. The writer writes while the hold lives.
[[nodiscard]] core::Result<AccountGate::Hold> hold_existing_account(
    store::AccountStore& accounts, std::string_view account_id);

/// pgp_identity_ensure for an account held and known to exist, so no identity is made (or its
/// passphrase stored) for an account that a removal has just taken away.
[[nodiscard]] core::Result<AccountEngine> pgp_identity_ensure_existing(
    PgpKeyStore& keys, store::AccountStore& accounts, const AccountView& account, const GatePass* pass = nullptr);

} // namespace accounts
