// Test backends: an in-memory credential store, and failure injection (per operation and user
// name, or for every user) wrapped around any backend, the real Secret Service one included.
#pragma once

#include "credentials/Credentials.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace credentials::testing {

enum class Op { Read, Write, Remove };

class FaultyBackend : public CredentialBackend {
public:
    /// Over the given backend; with none, over an in-memory map.
    explicit FaultyBackend(std::shared_ptr<CredentialBackend> inner = nullptr)
        : m_inner(std::move(inner))
    {
    }

    /// Fails the operation for this user (an empty user: for every user) with the given kind.
    void fail(Op op, std::string user = {}, BackendFailure kind = BackendFailure::Failed)
    {
        std::lock_guard hold(m_mutex);
        m_failures[{ op, std::move(user) }] = kind;
    }
    void heal()
    {
        std::lock_guard hold(m_mutex);
        m_failures.clear();
    }
    /// What the in-memory map holds (only without an inner backend).
    std::map<std::string, std::string> entries() const
    {
        std::lock_guard hold(m_mutex);
        return m_entries;
    }
    /// Holds every call of `op` for `user` until resume(); wait_held() answers once one is held.
    void hold(Op op, std::string user)
    {
        std::lock_guard hold(m_mutex);
        m_hold = { op, std::move(user) };
    }
    bool wait_held(std::chrono::seconds limit)
    {
        std::unique_lock hold(m_mutex);
        return m_changed.wait_for(hold, limit, [&] { return m_held > 0; });
    }
    void resume()
    {
        {
            std::lock_guard hold(m_mutex);
            m_hold.reset();
        }
        m_changed.notify_all();
    }
    int calls(Op op) const
    {
        std::lock_guard hold(m_mutex);
        auto found = m_calls.find(op);
        return found == m_calls.end() ? 0 : found->second;
    }

    std::expected<core::SecretString, BackendError> read(std::string_view user) override
    {
        if (auto injected = injected_failure(Op::Read, user))
            return std::unexpected(*injected);
        if (m_inner)
            return m_inner->read(user);
        std::lock_guard hold(m_mutex);
        auto found = m_entries.find(std::string(user));
        if (found == m_entries.end())
            return std::unexpected(BackendError { BackendFailure::NoEntry, "no entry" });
        return core::SecretString(std::string_view(found->second));
    }
    std::expected<void, BackendError> write(std::string_view user, const core::SecretString& secret) override
    {
        if (auto injected = injected_failure(Op::Write, user))
            return std::unexpected(*injected);
        if (m_inner)
            return m_inner->write(user, secret);
        std::lock_guard hold(m_mutex);
        m_entries[std::string(user)] = std::string(secret.view());
        return {};
    }
    std::expected<void, BackendError> remove(std::string_view user) override
    {
        if (auto injected = injected_failure(Op::Remove, user))
            return std::unexpected(*injected);
        if (m_inner)
            return m_inner->remove(user);
        std::lock_guard hold(m_mutex);
        if (m_entries.erase(std::string(user)) == 0)
            return std::unexpected(BackendError { BackendFailure::NoEntry, "no entry" });
        return {};
    }

private:
    std::optional<BackendError> injected_failure(Op op, std::string_view user)
    {
        std::unique_lock hold(m_mutex);
        ++m_calls[op];
        if (m_hold && m_hold->first == op && m_hold->second == user) {
            ++m_held;
            m_changed.notify_all();
            m_changed.wait(hold, [&] { return !m_hold; });
            --m_held;
        }
        for (const std::string& key : { std::string(user), std::string() }) {
            auto found = m_failures.find({ op, key });
            if (found != m_failures.end())
                return BackendError { found->second, "injected failure" };
        }
        return std::nullopt;
    }

    std::shared_ptr<CredentialBackend> m_inner;
    mutable std::mutex m_mutex;
    std::map<std::pair<Op, std::string>, BackendFailure> m_failures;
    std::map<std::string, std::string> m_entries;
    std::map<Op, int> m_calls;
    std::optional<std::pair<Op, std::string>> m_hold;
    int m_held = 0;
    std::condition_variable m_changed;
};

} // namespace credentials::testing
