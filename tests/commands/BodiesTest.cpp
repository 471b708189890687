// Bodies run through the dispatcher: outbox list, withdraw and reschedule with send times at the
// horizon's edges, contacts checks and lookups, the suggested attachment name.
#include "Harness.h"

#include "core/Json.h"

#include <chrono>
#include <limits>
#include <set>
#include <nlohmann/json.hpp>

namespace commands {
namespace {

using namespace commands::testing;

// Sends JSON payloads for the outbox, contacts and attachment-name commands through the harness
// and compares the reply text or its diagnostic key. The fixture is built anew for each test, with
// its own backend and registered state. Outbox rows are planted straight in the store and a status
// can be forced by SQL, so a test starts from the exact row it needs. Where a refusal must leave
// no trace, a snapshot taken before it is compared with one taken after. Within a test the steps
// build on each other, since later calls rely on rows and contacts left by earlier ones.
class Bodies : public ::testing::Test {
protected:
    Bodies()
        : h(std::make_shared<credentials::testing::FaultyBackend>())
    {
        h.register_state();
    }

    core::UuidBytes add_account() { return add_example_account(h); }

    // Plants a queued entry directly in the store, with one pending recipient and both timestamps
    // set to `created_at`. The next attempt is fixed at 500 and the default creation time at 100,
    // because the list test compares the whole reply text, numbers included. The id comes back as
    // text, the form the commands take.
    std::string enqueue(const core::UuidBytes& account, std::int64_t created_at = 100)
    {
        store::OutboxEntry entry;
        entry.id = core::uuid_v4_bytes();
        entry.account_id = account;
        entry.message_id = core::uuid_v4_bytes();
        entry.status = store::OutboxStatus::Queued;
        entry.recipients = { store::RecipientOutcome { "b@example.org", store::RecipientState::Pending, {}, {} } };
        entry.next_attempt_at = 500;
        entry.created_at = created_at;
        entry.updated_at = created_at;
        auto id = h.state().outbox->enqueue(entry, "raw message");
        EXPECT_TRUE(id);
        return core::uuid_format(*id);
    }

    void set_status(const std::string& id, std::string_view status)
    {
        // The lock lasts until this helper returns, so it is free again before the test sends its
        // next command.
        auto lock = h.state().db.lock();
        std::string sql = "UPDATE outbox SET status = '" + std::string(status) + "' WHERE id = '" + id + "'";
        ASSERT_EQ(sqlite3_exec(lock.handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }

    Harness h;
};

TEST_F(Bodies, OutboxListShowsTheAccountsEntriesOnly)
{
    auto account = add_account();
    std::string id = enqueue(account);
    // The second account's entry must be missing from the reply below, which lists just the first
    // account's.
    enqueue(add_account());
    EXPECT_EQ(h.call("outbox_list", R"({"accountId":")" + core::uuid_format(account) + "\"}"),
        resolved(R"([{"id":")" + id
            + R"(","status":"Queued","recipients":["b@example.org"],"attempts":0,"nextAttemptAt":500,"lastError":null,"createdAt":100,)"
                 R"("outcomes":[{"recipient":"b@example.org","state":"Pending","code":null,"detail":null}]}])"));
    // A well-formed id that belongs to no account gives an empty list, while text that is not a
    // UUID is refused.
    EXPECT_EQ(h.call("outbox_list", R"({"accountId":")" + core::uuid_v4() + "\"}"), resolved("[]"));
    EXPECT_EQ(diagnostic(h.call("outbox_list", R"({"accountId":"nope"})")), "accounts.bad_id");
}

struct ScheduleCase {
    const char* name;
    // Relative offsets keep the cases valid whatever the clock says. The extreme values have to be
    // absolute, since adding the present time to the largest 64-bit value would overflow in the
    // test itself.
    std::int64_t offset; ///< from now, unless absolute
    bool absolute;
    const char* diagnostic; ///< empty: accepted
};

class Reschedule : public Bodies, public ::testing::WithParamInterface<ScheduleCase> { };

TEST_P(Reschedule, ComparesWithNowWithoutOverflow)
{
    std::string id = enqueue(add_account());
    const auto& p = GetParam();
    std::int64_t send_at = p.absolute ? p.offset : now_secs() + p.offset;
    Reply r = h.call("outbox_reschedule", R"({"outboxId":")" + id + R"(","sendAt":)" + std::to_string(send_at) + "}");
    if (std::string_view(p.diagnostic).empty()) {
        EXPECT_EQ(r, resolved("null"));
        auto entry = h.state().outbox->get(*core::try_parse_uuid(id));
        ASSERT_TRUE(entry);
        // A time in the past is raised to about the present. With an offset of -3600 the larger
        // bound is `now_secs() - 5`, so keeping the requested time would fail here. The five
        // seconds allow for the time that passes between the command and this check.
        EXPECT_GE(*entry->next_attempt_at, std::max(send_at, now_secs() - 5));
    } else {
        EXPECT_EQ(diagnostic(r), p.diagnostic);
    }
}

