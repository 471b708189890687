// The dispatcher over a real application state: a temporary data folder with its own "mail.db",
// lock, key store and settings files, a runtime of two threads, and a credential store (the real
// Secret Service of the keyring session, or the in-memory test backend). `call` sends one
// invocation and waits for its one reply; `snapshot` dumps the tables, files and credentials so a
// test can prove that a refused call changed nothing.
#pragma once

#include "../credentials/FakeBackend.h"
#include "../support/StoreSnapshot.h"
#include "app/AppState.h"
#include "commands/Dispatcher.h"
#include "core/Uuid.h"
#include "store/Db.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace commands::testing {

inline crypto::KdfParams test_kdf()
{
    return { "argon2id", 1, 8192, 1, 1 };
}

struct Reply {
    bool handled = true;
    bool ok = false;
    std::string json;

    bool operator==(const Reply&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Reply& r)
{
    return os << (r.handled ? (r.ok ? "resolved " : "rejected ") : "not handled ") << r.json;
}

inline Reply resolved(std::string json)
{
    return { true, true, std::move(json) };
}
inline Reply rejected(std::string json)
{
    return { true, false, std::move(json) };
}
/// A rejection whose value is the shell's text as a JSON string.
inline Reply shell_error(std::string_view text)
{
    return { true, false, core::json::json_string(text) };
}

class Harness {
public:
    explicit Harness(std::shared_ptr<credentials::CredentialBackend> backend)
        : m_backend(std::move(backend))
        , m_work(asio::make_work_guard(m_io))
        , m_dispatcher(m_io.get_executor())
    {
        m_dir = std::filesystem::temp_directory_path() / ("lp-commands-" + core::uuid_v4());
        std::filesystem::create_directories(m_dir);
        auto db = store::database_open_with_db_key(m_dir, crypto::Key32::random());
        EXPECT_TRUE(db);
        auto state = app::app_state_build(
            m_dir, *db, crypto::Key32::random(), credentials::CredentialStore(m_backend), test_kdf());
        EXPECT_TRUE(state) << (state ? "" : state.error().diagnostic.value_or(""));
        if (state)
            m_state = std::move(*state);
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
    }

    ~Harness()
    {
        m_work.reset();
        for (auto& t : m_threads)
            t.join();
        for (const auto& r : m_responders)
            EXPECT_EQ(r->extra_replies(), 0U) << "a command answered more than once";
        m_state.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    void register_state() { m_dispatcher.register_state(m_state.get()); }
    app::AppState& state() { return *m_state; }
    const std::filesystem::path& dir() const { return m_dir; }
    Dispatcher& dispatcher() { return m_dispatcher; }

    Reply call(std::string_view name, std::string payload = "{}") { return send(name, Payload(std::move(payload))); }
    Reply call_bytes(std::string_view name, std::vector<std::uint8_t> bytes)
    {
        return send(name, Payload(RawBytes { std::move(bytes) }));
    }

    /// Sends without waiting; the future gives the reply.
    std::future<Reply> start(std::string_view name, Payload payload, bool* handled)
    {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        auto responder = std::make_shared<Responder>(
            [promise](bool ok, std::string json) { promise->set_value(Reply { true, ok, std::move(json) }); });
        m_responders.push_back(responder);
        *handled = m_dispatcher.command_dispatch(Invocation { std::string(name), std::move(payload), responder });
        return future;
    }

    /// Tables (every row, in rowid order), data-folder files and credential entries, as text.
    std::string snapshot()
    {
        std::ostringstream out;
        {
            auto lock = m_state->db.lock();
            support::dump_tables(lock.handle(), out);
        }
        support::dump_files(m_dir, out);
        if (auto* fake = dynamic_cast<credentials::testing::FaultyBackend*>(m_backend.get()))
            for (const auto& [user, secret] : fake->entries())
                out << "credential " << user << "=" << secret << "\n";
        return out.str();
    }

private:
    Reply send(std::string_view name, Payload payload)
    {
        bool handled = false;
        auto future = start(name, std::move(payload), &handled);
        if (!handled)
            return Reply { false, false, core::json::json_string(not_found_text(name)) };
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply from " << name;
            return Reply { true, false, "<no reply>" };
        }
        return future.get();
    }

    std::shared_ptr<credentials::CredentialBackend> m_backend;
    std::filesystem::path m_dir;
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    Dispatcher m_dispatcher;
    std::unique_ptr<app::AppState> m_state;
    std::vector<std::thread> m_threads;
    std::vector<std::shared_ptr<Responder>> m_responders;
};

inline std::int64_t now_secs()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/// The reply's error diagnostic, or the whole reply in angle brackets when it has none.
inline std::string diagnostic(const Reply& r)
{
    auto v = nlohmann::json::parse(r.json, nullptr, false);
    return v.is_object() && v["diagnostic"].is_string() ? v["diagnostic"].get<std::string>() : "<" + r.json + ">";
}

/// A stored account on example.org hosts (no server behind them).
inline core::UuidBytes add_example_account(Harness& h)
{
    store::Account account;
    account.id = core::uuid_v4_bytes();
    account.display_name = "A";
    account.email_address = core::mailbox_address_new(std::nullopt, "a", "example.org");
    account.imap = { "imap.example.org", 993, store::TlsMode::Implicit, "a", store::AuthMethod::Password };
    account.smtp = { "smtp.example.org", 465, store::TlsMode::Implicit, "a", store::AuthMethod::Password };
    account.credential_reference = store::uuid_text(account.id);
    EXPECT_TRUE(h.state().accounts->insert(account));
    return account.id;
}

} // namespace commands::testing
