// A delivery process for the kill test: opens the test store in a folder and either queues a
// batch of messages or runs `drain_outbox` until nothing is due, so that the test can SIGKILL it at
// any point and start it again.
//
//   mailops_kill_harness DIR enqueue TOKEN COUNT SIZE CLOCK [RECIPIENT]
//       queues COUNT messages (to a@lumen.test unless RECIPIENT is given); prints "enqueued I" after
//       each commit
//   mailops_kill_harness DIR drain CLOCK SMTP_PORT IMAP_PORT CA_PEM [plain]
//       delivery runs (STARTTLS to SMTP_PORT, or plaintext with "plain"; plaintext IMAP on the
//       loopback) until idle; "idle"
//   mailops_kill_harness DIR sync FOLDER IMAP_PORT
//       sync passes of limit 500 over FOLDER (plaintext IMAP on the loopback; the folder row is
//       planted with last UID 0 when missing) until a pass finds nothing new; "synced LAST_UID"
//   mailops_kill_harness DIR report
//       one line per entry: message id, status, last error diagnostic ("-" when none), 1 or 0 for
//       whether its hand-over mark is set, and 1 or 0 for whether its Sent copy is still to be made
//
// The IMAP user and password come from LP_IMAP_USER and LP_IMAP_PASSWORD.
#include "KillHarness.h"

#include "core/Uuid.h"
#include "crypto/Key.h"
#include "mailops/MailOps.h"
#include "mailops/OutboxDelivery.h"
#include "store/Db.h"
#include "store/RecordSupport.h"
#include "store/Sql.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

using namespace mailops;

crypto::Key32 fixed_key(std::uint8_t fill)
{
    std::array<std::uint8_t, crypto::Key32::size()> bytes {};
    bytes.fill(fill);
    return crypto::Key32(std::span<const std::uint8_t, crypto::Key32::size()>(bytes));
}

struct Harness {
    store::Database db;
    std::unique_ptr<store::OutboxStore> outbox;
    std::optional<store::PrefsStore> prefs;
    store::Uuid account {};
};