// 31622400 seconds are 366 days of 86400 seconds, and that offset is still accepted. The refused
// case lies two seconds beyond it, so one clock tick before the command compares still leaves it
// 31622401 seconds ahead. The smallest value must count as simply past: subtracting the present
// time from it would overflow.
INSTANTIATE_TEST_SUITE_P(Times, Reschedule,
    ::testing::Values(ScheduleCase { "Now", 0, false, "" }, ScheduleCase { "AnHourAgo", -3600, false, "" },
        ScheduleCase { "AtTheHorizon", 31622400, false, "" },
        ScheduleCase { "PastTheHorizon", 31622402, false, "schedule.too_far" },
        ScheduleCase { "Min", std::numeric_limits<std::int64_t>::min(), true, "" },
        ScheduleCase { "Max", std::numeric_limits<std::int64_t>::max(), true, "schedule.too_far" }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Bodies, OutboxStatusDecidesWithdrawAndReschedule)
{
    EXPECT_EQ(diagnostic(h.call("outbox_withdraw", R"({"outboxId":"nope"})")), "outbox.bad_id");
    // `sendAt` is left out here and below, and the replies are about the id or the status, so a
    // reschedule without a time still gets past argument decoding.
    EXPECT_EQ(diagnostic(h.call("outbox_reschedule", R"({"outboxId":"nope"})")), "outbox.bad_id");
    EXPECT_EQ(diagnostic(h.call("outbox_withdraw", R"({"outboxId":")" + core::uuid_v4() + "\"}")),
        "store.outbox.not_found");

    // A failed entry can't be given a new time but can be withdrawn. The withdrawal removes it, so
    // withdrawing it again finds nothing.
    std::string failed = enqueue(add_account());
    set_status(failed, "Failed");
    EXPECT_EQ(diagnostic(h.call("outbox_reschedule", R"({"outboxId":")" + failed + "\"}")),
        "store.outbox.reschedule_terminal");
    EXPECT_EQ(h.call("outbox_withdraw", R"({"outboxId":")" + failed + "\"}"), resolved("null"));
    EXPECT_EQ(diagnostic(h.call("outbox_withdraw", R"({"outboxId":")" + failed + "\"}")), "store.outbox.not_found");

    std::string sending = enqueue(add_account());
    set_status(sending, "Sending");
    // Taken after the status has been forced, so the comparison at the end covers just the two
    // refused commands.
    std::string before = h.snapshot();
    EXPECT_EQ(diagnostic(h.call("outbox_withdraw", R"({"outboxId":")" + sending + "\"}")),
        "store.outbox.cancel_in_flight");
    EXPECT_EQ(diagnostic(h.call("outbox_reschedule", R"({"outboxId":")" + sending + "\"}")),
        "store.outbox.reschedule_in_flight");
    EXPECT_EQ(h.snapshot(), before);
}

// Returns the reply's JSON without its `ok` flag, so the same helper serves for a saved contact
// and for an error object.
std::string save(Harness& h, const std::string& input)
{
    return h.call("contacts_save", R"({"input":)" + input + "}").json;
}

TEST_F(Bodies, ContactsSaveChecksInOrderAndKeepsAddressesApart)
{
    auto saved = nlohmann::json::parse(save(h, R"({"displayName":"  ","addresses":["  ","Ann@Example.org"]})"));
    EXPECT_EQ(saved["displayName"], "Ann");
    EXPECT_EQ(saved["trustState"], "Known");
    EXPECT_EQ(saved["addresses"], nlohmann::json::array({ "Ann@Example.org" }));

    // The snapshot already holds Ann's contact, which the taken-address cases need, and must still
    // match after all the refusals.
    std::string before = h.snapshot();
    struct Case {
        std::string input;
        std::string key;
    };
    // Each input has one fault and is otherwise acceptable, so the key shows which check refused
    // it. The name of 201 characters, the notes of 4001 and the tab in a name are all refused. An
    // address list holding just a blank counts as having no address, not as having an invalid one.
    std::vector<Case> cases {
        { R"({"id":"nope","displayName":"x","addresses":["a@b.org"]})", "contacts.bad_id" },
        { R"({"displayName":")" + std::string(201, 'n') + R"(","addresses":["a@b.org"]})", "contacts.invalid_name" },
        { R"({"displayName":"a\tb","addresses":["a@b.org"]})", "contacts.invalid_name" },
        { R"({"displayName":"x","addresses":["a@b.org"],"notes":")" + std::string(4001, 'n') + "\"}",
            "contacts.notes_too_long" },
        { R"({"displayName":"x","addresses":["not an address"]})", "contacts.invalid_address" },
        { R"({"displayName":"x","addresses":[" "]})", "contacts.no_address" },
        { R"({"id":")" + core::uuid_v4() + R"(","displayName":"x","addresses":["a@b.org"]})", "store.contacts.not_found" },
        { R"({"displayName":"x","addresses":["Ann@Example.org"]})", "contacts.address_taken" },
    };
    std::string many = R"({"displayName":"x","addresses":[)";
    for (int i = 0; i < 21; ++i)
        many += (i ? ",\"" : "\"") + std::to_string(i) + "@b.org\"";
    cases.push_back({ many + "]}", "contacts.too_many_addresses" });
    for (const auto& c : cases) {
        Reply r = h.call("contacts_save", R"({"input":)" + c.input + "}");
        EXPECT_EQ(diagnostic(r), c.key) << c.input.substr(0, 80);
    }
    auto taken = nlohmann::json::parse(save(h, R"({"displayName":"x","addresses":["Ann@Example.org"]})"));
    EXPECT_EQ(taken["message"], "Ann@Example.org already belongs to the contact \"Ann\".");
    EXPECT_EQ(h.snapshot(), before);

    // The array form: three or four values; the same contact saved again with its own address.
    auto again = nlohmann::json::parse(
        save(h, R"([")" + saved["id"].get<std::string>() + R"(","Ann B",["ann@example.org","Ann@Example.org"]])"));
    // Two spellings that differ just in case are both kept, in the order given. Ann's own address
    // doesn't count as taken when her contact is saved under its id.
    EXPECT_EQ(again["addresses"], nlohmann::json::array({ "ann@example.org", "Ann@Example.org" }));
    EXPECT_EQ(again["displayName"], "Ann B");
    // Two values are too few for the array form. Byte 9 is the opening bracket of the array, after
    // `{"input":`.
    EXPECT_EQ(h.call("contacts_save", R"({"input":["x","y"]})"),
        shell_error("invalid args `input` for command `contacts_save`: wrong length at byte 9"));
}

