/*
 * Gives the mail operation tests their throwaway surroundings: a temporary store with random keys,
 * private Dovecot, Cyrus and Exim servers, and ways to plant and inspect mail. Server state is
 * reached by two routes, doveadm commands whose printed text is parsed, and the program's own IMAP
 * session code driven by run_io. Accounts and targets are built from a map of settings, so the
 * same helpers serve the shared servers and the private ones, whose env() uses the same keys.
 * Objects that own a temporary directory first shut down whatever uses it and then delete it.
 */
#include "Support.h"

#include "../support/ServerEnv.h"

#include "crypto/Key.h"
#include "imap/Commands.h"
#include "imap/Transport.h"
#include "store/Sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// POSIX leaves this declaration to the program. spawn() passes it on so that the child gets the
// test's own environment.
extern char** environ;

namespace mailops::testing {

// An error without a diagnostic gives an empty string, so a comparison in a test fails plainly
// instead of throwing.
std::string key_of(const core::MailError& e)
{
    return e.diagnostic.value_or("");
}

TestStore::TestStore()
{
    std::random_device rd;
    m_dir = std::filesystem::temp_directory_path() / ("lp-mailops-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(m_dir);
    auto opened = store::database_open_with_db_key(m_dir, crypto::Key32::random());
    // Thrown rather than asserted, since the fatal gtest assertions return from the function and
    // cannot be used in a constructor.
    if (!opened)
        throw std::runtime_error("database did not open");
    m_db = *opened;
    auto root = crypto::Key32::random();
    m_mailboxes = std::make_unique<store::MailboxStore>(m_db, root);
    m_messages = std::make_unique<store::MessageStore>(m_db, root);
    m_changes = std::make_unique<store::ChangeQueueStore>(store::change_queue_store_new(m_db, root));
    m_account = core::uuid_v4_bytes();
    // The x'01' blobs only fill the sealed columns and were not sealed with any key. The row gives
    // other rows an account id to refer to; it is not an account that can be loaded and read.
    exec("INSERT INTO accounts (id, display_name_sealed, email_address_sealed, provider_type, imap_config_sealed, "
         "smtp_config_sealed, sync_policy, attachment_policy, remote_content_policy, draft_policy, encryption_policy, "
         "created_at, updated_at) VALUES ('"
        + core::uuid_format(m_account) + "', x'01', x'01', 'Generic', x'01', x'01', '', '', '', '', '', 0, 0);");
}

// The stores go before the database handle, and the handle before the files. The error_code
// overload keeps a failed removal from throwing out of the destructor.
TestStore::~TestStore()
{
    m_changes.reset();
    m_messages.reset();
    m_mailboxes.reset();
    m_db = store::Database {};
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

store::Mailbox TestStore::plant_folder(
    std::string name, std::optional<std::uint32_t> uid_validity, std::optional<std::uint32_t> last_uid)
{
    store::Mailbox m;
    m.id = core::uuid_v4_bytes();
    m.account_id = m_account;
    // Copied here and moved on the next line, so these two assignments cannot change places.
    m.display_name = name;
    m.remote_identifier = std::move(name);
    m.uid_validity = uid_validity;
    m.last_uid = last_uid;
    auto id = m_mailboxes->upsert(m);
    EXPECT_TRUE(id.has_value());
    // The stored row's id may differ from the one generated above, so the caller gets the one
    // upsert() reports. If the upsert fails, the test is marked failed and the generated id stays.
    m.id = id.value_or(m.id);
    return m;
}

// The message pointer stays null on success, which both the output expression and sqlite3_free
// accept.
void TestStore::exec(const std::string& sql)
{
    auto lock = m_db.lock();
    char* message = nullptr;
    int rc = sqlite3_exec(lock.handle(), sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
    sqlite3_free(message);
}

// Reads the first column of the first row as text. No row, or a failed statement, gives an empty
// string, while an SQL NULL gives the word NULL, so a test can tell the two apart.
std::string TestStore::scalar(const std::string& sql)
{
    auto lock = m_db.lock();
    auto st = store::Statement::prepare(lock, sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st)
        return "";
    auto row = st->step();
    if (!row || !*row)
        return "";
    const unsigned char* text = sqlite3_column_text(st->raw(), 0);
    // The text belongs to the statement, so it is copied into the returned string before st is
    // destroyed.
    return text ? reinterpret_cast<const char*>(text) : "NULL";
}

std::map<std::string, std::string> server_env()
{
    return lumenpost::testing::read_server_env();
}

// popen captures standard output alone, which is why callers add 2>&1 when they want the error
// text too. Reading to the end before pclose keeps the command from blocking on a full pipe.
std::string shell(const std::string& command, bool allow_failure)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "popen failed: " << command;
        return out;
    }
    std::array<char, 4096> buffer {};
    std::size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    int status = pclose(pipe);
    if (!allow_failure) {
        // The exit code means something only after a normal exit, so a command killed by a signal
        // counts as a failure as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
    }
    return out;
}

// The random offset is even, from 0 to 1998: a draw of 1234567 gives 567 * 2 = 1134. That leaves
// m_port + 1, which script() passes as the second port, free of any other instance's first port
// when both use the same even or odd base.
PrivateDovecot::PrivateDovecot(std::string name, std::string switches, std::uint16_t port_base)
    : m_name(std::move(name))
    , m_switches(std::move(switches))
    , m_dir(std::filesystem::temp_directory_path() / ("lp-dove-" + m_name + "-" + std::to_string(std::random_device {}())))
    , m_port(static_cast<std::uint16_t>(port_base + std::random_device {}() % 1000 * 2))
{
    std::filesystem::create_directories(m_dir);
    m_conf = script("private-start", true);
    while (!m_conf.empty() && m_conf.back() == '\n')
        m_conf.pop_back();
    // Keeps the last line the script printed. With the trailing newlines gone,
    // "ready\n/tmp/d.conf" becomes "/tmp/d.conf"; for a single line rfind gives npos, and npos + 1
    // wraps to 0, which keeps it whole.
    m_conf = m_conf.substr(m_conf.rfind('\n') + 1);
}

PrivateDovecot::~PrivateDovecot()
{
    script("private-stop", false);
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

PrivateCyrus::PrivateCyrus(std::string name)
    : m_name(std::move(name))
    , m_dir(std::filesystem::temp_directory_path() / ("lp-cyrus-" + m_name + "-" + std::to_string(std::random_device {}())))
    , m_port(static_cast<std::uint16_t>(24000 + std::random_device {}() % 1000 * 2))
{
    std::filesystem::create_directories(m_dir);
    // Sets mode 0755 whatever the umask left, so server processes under another user can enter the
    // directory.
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read
            | std::filesystem::perms::group_exec | std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    // The appended echo puts the script's exit code into the output, because the status of the
    // whole command is that of echo. A failed start therefore does not fail the test here: it
    // leaves m_running false and the reason in m_output.
    m_output = shell("LP_SERVERS_DIR='" + m_dir.string() + "' bash '" MAIL_SOURCE_DIR "/scripts/servers.d/cyrus.sh' private-start "
            + m_name + " " + std::to_string(m_port) + " 2>&1; echo \"rc=$?\"",
        true);
    m_running = m_output.find("rc=0") != std::string::npos;
}

PrivateCyrus::~PrivateCyrus()
{
    shell("LP_SERVERS_DIR='" + m_dir.string() + "' bash '" MAIL_SOURCE_DIR "/scripts/servers.d/cyrus.sh' private-stop "
            + m_name + " 2>&1",
        true);
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

// Enough for the plaintext helpers. There is no IMAPS port among the keys, so asking
// account_over() or target_over() for implicit TLS with this map throws from env.at().
std::map<std::string, std::string> PrivateCyrus::env() const
{
    return { { "LP_IMAP_USER", "lumen" }, { "LP_IMAP_PASSWORD", "lumen-pass" }, { "LP_IMAP_PORT", std::to_string(m_port) } };
}

// Each call opens a session of its own. False covers a session that did not open as well as a
// command that failed; the outcome of the logout is ignored, as the command is already decided by
// then.
bool imap_command(const ImapTarget& target, const std::string& command)
{
    return run_io([&]() -> asio::awaitable<core::Result<bool>> {
        auto opened = co_await open_imap_session(target);
        if (!opened)
            co_return false;
        imap::ImapSession session = std::move(*opened);
        auto done = co_await imap::imap_run_command(
            session, command, session.command_timeout, "test_command", core::ErrorCode::MailboxStateInvalid);
        auto dropped = co_await imap::imap_logout(session);
        (void)dropped;
        co_return done.has_value();
    }).value_or(false);
}

// IMAP requires UIDVALIDITY to be non-zero, so 0 can stand for a failed connection or SELECT.
std::uint32_t imap_uid_validity(const ImapTarget& target, const std::string& folder)
{
    return run_io([&]() -> asio::awaitable<core::Result<std::uint32_t>> {
        auto opened = co_await open_imap_session(target);
        if (!opened)
            co_return 0u;
        imap::ImapSession session = std::move(*opened);
        auto selected = co_await imap::imap_select(session, folder);
        auto dropped = co_await imap::imap_logout(session);
        (void)dropped;
        co_return selected ? selected->uid_validity : 0u;
    }).value_or(0u);
}

std::map<std::string, std::string> PrivateDovecot::env() const
{
    return { { "LP_IMAP_USER", "lumen" }, { "LP_IMAP_PASSWORD", "lumen-pass" }, { "LP_IMAP_PORT", std::to_string(m_port) } };
}

// The switches stand before the command, where the shell reads NAME=value words as environment
// settings for that one run. Starting passes two ports, stopping just the first.
std::string PrivateDovecot::script(const char* action, bool with_ports)
{
    std::string command = m_switches + " LP_SERVERS_DIR='" + m_dir.string() + "' bash '" MAIL_SOURCE_DIR
                                       "/scripts/servers.d/dovecot.sh' "
        + action + " " + m_name;
    command += with_ports ? " " + std::to_string(m_port) + " " + std::to_string(m_port + 1) : " " + std::to_string(m_port);
    return shell(command + " 2>&1");
}

namespace {

// Inside single quotes the shell treats nothing as special, and only the quote itself needs care:
// it closes the string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

// From "INBOX messages=12" and the key "messages" this reads 12, as stoul stops at the first
// character that is not a digit. A missing key gives 0, the same as a real zero.
std::uint32_t field_number(const std::string& text, const std::string& key)
{
    auto at = text.find(key + "=");
    if (at == std::string::npos)
        return 0;
    return static_cast<std::uint32_t>(std::stoul(text.substr(at + key.size() + 1)));
}

} // namespace

std::string Doveadm::run(const std::string& args, bool allow_failure) const
{
    return shell("doveadm -c " + quoted(m_conf) + " " + args + " 2>&1", allow_failure);
}

// The shared Dovecot has answered "Mailbox already exists" for a name no one had used while other
// sessions of the same user were busy. The names tests create are their own (unique_name), so that
// answer counts when the folder is there and empty.
void Doveadm::create(const std::string& mailbox) const
{
    const std::string command = "mailbox create -u lumen " + quoted(mailbox);
    // The exit code is printed as the last line so that both it and the error text can be
    // examined. A failure is allowed at this point because the answer may still turn out to be
    // acceptable below.
    std::string out = shell("doveadm -c " + quoted(m_conf) + " " + command + " 2>&1; echo \"exit=$?\"", true);
    if (out.ends_with("exit=0\n"))
        return;
    if (out.find("already exists") != std::string::npos) {
        std::string status = run("mailbox status -u lumen messages " + quoted(mailbox), true);
        if (status.find("messages=0") != std::string::npos)
            return;
    }
    ADD_FAILURE() << command << "\n" << out;
}

// Failure is allowed, so cleaning up a folder that is already gone does not fail the test.
void Doveadm::remove(const std::string& mailbox) const
{
    run("mailbox delete -u lumen " + quoted(mailbox), true);
}

namespace {

// The Message-ID of a message's header, or empty.
std::string message_id_of(const std::string& message)
{
    std::size_t at = 0;
    while (at < message.size()) {
        std::size_t end = message.find('\n', at);
        if (end == std::string::npos)
            end = message.size();
        std::string line = message.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The blank line ends the header, so a Message-ID quoted in the body is not picked up.
        if (line.empty())
            break;
        std::string name = line.substr(0, line.find(':'));
        // Header names are case-insensitive. The unsigned char parameter matters because tolower
        // is undefined for negative values.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "message-id" && line.find('<') != std::string::npos && line.find('>') != std::string::npos)
            return line.substr(line.find('<'), line.find('>') - line.find('<') + 1);
        at = end + 1;
    }
    return "";
}

} // namespace

// The UID the message got. Other tests save and move into shared folders (Trash) at the same
// time, so the folder's next UID read before the save is only a guess: the message is looked up
// by its Message-ID among the UIDs from that guess on.
std::uint32_t Doveadm::save(const std::string& mailbox, const std::string& message) const
{
    const auto before = field_number(run("mailbox status -u lumen uidnext " + quoted(mailbox)), "uidnext");
    // The message goes through a file because the command takes it on standard input by
    // redirection. Process id and clock keep the names of parallel test processes apart.
    auto path = std::filesystem::temp_directory_path()
        / ("lp-mailops-msg-" + std::to_string(::getpid()) + "-"
            + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    {
        std::ofstream out(path, std::ios::binary);
        out << message;
    }
    run("save -u lumen -m " + quoted(mailbox) + " < " + quoted(path.string()));
    std::filesystem::remove(path);
    const std::string id = message_id_of(message);
    if (id.empty())
        return before;
    // The range starts at the guessed UID, which leaves out older messages that carry the same
    // Message-ID.
    std::istringstream found(run("search -u lumen mailbox " + quoted(mailbox) + " uid " + std::to_string(before)
        + ":* header Message-ID " + quoted(id)));
    std::vector<std::uint32_t> uids;
    std::string guid;
    std::uint32_t uid = 0;
    // Each result is a pair of mailbox GUID and UID, so "c0ffee 42" yields 42.
    while (found >> guid >> uid)
        uids.push_back(uid);
    // Anything but a single match cannot name the message, so the guess is returned instead.
    return uids.size() == 1 ? uids.front() : before;
}

std::string Doveadm::flags(const std::string& mailbox, std::uint32_t uid) const
{
    auto printed = run("fetch -u lumen flags mailbox " + quoted(mailbox) + " uid " + std::to_string(uid));
    auto at = printed.find("flags:");
    if (at == std::string::npos)
        return "";
    // Skips the six characters of "flags:". From "flags: \Seen \Recent" the leading space gives an
    // empty word, which the loop drops, and the result is "\Seen" with no stray spaces for a test
    // to trip over.
    auto line = printed.substr(at + 6);
    line = line.substr(0, line.find('\n'));
    // \Recent belongs to whichever session saw the message first; it says nothing here.
    std::string out;
    std::size_t at_word = 0;
    while (at_word < line.size()) {
        auto end = line.find(' ', at_word);
        if (end == std::string::npos)
            end = line.size();
        auto word = line.substr(at_word, end - at_word);
        if (!word.empty() && word != "\\Recent")
            out += (out.empty() ? "" : " ") + word;
        at_word = end + 1;
    }
    return out;
}

std::uint32_t Doveadm::uid_validity(const std::string& mailbox) const
{
    return field_number(run("mailbox status -u lumen uidvalidity " + quoted(mailbox)), "uidvalidity");
}

std::uint32_t Doveadm::messages(const std::string& mailbox) const
{
    return field_number(run("mailbox status -u lumen messages " + quoted(mailbox)), "messages");
}

// The generator is seeded once per process and then advances, so repeated calls with the same stem
// get different draws.
std::string unique_name(std::string_view stem)
{
    static std::mt19937_64 rng(std::random_device {}());
    return "lp-mo-" + std::string(stem) + "-" + std::to_string(rng() % 1000000000ull);
}

// The caller supplies the angle brackets of message_id; message_id_of() needs them to find it
// again. The fixed date keeps the bytes the same for the same arguments.
std::string simple_message(const std::string& subject, const std::string& message_id, const std::string& body)
{
    return "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: " + subject
        + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: " + message_id
        + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// A port key missing from the map throws from env.at(), so an incomplete environment shows up here
// rather than as a failed connection later.
MailAccount plaintext_account(const std::map<std::string, std::string>& env, const TestStore& store, const char* port_key)
{
    MailAccount a;
    a.id = store.account_text();
    a.email_address = "lumen@example.org";
    a.imap_host = "127.0.0.1";
    a.imap_port = static_cast<std::uint16_t>(std::stoi(env.at(port_key)));
    a.imap_tls = policy::TlsMode::PlaintextLocalhostOnly;
    a.username = env.at("LP_IMAP_USER");
    return a;
}

ImapTarget plaintext_target(const std::map<std::string, std::string>& env, const char* port_key)
{
    return ImapTarget("127.0.0.1", env.at("LP_IMAP_USER"), core::SecretString(env.at("LP_IMAP_PASSWORD")),
        static_cast<std::uint16_t>(std::stoi(env.at(port_key))), policy::TlsMode::PlaintextLocalhostOnly);
}

// Sends count messages over one session, calling message() with 0 to count - 1. It stops at the
// first failure without a logout, and messages appended before that stay in the folder.
bool append_messages(const ImapTarget& target, const std::string& folder, std::uint32_t count,
    const std::function<std::string(std::uint32_t)>& message)
{
    return run_io([&]() -> asio::awaitable<core::Result<bool>> {
        auto opened = co_await open_imap_session(target);
        if (!opened)
            co_return false;
        imap::ImapSession session = std::move(*opened);
        for (std::uint32_t i = 0; i < count; ++i) {
            // A fresh copy for each turn, because imap_append takes the name by move. The message
            // text is a named local so that it stays alive while the append is suspended.
            std::string name = folder;
            std::string bytes = message(i);
            core::Flags flags;
            auto appended = co_await imap::imap_append(session, std::move(name), std::move(flags), bytes);
            if (!appended)
                co_return false;
        }
        auto dropped = co_await imap::imap_logout(session);
        (void)dropped;
        co_return true;
    }).value_or(false);
}

std::string wire_name(Wire wire)
{
    switch (wire) {
    case Wire::Plaintext:
        return "plaintext";
    case Wire::ImplicitTls:
        return "implicit_tls";
    case Wire::StartTls:
        return "starttls";
    }
    return "unknown";
}

// A map without LP_CA_PEM, such as that of a private server, does not throw here; plaintext
// connections can still be set up from it.
policy::TlsContextFactory test_ca_factory(const std::map<std::string, std::string>& env)
{
    auto found = env.find("LP_CA_PEM");
    return policy::TlsContextFactory(policy::TrustAnchors { found == env.end() ? "" : file_text(found->second) });
}

namespace {

// The instance's IMAPS port for its plaintext port's name.
std::string implicit_port_key(std::string_view plaintext_key)
{
    // Every key other than the NOEXT one maps to the ordinary IMAPS port.
    return plaintext_key == "LP_IMAP_NOEXT_PORT" ? "LP_IMAPS_NOEXT_PORT" : "LP_IMAPS_PORT";
}

// The switch has no default, so compilers that check enum switches can point out a value added to
// Wire but not handled here.
policy::TlsMode mode_of(Wire wire)
{
    switch (wire) {
    case Wire::Plaintext:
        return policy::TlsMode::PlaintextLocalhostOnly;
    case Wire::ImplicitTls:
        return policy::TlsMode::Implicit;
    case Wire::StartTls:
        return policy::TlsMode::StartTlsRequired;
    }
    return policy::TlsMode::PlaintextLocalhostOnly;
}

} // namespace

MailAccount account_over(
    Wire wire, const std::map<std::string, std::string>& env, const TestStore& store, const char* port_key)
{
    MailAccount a = plaintext_account(env, store, port_key);
    a.imap_tls = mode_of(wire);
    // Only implicit TLS listens on a port of its own. STARTTLS begins in plaintext and upgrades
    // the same connection, so it keeps the port named by port_key.
    if (wire == Wire::ImplicitTls)
        a.imap_port = static_cast<std::uint16_t>(std::stoi(env.at(implicit_port_key(port_key))));
    a.tls_factory = test_ca_factory(env);
    return a;
}

// The target counterpart of account_over(), with the same choice of port. It also carries the
// password, which the account does not.
ImapTarget target_over(Wire wire, const std::map<std::string, std::string>& env, const char* port_key)
{
    ImapTarget t = plaintext_target(env, port_key);
    t.tls = mode_of(wire);
    if (wire == Wire::ImplicitTls)
        t.port = static_cast<std::uint16_t>(std::stoi(env.at(implicit_port_key(port_key))));
    t.tls_factory = test_ca_factory(env);
    return t;
}

// The caller owns the directory and has to delete it, as PrivateExim does in its destructor.
std::filesystem::path scratch_dir(std::string_view stem)
{
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / (std::string(stem) + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

// A file that cannot be opened reads as empty. PrivateExim relies on this for logs that Exim has
// not written yet.
std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts args[0], which must be a path as PATH is not searched, with standard output sent to the
// file out. Returns 0 on failure, a value no child can have; any other result must be passed to
// reap() or the ended child stays a zombie.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    // These pointers borrow from args, which outlives the call. The null after them marks the end
    // of the list.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
}

// An exit code comes back as 0 to 255 and a fatal signal as its negative number, so SIGTERM gives
// -15. A failed wait gives -1000, well outside the signal numbers.
int reap(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Tells that the path exists, not that its writer has finished with it.
bool wait_for(const std::filesystem::path& path, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

namespace {

std::string exim_deferral(const std::string& d, int n);

std::string exim_config(const std::filesystem::path& dir)
{
    const std::string d = dir.string();
    // The first matching entry in the recipient ACL decides, so the two deferrals must stand
    // before the bare accept. Accepted mail becomes one file per message under mail, and any PLAIN
    // login succeeds.
    return "primary_hostname = exim.lumen.test\nspool_directory = " + d + "/spool\nlog_file_path = " + d
        + "/log/%slog\nlocal_interfaces = 127.0.0.1\ntls_advertise_hosts =\nhost_lookup =\nrfc1413_hosts =\n"
          "acl_smtp_rcpt = check_rcpt\nacl_smtp_data = accept_data\n\nbegin acl\ncheck_rcpt:\n"
          "  deny local_parts = ^reject-.*\n       message = No such recipient\n"
        + exim_deferral(d, 1) + exim_deferral(d, 2)
        + "  accept\naccept_data:\n  accept\n\nbegin routers\neverything:\n  driver = accept\n"
          "  transport = to_folder\n\nbegin transports\nto_folder:\n  driver = appendfile\n  directory = "
        + d + "/mail\n  directory_file = q${base62:$tod_epoch}-$inode.eml\n  user = Debian-exim\n"
              "  group = Debian-exim\n  mode = 0644\n\nbegin authenticators\nplain:\n  driver = plaintext\n"
              "  public_name = PLAIN\n  server_prompts = :\n  server_condition = yes\n";
}
// The n-th deferral of a "twice-..." recipient, remembered as a file (the ACL keeps no state).
std::string exim_deferral(const std::string& d, int n)
{
    // The condition is tested before the set line runs touch, so a mark is made only by the
    // deferral it belongs to. The first attempt makes mark 1, the second finds it and makes mark
    // 2, the third finds both and is accepted. The marks belong to the instance, not to a
    // recipient.
    const std::string mark = d + "/state/deferred-" + std::to_string(n);
    return "  defer local_parts = ^twice-.*\n        condition = ${if exists{" + mark
        + "}{no}{yes}}\n        set acl_m_mark = ${run{/usr/bin/touch " + mark
        + "}{}{}}\n        message = Try again later\n";
}
std::uint16_t free_loopback_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    // Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The
    // socket is closed before returning so that Exim can bind the same number; a failure gives 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}
// A completed connect shows that something is listening; the connection is closed again without
// any SMTP exchange.
bool loopback_accepts(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// An empty string means a private Exim can run; otherwise the text is a reason a test can give for
// skipping.
std::string PrivateExim::unavailable()
{
    if (!std::filesystem::exists(k_exim))
        return "exim4-daemon-light is not installed";
    if (::geteuid() != 0)
        return "a private Exim configuration (-C) needs root";
    return "";
}

bool PrivateExim::start(std::string& why)
{
    m_dir = scratch_dir("lp-exim-");
    for (const char* sub : { "spool", "log", "mail", "state" })
        std::filesystem::create_directories(m_dir / sub);
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before its owner changes and Exim reads it.
    std::ofstream(m_dir / "exim.conf") << exim_config(m_dir);
    // The order matters: the recursive chown takes in exim.conf too, and the second one gives it
    // back to root, as Exim refuses a configuration file owned by an unexpected user.
    shell("chown -R Debian-exim:Debian-exim '" + m_dir.string() + "' && chown root:root '" + m_dir.string()
        + "/exim.conf'");
    m_port = free_loopback_port();
    // With -bdf the daemon stays in the foreground instead of forking away, so m_pid is the daemon
    // itself and the destructor can signal and reap it.
    m_pid = spawn({ k_exim, "-C", (m_dir / "exim.conf").string(), "-bdf", "-odi", "-oX", std::to_string(m_port) },
        m_dir / "daemon.out");
    if (m_pid == 0) {
        why = "Exim did not start";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!loopback_accepts(m_port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above also ends at the deadline, so the port is tried once more to tell a running
    // daemon from one that never came up.
    if (!loopback_accepts(m_port)) {
        why = "Exim did not start: " + file_text(m_dir / "daemon.out") + file_text(m_dir / "log" / "paniclog");
        return false;
    }
    return true;
}

PrivateExim::~PrivateExim()
{
    // The check for 0 is essential: kill(0, SIGTERM) would signal the test's whole process group.
    // Reaping before the removal means the daemon has exited by the time its directory is deleted.
    if (m_pid != 0) {
        kill(m_pid, SIGTERM);
        reap(m_pid);
    }
    std::error_code ec;
    if (!m_dir.empty())
        std::filesystem::remove_all(m_dir, ec);
}

std::string PrivateExim::log() const
{
    return file_text(m_dir / "log" / "mainlog");
}

} // namespace mailops::testing