bool open_harness(const std::string& dir, Harness& h)
{
    auto opened = store::database_open_with_db_key(dir, fixed_key(0x11));
    if (!opened) {
        std::cerr << "store: " << core::mail_error_debug(opened.error()) << "\n";
        return false;
    }
    h.db = *opened;
    h.account = *core::try_parse_uuid(testing::k_harness_account);
    {
        auto lock = h.db.lock();
        std::string sql = std::string("INSERT OR IGNORE INTO accounts (id, display_name_sealed, email_address_sealed, "
                                      "provider_type, imap_config_sealed, smtp_config_sealed, sync_policy, "
                                      "attachment_policy, remote_content_policy, draft_policy, encryption_policy, "
                                      "created_at, updated_at) VALUES ('")
            + testing::k_harness_account + "', x'01', x'01', 'Generic', x'01', x'01', '', '', '', '', '', 0, 0)";
        if (sqlite3_exec(lock.handle(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::cerr << "store: account row\n";
            return false;
        }
    }
    h.outbox = std::make_unique<store::OutboxStore>(h.db, fixed_key(0x22));
    h.prefs.emplace(store::prefs_store_new(h.db, fixed_key(0x22)));
    return true;
}

int enqueue(Harness& h, const std::string& token, std::size_t count, std::size_t size, std::int64_t clock,
    const std::string& recipient)
{
    for (std::size_t i = 0; i < count; ++i) {
        PreparedMessage message;
        message.envelope_sender = "me@lumen.test";
        message.envelope_recipients = { recipient };
        message.message_bytes = testing::harness_message(token, i, size);
        auto id = enqueue_outbox_entry(*h.outbox, h.account, message, clock, clock);
        if (!id) {
            std::cerr << "enqueue: " << core::mail_error_debug(id.error()) << "\n";
            return 1;
        }
        std::cout << "enqueued " << i << std::endl;
    }
    return 0;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int drain(Harness& h, std::int64_t clock, std::uint16_t smtp_port, std::uint16_t imap_port, const std::string& ca,
    bool plain_smtp)
{
    const char* user = std::getenv("LP_IMAP_USER");
    const char* password = std::getenv("LP_IMAP_PASSWORD");
    if (!user || !password) {
        std::cerr << "LP_IMAP_USER and LP_IMAP_PASSWORD are needed\n";
        return 2;
    }
    accounts::AccountView view;
    view.id = testing::k_harness_account;
    view.email_address = "me@lumen.test";
    view.imap_host = view.smtp_host = "127.0.0.1";
    view.imap_port = imap_port;
    view.imap_tls = store::TlsMode::PlaintextLocalhostOnly;
    view.smtp_port = smtp_port;
    view.smtp_tls = plain_smtp ? store::TlsMode::PlaintextLocalhostOnly : store::TlsMode::StartTlsRequired;
    view.username = user;
    DeliveryContext context;
    context.outbox = h.outbox.get();
    context.prefs = &*h.prefs;
    context.clock = [clock] { return clock; };
    context.tls = policy::TlsContextFactory(policy::TrustAnchors { read_text(ca) });

    // A run claims at most 20 entries and stops at a send error; run again while anything is due.
    for (int run = 0; run < 100; ++run) {
        asio::io_context io;
        asio::co_spawn(io, drain_outbox(context, view, password), asio::detached);
        io.run();
        auto due = h.outbox->due_accounts(clock);
        if (!due) {
            std::cerr << "due: " << core::mail_error_debug(due.error()) << "\n";
            return 1;
        }
        if (due->empty()) {
            std::cout << "idle" << std::endl;
            return 0;
        }
    }
    std::cerr << "still busy after 100 runs\n";
    return 1;
}

int sync(Harness& h, const std::string& folder, std::uint16_t imap_port)
{
    const char* user = std::getenv("LP_IMAP_USER");
    const char* password = std::getenv("LP_IMAP_PASSWORD");
    if (!user || !password) {
        std::cerr << "LP_IMAP_USER and LP_IMAP_PASSWORD are needed\n";
        return 2;
    }
    store::MailboxStore mailboxes(h.db, fixed_key(0x22));
    store::MessageStore messages(h.db, fixed_key(0x22));
    if (!mailbox_cache_resolve(mailboxes, h.account, folder)) {
        store::Mailbox m;
        m.id = core::uuid_v4_bytes();
        m.account_id = h.account;
        m.remote_identifier = folder;
        m.display_name = folder;
        m.last_uid = 0;
        if (!mailboxes.upsert(m)) {
            std::cerr << "folder row not planted\n";
            return 1;
        }
    }
    MailAccount account;
    account.id = testing::k_harness_account;
    account.imap_host = "127.0.0.1";
    account.imap_port = imap_port;
    account.imap_tls = policy::TlsMode::PlaintextLocalhostOnly;
    account.username = user;
    MailStores stores { &mailboxes, &messages, nullptr };
    std::optional<std::uint32_t> last;
    for (int pass = 0; pass < 100; ++pass) {
        asio::io_context io;
        std::optional<core::Result<SyncReport>> report;
        asio::co_spawn(io,
            [&]() -> asio::awaitable<void> { report.emplace(co_await sync_mailbox(password, stores, account, folder, 500)); },
            asio::detached);
        io.run();
        if (!report || !*report) {
            std::cerr << "sync: " << (report ? core::mail_error_debug(report->error()) : "no result") << "\n";
            return 1;
        }
        if ((*report)->stored == 0 && (*report)->last_uid == last) {
            std::cout << "synced " << last.value_or(0) << std::endl;
            return 0;
        }
        last = (*report)->last_uid;
    }
    std::cerr << "still syncing after 100 passes\n";
    return 1;
}

int report(Harness& h)
{
    auto entries = h.outbox->list(h.account);
    if (!entries) {
        std::cerr << "list: " << core::mail_error_debug(entries.error()) << "\n";
        return 1;
    }
    for (const auto& entry : *entries) {
        std::string diagnostic = "-";
        if (entry.last_error && entry.last_error->diagnostic)
            diagnostic = *entry.last_error->diagnostic;
        std::cout << core::uuid_format(entry.message_id) << " " << store::outbox_status_to_sql(entry.status) << " "
                  << diagnostic << " ";
        auto mark = store::get_pref(*h.prefs, std::string(k_handover_pref_prefix) + store::uuid_text(entry.id));
        std::cout << (!mark ? "?" : mark->has_value() ? "1" : "0") << " ";
        auto followup = store::get_pref(*h.prefs, std::string(k_followup_pref_prefix) + store::uuid_text(entry.id));
        std::cout << (!followup ? "?" : followup->has_value() ? "1" : "0") << "\n";
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    Harness h;
    if (args.size() < 2 || !open_harness(args[0], h)) {
        std::cerr << "usage: mailops_kill_harness DIR enqueue|drain|sync|report ...\n";
        return 2;
    }
    const std::string& mode = args[1];
    if (mode == "enqueue" && (args.size() == 6 || args.size() == 7))
        return enqueue(h, args[2], std::stoul(args[3]), std::stoul(args[4]), std::stoll(args[5]),
            args.size() == 7 ? args[6] : std::string("a@lumen.test"));
    if (mode == "drain" && (args.size() == 6 || (args.size() == 7 && args[6] == "plain")))
        return drain(h, std::stoll(args[2]), static_cast<std::uint16_t>(std::stoul(args[3])),
            static_cast<std::uint16_t>(std::stoul(args[4])), args[5], args.size() == 7);
    if (mode == "sync" && args.size() == 4)
        return sync(h, args[2], static_cast<std::uint16_t>(std::stoul(args[3])));
    if (mode == "report" && args.size() == 2)
        return report(h);
    std::cerr << "usage: mailops_kill_harness DIR enqueue|drain|sync|report ...\n";
    return 2;
}
