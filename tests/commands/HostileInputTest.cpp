// The command layer under hostile input: a task command never holds the dispatcher's strand (a
// handler command answers while a task waits), paths that name a FIFO or hold a NUL, and a table
// of refused calls, each with the store, the data folder and the credentials compared before and
// after the call.
#include "Harness.h"

#include "core/Json.h"
#include "mailops/Snooze.h"

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace commands {
namespace {

using namespace commands::testing;
namespace fs = std::filesystem;

constexpr auto k_deadline = std::chrono::seconds(20);

struct World {
    std::shared_ptr<credentials::testing::FaultyBackend> backend
        = std::make_shared<credentials::testing::FaultyBackend>();
    Harness h { backend };

    World() { h.register_state(); }

    /// A stored account with its password.
    std::string account()
    {
        std::string id = store::uuid_text(add_example_account(h));
        EXPECT_TRUE(backend->write(id, core::SecretString("password")));
        return id;
    }
    fs::path fifo(std::string_view name)
    {
        fs::path path = h.dir() / std::string(name);
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }
};

std::string quoted(const fs::path& path)
{
    return core::json::json_string(path.string());
}

/// Opens both ends of every FIFO in the folder once, so that a call waiting on one can end.
void release_fifos(const fs::path& dir)
{
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!fs::is_fifo(entry.path()))
            continue;
        int reader = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK);
        int writer = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK);
        ::close(writer);
        ::close(reader);
    }
}

/// The reply; after the deadline the folder's FIFOs are released first, and `waited` is set.
Reply reply_without_waiting(std::future<Reply>& future, const fs::path& dir, bool& waited)
{
    waited = future.wait_for(k_deadline) != std::future_status::ready;
    if (waited)
        release_fifos(dir);
    return future.get();
}

TEST(TaskCommands, LeaveTheStrandSoAHandlerCommandAnswersWhileATaskWaits)
{
    World w;
    std::future<Reply> task;
    std::future<Reply> status;
    bool handled = false;
    {
        // The task's first store read waits on this lock; a task running on the strand would
        // hold applock_status behind it until the lock is released.
        auto held = w.h.state().db.lock();
        task = w.h.start(
            "rules_run", Payload(R"({"accountId":")" + core::uuid_v4() + R"(","mailbox":"INBOX"})"), &handled);
        ASSERT_TRUE(handled);
        status = w.h.start("applock_status", Payload(std::string("{}")), &handled);
        EXPECT_EQ(status.wait_for(k_deadline), std::future_status::ready) << "applock_status waited for the task";
    }
    EXPECT_EQ(status.get(), resolved(R"({"armed":false,"unlocked":true})"));
    ASSERT_EQ(task.wait_for(k_deadline), std::future_status::ready);
    EXPECT_EQ(diagnostic(task.get()), "store.accounts.not_found");
}

TEST(TaskCommands, AnAttachmentThatIsAFifoIsRefusedAtOnceAndTheLockScreenStillAnswers)
{
    World w;
    std::string account = w.account();
    fs::path fifo = w.fifo("attachment.fifo");
    bool handled = false;
    auto send = w.h.start("message_send",
        Payload(R"({"compose":{"account_id":")" + account
            + R"(","to":"t@example.org","subject":"s","body_text":"b","attachment_paths":[)" + quoted(fifo) + "]}}"),
        &handled);
    bool waited = false;
    Reply sent = reply_without_waiting(send, w.h.dir(), waited);
    EXPECT_FALSE(waited) << "the send waited on the FIFO";
    EXPECT_EQ(diagnostic(sent), "compose.attachment_not_a_file") << sent;
    EXPECT_EQ(w.h.call("applock_status"), resolved(R"({"armed":false,"unlocked":true})"));
    EXPECT_TRUE(fs::is_fifo(fifo));
}

/// One call that must be refused and change nothing.
struct RefusedCase {
    std::string_view name;
    /// Prepares the world and returns the command's payload.
    std::function<std::string(World&)> setup;
    std::string_view command;
    /// The MailError's diagnostic, or the start of the shell's text.
    std::string_view expected;
};