TEST_F(Bodies, ContactsListSortsByLowerCaseNameAndSuggestionsSkipBlocked)
{
    // Saved out of order on purpose, so that Alice coming first shows the list is sorted and not
    // in order of saving.
    save(h, R"({"displayName":"bob","addresses":["bob@one.org"]})");
    save(h, R"({"displayName":"Alice","addresses":["alice@two.org"]})");
    save(h, R"({"displayName":"BOB","addresses":["bob2@one.org"]})");
    auto list = nlohmann::json::parse(h.call("contacts_list").json);
    ASSERT_EQ(list.size(), 3U);
    EXPECT_EQ(list[0]["displayName"], "Alice");
    // "bob" and "BOB" fold to the same key; their order between themselves is not fixed.
    std::set<std::string> tied { list[1]["displayName"].get<std::string>(), list[2]["displayName"].get<std::string>() };
    EXPECT_EQ(tied, (std::set<std::string> { "bob", "BOB" }));

    // A blank prefix suggests nothing, rather than everybody.
    EXPECT_EQ(h.call("contacts_autocomplete", R"({"prefix":"  "})"), resolved("[]"));
    EXPECT_EQ(nlohmann::json::parse(h.call("contacts_autocomplete", R"({"prefix":" NE.O "})").json).size(), 2U);
    {
        // The braces release the database lock before the next command runs.
        auto lock = h.state().db.lock();
        ASSERT_EQ(sqlite3_exec(lock.handle(), "UPDATE contacts SET blocked_at = 1 WHERE trust_state = 'Known' AND rowid = 1",
                      nullptr, nullptr, nullptr),
            SQLITE_OK);
    }
    EXPECT_EQ(nlohmann::json::parse(h.call("contacts_autocomplete", R"({"prefix":"ne.o"})").json).size(), 1U);
    // Blocking takes a contact out of the suggestions but not out of the list.
    EXPECT_EQ(nlohmann::json::parse(h.call("contacts_list").json).size(), 3U);
}

TEST_F(Bodies, ContactsRemoveFreesTheAddresses)
{
    auto saved = nlohmann::json::parse(save(h, R"({"displayName":"A","addresses":["a@b.org"]})"));
    std::string id = saved["id"];
    EXPECT_EQ(diagnostic(h.call("contacts_remove", R"({"id":"nope"})")), "contacts.bad_id");
    EXPECT_EQ(h.call("contacts_remove", R"({"id":")" + id + "\"}"), resolved("null"));
    Reply again = h.call("contacts_remove", R"({"id":")" + id + "\"}");
    EXPECT_EQ(diagnostic(again), "store.contacts.not_found");
    EXPECT_EQ(nlohmann::json::parse(again.json)["message"], "This contact no longer exists.");
    // This save would answer `contacts.address_taken` if the removed contact still held the
    // address.
    EXPECT_EQ(nlohmann::json::parse(save(h, R"({"displayName":"B","addresses":["a@b.org"]})"))["displayName"], "B");
}

TEST_F(Bodies, SuggestedAttachmentName)
{
    // An empty name is replaced by a fixed one, and an ordinary file name passes unchanged.
    EXPECT_EQ(h.call("attachment_suggested_name", R"({"name":""})"), resolved("\"attachment\""));
    EXPECT_EQ(h.call("attachment_suggested_name", R"({"name":"report.pdf"})"), resolved("\"report.pdf\""));
}

} // namespace
} // namespace commands
