// Calls the command dispatcher the way the window does, with a fuzzed command and JSON argument
// text, over a scratch data folder (in-memory credentials, no network: the one account's servers
// are a closed loopback port). Each call must get exactly one reply, and a refused call must leave
// every table, data-folder file and credential as it was.
//
// Input: the first byte picks the command from the table, the rest is the payload text. Inside
// the payload, the string "@a" stands for the account's id, and every string holding a '/' or
// under a member that names a file is replaced by a path inside the scratch folder, so no call
// writes outside it.
#include "../../tests/credentials/FakeBackend.h"
#include "../../tests/support/StoreSnapshot.h"
#include "accounts/Accounts.h"
#include "accounts/PgpStore.h"
#include "app/AppState.h"
#include "commands/Dispatcher.h"
#include "core/Address.h"
#include "core/Uuid.h"
#include "store/Accounts.h"
#include "store/Db.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A port nothing listens on: connections are refused at once.
constexpr std::uint16_t k_closed_port = 9;
// The folder is made again after this many calls, so an armed app lock or a removed account
// does not hide the other commands for the rest of the run.
constexpr int k_calls_per_folder = 200;

class Scratch {
public:
    Scratch()
        : m_backend(std::make_shared<credentials::testing::FaultyBackend>())
        , m_work(asio::make_work_guard(m_io))
        , m_dispatcher(m_io.get_executor())
    {
        m_dir = std::filesystem::temp_directory_path() / ("lp-fuzz-dispatch-" + core::uuid_v4());
        std::filesystem::create_directories(m_dir / "files");
        auto db = store::database_open_with_db_key(m_dir, crypto::Key32::random());
        if (!db)
            __builtin_trap();
        auto state = app::app_state_build(m_dir, std::move(*db), crypto::Key32::random(),
            credentials::CredentialStore(m_backend), crypto::KdfParams { "argon2id", 1, 8192, 1, 1 });
        if (!state)
            __builtin_trap();
        m_state = std::move(*state);
        m_dispatcher.register_state(m_state.get());

        store::Account account;
        account.id = core::uuid_v4_bytes();
        account.display_name = "Fuzz";
        account.email_address = core::mailbox_address_new(std::nullopt, "fuzz", "example.org");
        account.imap = { "127.0.0.1", k_closed_port, store::TlsMode::PlaintextLocalhostOnly, "fuzz",
            store::AuthMethod::Password };
        account.smtp = account.imap;
        account.credential_reference = store::uuid_text(account.id);
        if (!m_state->accounts->insert(account))
            __builtin_trap();
        m_account_id = store::uuid_text(account.id);
        if (!m_backend->write(store::account_password_entry(account), core::SecretString(std::string_view("pw"))))
            __builtin_trap();
        // The account's OpenPGP identity exists from the start, as after the account's first use: the
        // first command that needs it would otherwise create it, refused or not.
        if (!accounts::pgp_identity_ensure(*m_state->pgp, accounts::account_view_from_record(account)))
            __builtin_trap();

        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
    }

    ~Scratch()
    {
        m_work.reset();
        for (auto& t : m_threads)
            t.join();
        for (const auto& r : m_responders)
            if (r->extra_replies() != 0) {
                std::fprintf(stderr, "a command answered more than once\n");
                __builtin_trap();
            }
        m_state.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    const std::string& account_id() const { return m_account_id; }
    std::filesystem::path file_path(std::size_t n) const { return m_dir / "files" / ("f" + std::to_string(n % 4)); }

    std::string snapshot()
    {
        std::ostringstream out;
        {
            auto lock = m_state->db.lock();
            support::dump_tables(lock.handle(), out);
        }
        support::dump_files(m_dir, out);
        for (const auto& [user, secret] : m_backend->entries())
            out << "credential " << user << "=" << secret << "\n";
        return out.str();
    }

    /// One call; false when it was not a command (no reply expected). ok tells the reply's kind.
    bool call(std::string_view name, std::string payload, bool* ok)
    {
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        auto responder = std::make_shared<commands::Responder>(
            [promise](bool resolved, std::string) { promise->set_value(resolved); });
        m_responders.push_back(responder);
        if (!m_dispatcher.command_dispatch(
                commands::Invocation { std::string(name), commands::Payload(std::move(payload)), responder }))
            return false;
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            std::fprintf(stderr, "no reply from %.*s\n", static_cast<int>(name.size()), name.data());
            __builtin_trap();
        }
        *ok = future.get();
        return true;
    }

private:
    std::shared_ptr<credentials::testing::FaultyBackend> m_backend;
    std::filesystem::path m_dir;
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    commands::Dispatcher m_dispatcher;
    std::unique_ptr<app::AppState> m_state;
    std::string m_account_id;
    std::vector<std::thread> m_threads;
    std::vector<std::shared_ptr<commands::Responder>> m_responders;
};

// Members that name a file: every string under them becomes a scratch path, relative names too.
bool names_a_file(std::string_view key)
{
    return key == "destination" || key == "source" || key == "attachment_paths";
}

void rewrite_strings(nlohmann::json& value, const Scratch& scratch, std::size_t& paths, bool path = false)
{
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "@a" && !path)
            value = scratch.account_id();
        else if (path || text.find('/') != std::string::npos)
            value = scratch.file_path(paths++).string();
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            rewrite_strings(it.value(), scratch, paths, path || names_a_file(it.key()));
    } else if (value.is_array()) {
        for (auto& item : value)
            rewrite_strings(item, scratch, paths, path);
    }
}

// Made again every k_calls_per_folder calls and never destroyed at exit, where the libraries'
// own statics may already be gone.
Scratch* g_scratch = nullptr;
int g_calls = 0;

// The snapshot lines only one side holds, so a finding says what the refusal changed.
void print_changed_lines(const std::string& before, const std::string& after)
{
    auto lines = [](const std::string& text) {
        std::multiset<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.insert(line);
        return out;
    };
    const auto old_lines = lines(before);
    const auto new_lines = lines(after);
    for (const auto& line : old_lines)
        if (!new_lines.contains(line))
            std::fprintf(stderr, "- %.200s\n", line.c_str());
    for (const auto& line : new_lines)
        if (!old_lines.contains(line))
            std::fprintf(stderr, "+ %.200s\n", line.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const auto table = commands::command_table();
    const auto& spec = table[data[0] % table.size()];
    std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);

    if (!g_scratch || g_calls >= k_calls_per_folder) {
        delete g_scratch;
        g_scratch = new Scratch();
        g_calls = 0;
    }
    ++g_calls;

    // Text that parses is rewritten and sent as the window would write it; other text goes as it is.
    auto parsed = nlohmann::json::parse(payload, nullptr, false);
    if (!parsed.is_discarded()) {
        std::size_t paths = 0;
        rewrite_strings(parsed, *g_scratch, paths);
        payload = parsed.dump();
    } else if (payload.find('/') != std::string::npos) {
        return 0;
    }

    const std::string before = g_scratch->snapshot();
    bool ok = false;
    if (!g_scratch->call(spec.name, std::move(payload), &ok))
        __builtin_trap(); // every table entry is a command
    if (!ok) {
        const std::string after = g_scratch->snapshot();
        if (after == before)
            return 0;
        std::fprintf(stderr, "%.*s was refused but changed the data folder\n", static_cast<int>(spec.name.size()),
            spec.name.data());
        print_changed_lines(before, after);
        __builtin_trap();
    }
    return 0;
}