std::string snooze_payload(World& w, const std::string& mailbox)
{
    std::string account = w.account();
    EXPECT_TRUE(
        w.h.call("messages_snooze",
               R"({"accountId":")" + account + R"(","mailbox":"INBOX","uidValidity":7,"targets":[{"uid":1}],"until":)"
                   + std::to_string(now_secs() + 3600) + "}")
            .ok);
    return R"({"accountId":")" + account + R"(","mailbox":)" + core::json::json_string(mailbox)
        + R"(,"uidValidity":7,"targets":[{"uid":2}],"until":)" + std::to_string(now_secs() + 3600) + "}";
}

const RefusedCase k_refused[] = {
    { "account_remove_of_an_unknown_id",
        [](World& w) {
            w.account();
            std::string unknown = core::uuid_v4();
            EXPECT_TRUE(w.backend->write(unknown, core::SecretString("kept")));
            EXPECT_TRUE(store::set_pref(w.h.state().prefs, "aliases:" + unknown, "[]", 1));
            EXPECT_TRUE(store::set_pref(w.h.state().prefs, "snoozes:" + unknown, "[]", 1));
            return R"({"accountId":")" + unknown + "\"}";
        },
        "account_remove", "store.accounts.remove_not_found" },
    { "account_remove_a_second_time",
        [](World& w) {
            std::string id = w.account();
            EXPECT_TRUE(w.h.call("account_remove", R"({"accountId":")" + id + "\"}").ok);
            return R"({"accountId":")" + id + "\"}";
        },
        "account_remove", "store.accounts.remove_not_found" },
    { "backup_export_to_a_path_with_a_nul",
        [](World& w) {
            return R"({"passphrase":"a long enough passphrase","destination":)"
                + quoted(w.h.dir() / "n").substr(0, quoted(w.h.dir() / "n").size() - 1) + R"(\u0000x"})";
        },
        "backup_export", "invalid args `destination` for command `backup_export`: invalid value at byte " },
    { "backup_export_to_a_fifo",
        [](World& w) {
            return R"({"passphrase":"a long enough passphrase","destination":)" + quoted(w.fifo("out.fifo")) + "}";
        },
        "backup_export", "backup.write_failed" },
    { "backup_export_beside_a_fifo_at_the_temporary_name",
        [](World& w) {
            w.fifo("b.lumenpostbackup.partial");
            return R"({"passphrase":"a long enough passphrase","destination":)"
                + quoted(w.h.dir() / "b.lumenpostbackup") + "}";
        },
        "backup_export", "backup.write_failed" },
    { "backup_restore_from_a_fifo",
        [](World& w) {
            return R"({"source":)" + quoted(w.fifo("in.fifo")) + R"(,"passphrase":"a long enough passphrase"})";
        },
        "backup_restore", "backup.read_failed" },
    { "attachment_save_to_a_path_with_a_nul",
        [](World& w) {
            return R"({"accountId":")" + w.account()
                + R"(","mailbox":"INBOX","expectedUidValidity":1,"uid":1,"index":0,)"
                  R"("destination":)"
                + quoted(w.h.dir() / "a").substr(0, quoted(w.h.dir() / "a").size() - 1) + R"(\u0000.bin"})";
        },
        "attachment_save", "invalid args `destination` for command `attachment_save`: invalid value at byte " },
    { "attachment_save_to_a_fifo",
        [](World& w) {
            return R"({"accountId":")" + w.account()
                + R"(","mailbox":"INBOX","expectedUidValidity":1,"uid":1,"index":0,)"
                  R"("destination":)"
                + quoted(w.fifo("save.fifo")) + "}";
        },
        "attachment_save", "attachment.write_failed" },
    { "message_send_of_an_attachment_path_with_a_nul",
        [](World& w) {
            std::ofstream(w.h.dir() / "victim") << "secret";
            std::string victim = quoted(w.h.dir() / "victim");
            return R"({"compose":{"account_id":")" + w.account()
                + R"(","to":"t@example.org","subject":"s","body_text":"b","attachment_paths":[)"
                + victim.substr(0, victim.size() - 1) + R"(\u0000.txt"]}})";
        },
        "message_send", "invalid args `compose` for command `message_send`: invalid value at byte " },
    { "messages_snooze_of_a_folder_name_beyond_the_bound",
        [](World& w) { return snooze_payload(w, std::string(mailops::k_snooze_max_mailbox_bytes + 1, 'm')); },
        "messages_snooze", "snooze.mailbox_too_long" },
    { "messages_snooze_of_a_two_mebibyte_folder_name",
        [](World& w) { return snooze_payload(w, std::string(std::size_t { 2 } << 20, 'm')); }, "messages_snooze",
        "snooze.mailbox_too_long" },
    { "applock_unlock_with_a_factor_of_pin_null",
        [](World& w) {
            EXPECT_TRUE(w.h.call("applock_arm", R"({"pin":"2468"})").ok);
            EXPECT_TRUE(w.h.call("applock_lock").ok);
            return std::string(R"({"secret":"2468","factor":{"pin":null}})");
        },
        "applock_unlock", "invalid args `factor` for command `applock_unlock`: wrong type at byte " },
    { "message_unsnooze_with_a_uid_beyond_any_number",
        [](World& w) {
            return R"({"accountId":")" + w.account() + R"(","mailbox":"INBOX","uidValidity":7,"uid":1e400})";
        },
        "message_unsnooze", "invalid payload for command `message_unsnooze`: integer out of range at byte " },
};

class RefusedCall : public ::testing::TestWithParam<RefusedCase> { };

TEST_P(RefusedCall, IsRefusedAtOnceWithItsCauseAndChangesNothing)
{
    const RefusedCase& c = GetParam();
    World w;
    std::string payload = c.setup(w);
    const std::string before = w.h.snapshot();
    bool handled = false;
    auto future = w.h.start(c.command, Payload(payload), &handled);
    ASSERT_TRUE(handled);
    bool waited = false;
    Reply reply = reply_without_waiting(future, w.h.dir(), waited);
    EXPECT_FALSE(waited) << "the call waited";
    ASSERT_FALSE(reply.ok) << reply;
    auto value = nlohmann::json::parse(reply.json);
    if (value.is_string())
        EXPECT_EQ(value.get<std::string>().substr(0, c.expected.size()), c.expected) << reply;
    else
        EXPECT_EQ(diagnostic(reply), c.expected) << reply;
    EXPECT_EQ(w.h.snapshot(), before);
    EXPECT_FALSE(fs::exists(w.h.dir() / "n")) << "a path cut at its NUL was written";
    EXPECT_FALSE(fs::exists(w.h.dir() / "a")) << "a path cut at its NUL was written";
    for (const auto& entry : fs::directory_iterator(w.h.dir())) {
        if (entry.path().extension() == ".fifo" || entry.path().extension() == ".partial") {
            EXPECT_TRUE(fs::is_fifo(entry.path())) << entry.path() << " was replaced";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedCall, ::testing::ValuesIn(k_refused),
    [](const ::testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.name); });

TEST(Snooze, TheAnswerIsWhatWasAdded)
{
    World w;
    std::string account = w.account();
    std::string targets = "[";
    for (int i = 0; i < 1000; ++i)
        targets += std::string(i == 0 ? "" : ",") + R"({"uid":5})";
    targets += "]";
    EXPECT_EQ(w.h.call("messages_snooze",
                  R"({"accountId":")" + account + R"(","mailbox":"INBOX","uidValidity":7,"targets":)" + targets
                      + R"(,"until":)" + std::to_string(now_secs() + 3600) + "}"),
        resolved("1"));
    auto list = nlohmann::json::parse(w.h.call("snoozed_list", R"({"accountId":")" + account + "\"}").json);
    EXPECT_EQ(list.size(), 1U);
}

} // namespace
} // namespace commands
