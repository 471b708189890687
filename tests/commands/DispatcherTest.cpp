// The dispatcher over the one command table: names that are not commands, one reply for every
// command, the app-lock gate for every command in three lock states, and the argument decoding
// (types, ranges, absence, repeats, raw bytes, bad payloads) with nothing changed by a refusal.
#include "Harness.h"

#include "core/Json.h"

#include <nlohmann/json.hpp>
#include <set>

namespace commands {
namespace {

using namespace commands::testing;

// Drives the command table through the harness and checks which commands are recognised, what the
// app lock lets through and how bad arguments are refused. Two generators walk the table: one
// pairs each command with three lock states, the other makes bad values for each argument
// according to its kind. Both rest on `valid_payload`, which fills in acceptable values so that a
// reply depends on the one thing under test. Refusals come in two shapes, a JSON string from the
// shell and an object from the command or the lock, and the tests tell them apart by that shape.
// Tests that need state must register it on their harness first.
std::shared_ptr<credentials::CredentialBackend> memory_backend()
{
    return std::make_shared<credentials::testing::FaultyBackend>();
}

/// The reply's error object with its random correlation id blanked.
nlohmann::json error_object(const Reply& r)
{
    auto v = nlohmann::json::parse(r.json);
    // The id is blanked rather than removed, so an error object without one still differs from the
    // expected text.
    if (v.is_object() && v.contains("correlation_id"))
        v["correlation_id"] = "";
    return v;
}

// Built from the lock's own error, so a change to its wording doesn't have to be copied here.
std::string locked_json()
{
    auto v = core::mail_error_to_value(accounts::applock_locked_error());
    v["correlation_id"] = "";
    return v.dump();
}

// The shape is tested before parsing, and then the whole object is compared, so another error that
// merely resembles the locked one doesn't count.
bool is_locked_reply(const Reply& r)
{
    return !r.ok && r.json.front() == '{' && error_object(r).dump() == locked_json();
}

/// A value every argument of that kind accepts.
std::string valid_value(const ArgSpec& arg)
{
    // The values only have to decode. "x" is no account id, so a body may well answer with an
    // error of its own, which the gate test accepts as proof that the command got past the lock.
    switch (arg.kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
        return "\"x\"";
    case ArgKind::Uint32:
    case ArgKind::OptUint32:
        return "1";
    case ArgKind::Int64:
    case ArgKind::OptInt64:
        return "1";
    case ArgKind::Bool:
        return "true";
    case ArgKind::ListUint32:
        return "[1]";
    case ArgKind::Record:
    case ArgKind::OptRecord:
        // The kind says nothing about a record's shape, so the argument's name picks a value here.
        // A record with a name not listed gets an empty object, and a new one with required
        // members would need its own branch.
        if (arg.name == "factor")
            return "\"pin\"";
        if (arg.name == "aliases")
            return "[]";
        if (arg.name == "updates")
            return R"([{"uid":1,"seen":true,"flagged":false,"answered":false}])";
        if (arg.name == "targets")
            return R"([{"uid":1}])";
        if (arg.name == "rules")
            return R"({"rules":[]})";
        if (arg.name == "compose")
            return R"({"account_id":"x","to":"t@example.org","subject":"s","body_text":"b"})";
        if (arg.name == "input")
            // Every input record skips the members it does not define.
            return R"({"account_id":"x","address":"y","public_key":"z","fingerprint":"ab","displayName":"n","addresses":["a@example.org"],)"
                   R"("display_name":"n","email_address":"a@example.org","imap_host":"127.0.0.1","imap_port":1,"imap_tls":"implicit",)"
                   R"("smtp_host":"127.0.0.1","smtp_port":1,"smtp_tls":"implicit","username":"u","password":"p"})";
        return "{}";
    }
    return "null";
}

// `skip` leaves out the argument of that name and `extra` adds raw member text at the end. Used
// together they replace one value: skipping `uid` and adding `"uid":-1` spoils that argument and
// leaves the others acceptable. With the defaults, nothing is skipped or added.
std::string valid_payload(const CommandSpec& spec, std::string_view skip = {}, std::string_view extra = {})
{
    std::string out = "{";
    for (std::size_t i = 0; i < spec.arg_count; ++i) {
        if (spec.args[i].name == skip)
            continue;
        // The text starts as a lone brace, so a length above 1 means a member has been written.
        // Testing the index instead would leave a leading comma whenever the first argument is
        // skipped.
        if (out.size() > 1)
            out += ',';
        out += core::json::json_string(spec.args[i].name) + ":" + valid_value(spec.args[i]);
    }
    if (!extra.empty()) {
        if (out.size() > 1)
            out += ',';
        out += extra;
    }
    return out + "}";
}

TEST(CommandTable, HoldsTheFiftySevenNamesOnceEachWithTheirKinds)
{
    auto table = command_table();
    ASSERT_EQ(table.size(), 57U);
    std::set<std::string_view> names;
    std::size_t inline_count = 0, handler_count = 0, task_count = 0;
    for (const auto& spec : table) {
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
        // Compares addresses, not contents: the lookup must return the table's own entry.
        // `arg_cases` relies on this when it turns a found command into an index.
        EXPECT_EQ(find_command(spec.name), &spec);
        inline_count += spec.kind == CommandKind::Inline;
        handler_count += spec.kind == CommandKind::Handler;
        task_count += spec.kind == CommandKind::Task;
    }
    // The three counts add up to 57, so no entry has a kind outside these three.
    EXPECT_EQ(inline_count, 9U);
    EXPECT_EQ(handler_count, 26U);
    EXPECT_EQ(task_count, 22U);
}

class UnhandledName : public ::testing::TestWithParam<std::string> { };

TEST_P(UnhandledName, IsLeftToTheShellWithoutAReply)
{
    Harness h(memory_backend());
    h.register_state();
    // Starts as true, so the false expected below must have been set by the dispatcher.
    bool handled = true;
    auto future = h.start(GetParam(), Payload(std::string("{}")), &handled);
    EXPECT_FALSE(handled);
    // The future must still be unanswered after a short wait, since an unknown name is left to the
    // shell to answer.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(not_found_text(GetParam()), "Command " + GetParam() + " not found");
}

// Near misses of real names: other case, a space at either end, a character too few or too many,
// and the empty name. The last is ten characters long with a NUL at the end, which a comparison
// stopping at the NUL would take for `rules_get`.
INSTANTIATE_TEST_SUITE_P(Names, UnhandledName,
    ::testing::Values("Rules_get", "RULES_GET", "rules_get ", " rules_get", "accounts_lis", std::string(10, 'a'),
        std::string(22, 'a'), std::string(24, 'a'), "", "rules_ge", "attachment_suggested_name_",
        std::string("rules_get\0", 10)));

enum class LockRow { NoLock, Open, Locked };

struct GateCase {
    std::size_t command = 0;
    LockRow row = LockRow::NoLock;
};

std::string gate_case_name(const ::testing::TestParamInfo<GateCase>& info)
{
    // Indexed by the value of `LockRow`, so the order here must follow the enumeration.
    static constexpr const char* k_rows[] = { "NoLock", "Open", "Locked" };
    return std::string(command_table()[info.param.command].name) + "_" + k_rows[static_cast<int>(info.param.row)];
}

// Three states for each of the 57 commands make 171 cases, each with its own harness.
std::vector<GateCase> gate_cases()
{
    std::vector<GateCase> out;
    for (std::size_t i = 0; i < command_table().size(); ++i)
        for (LockRow row : { LockRow::NoLock, LockRow::Open, LockRow::Locked })
            out.push_back({ i, row });
    return out;
}

class GateMatrix : public ::testing::TestWithParam<GateCase> { };

TEST_P(GateMatrix, RefusesExactlyTheGatedCommandsAndChangesNothing)
{
    const CommandSpec& spec = command_table()[GetParam().command];
    Harness h(memory_backend());
    h.register_state();
    LockRow row = GetParam().row;
    if (row != LockRow::NoLock) {
        // Arming leaves the lock open, which is the Open row; the Locked row needs the extra
        // command to close it.
        ASSERT_TRUE(h.call("applock_arm", R"({"pin":"2468"})").ok);
        if (row == LockRow::Locked) {
            ASSERT_TRUE(h.call("applock_lock").ok);
        }
    }
    // A closed lock refuses every command that has a gate. With no lock armed, just the commands
    // gated by the key are refused, because there is no open lock to supply one. An open lock
    // refuses none.
    bool expect_locked = (row == LockRow::Locked && spec.gate != Gate::No)
        || (row == LockRow::NoLock && spec.gate == Gate::Key);
    // Taken after the arming and locking, so the comparison covers the tested command alone.
    std::string before = h.snapshot();
    Reply reply = h.call(spec.name, valid_payload(spec));
    ASSERT_TRUE(reply.handled);
    if (expect_locked) {
        EXPECT_TRUE(is_locked_reply(reply)) << reply;
        // Compared for refusals only, because a command that got through may rightly change
        // something.
        EXPECT_EQ(h.snapshot(), before);
    } else {
        EXPECT_FALSE(is_locked_reply(reply)) << reply;
        // Past the gate every reply is the body's: a success or a MailError object, never the shell's text.
        EXPECT_TRUE(reply.ok || reply.json.front() == '{') << reply;
    }
}

INSTANTIATE_TEST_SUITE_P(All, GateMatrix, ::testing::ValuesIn(gate_cases()), gate_case_name);

// A forgotten-PIN reset closes the lock, erases what it guards and then removes it. Every gated
// command that arrives meanwhile answers as it would after the reset: no lock (so only the
// commands that need an open lock's key answer "locked") and no accounts.
TEST(ResetGate, CommandsArrivingDuringAResetSeeWhatItLeaves)
{
    using namespace std::chrono_literals;
    // Kept under its concrete type, because the test has to hold and resume one of its operations.
    auto backend = std::make_shared<credentials::testing::FaultyBackend>();
    Harness h(backend);
    h.register_state();
    ASSERT_TRUE(h.call("applock_arm", R"({"pin":"2468"})").ok);
    store::Account account;
    account.id = core::uuid_v4_bytes();
    account.display_name = "Lumen";
    account.email_address = core::mailbox_address_new(std::nullopt, "lumen", "example.org");
    account.imap = { "127.0.0.1", 1, store::TlsMode::PlaintextLocalhostOnly, "lumen", store::AuthMethod::Password };
    account.smtp = { "127.0.0.1", 1, store::TlsMode::PlaintextLocalhostOnly, "lumen", store::AuthMethod::Password };
    const std::string id = store::uuid_text(account.id);
    account.credential_reference = id;
    ASSERT_TRUE(h.state().accounts->insert(account));
    // Stored under the account's id, the same key the hold below waits for.
    ASSERT_TRUE(credentials::credential_set(h.state().pgp->credentials(), id, core::SecretString("pw")));

    // The reset is held where it deletes the account's password: erased, lock closed, not yet removed.
    backend->hold(credentials::testing::Op::Remove, id);
    bool handled = false;
    // Started without waiting for the reply, because the reset can't finish until `resume` is
    // called further down.
    auto reset = h.start("applock_reset", Payload(std::string("{}")), &handled);
    // Makes sure the reset has reached the hold before any other command is sent. Without this
    // wait, some could arrive before it had begun.
    ASSERT_TRUE(backend->wait_held(60s));
    struct Started {
        std::string name;
        // Whether the command should answer "locked" once the reset is over. No lock is armed
        // then, so this is true for the commands gated by the key and false for the rest.
        bool locked_after;
        std::future<Reply> reply;
    };
    std::vector<Started> started;
    for (const CommandSpec& spec : command_table()) {
        // Commands without a gate don't depend on the lock, so they have no place in this check.
        if (spec.gate == Gate::No)
            continue;
        started.push_back({ std::string(spec.name), spec.gate == Gate::Key,
            h.start(spec.name, Payload(valid_payload(spec)), &handled) });
    }
    // The payloads above name the account "x". This one names the account being erased, so it
    // shows that a command with a real id finds the account gone.
    const std::string compose = R"({"compose":{"account_id":")" + id
        + R"(","to":"bob@example.org","subject":"s","body_text":"b","encryption":"clear"}})";
    auto send = h.start("message_send", Payload(compose), &handled);
    // Comes after every command has been started; resuming earlier would let some of them arrive
    // when the reset was already over.
    backend->resume();
    ASSERT_EQ(reset.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(reset.get().ok);
    for (auto& s : started) {
        // The wait has a limit, so a command left without a reply fails the test by name instead
        // of blocking it.
        ASSERT_EQ(s.reply.wait_for(60s), std::future_status::ready) << s.name;
        EXPECT_EQ(is_locked_reply(s.reply.get()), s.locked_after) << s.name;
    }
    ASSERT_EQ(send.wait_for(60s), std::future_status::ready);
    Reply sent = send.get();
    EXPECT_EQ(error_object(sent).value("message", ""), "This account no longer exists.") << sent;
}

/// One bad form of one argument of one command.
struct ArgCase {
    // Position in the command table; `arg` is in turn a position among that command's arguments.
    std::size_t command = 0;
    std::size_t arg = 0;
    std::string value; ///< the member's JSON text; empty: left out
    // The start of the text expected after the shell's prefix. When empty, only the prefix is
    // checked.
    std::string cause;
};

std::string arg_case_name(const ::testing::TestParamInfo<ArgCase>& info)
{
    // One argument has several bad forms, so the running index is what keeps the names unique.
    return std::string(command_table()[info.param.command].name) + "_"
        + std::string(command_table()[info.param.command].args[info.param.arg].name) + "_" + std::to_string(info.index);
}

std::vector<ArgCase> arg_cases()
{
    std::vector<ArgCase> out;
    auto table = command_table();
    for (std::size_t c = 0; c < table.size(); ++c) {
        const auto& spec = table[c];
        for (std::size_t a = 0; a < spec.arg_count; ++a) {
            const auto& arg = spec.args[a];
            std::string missing = "command " + std::string(spec.name) + " missing required key " + std::string(arg.name);
            // The text stops before the number, because the byte offset depends on where the
            // argument falls in each command's payload.
            auto type_error = [&](std::size_t) { return std::string("wrong type at byte "); };
            switch (arg.kind) {
            case ArgKind::Text:
                // An empty value means the member is left out of the payload altogether.
                out.push_back({ c, a, "", missing });
                out.push_back({ c, a, "null", type_error(0) });
                out.push_back({ c, a, "1", type_error(0) });
                out.push_back({ c, a, "[\"x\"]", type_error(0) });
                // A NUL would cut a path or an id where a system call or C library reads it.
                out.push_back({ c, a, "\"a\\u0000.b\"", "invalid value at byte " });
                break;
            case ArgKind::OptText:
                // Null and absence are good values for an optional argument, so neither appears
                // among its bad forms.
                out.push_back({ c, a, "1", type_error(0) });
                out.push_back({ c, a, "\"a\\u0000.b\"", "invalid value at byte " });
                break;
            case ArgKind::Uint32:
            case ArgKind::OptUint32:
                if (arg.kind == ArgKind::Uint32) {
                    out.push_back({ c, a, "", missing });
                    out.push_back({ c, a, "null", type_error(0) });
                }
                out.push_back({ c, a, "\"1\"", type_error(0) });
                out.push_back({ c, a, "-1", "integer out of range at byte " });
                // One more than the largest unsigned 32-bit value, 4294967295.
                out.push_back({ c, a, "4294967296", "integer out of range at byte " });
                out.push_back({ c, a, "1.5", type_error(0) });
                out.push_back({ c, a, "true", type_error(0) });
                break;
            case ArgKind::Int64:
            case ArgKind::OptInt64:
                if (arg.kind == ArgKind::Int64)
                    out.push_back({ c, a, "", missing });
                // One more than the largest signed 64-bit value, so it is a whole number that
                // still doesn't fit.
                out.push_back({ c, a, "9223372036854775808", "integer out of range at byte " });
                out.push_back({ c, a, "1.5", type_error(0) });
                out.push_back({ c, a, "\"1\"", type_error(0) });
                break;
            case ArgKind::Bool:
                out.push_back({ c, a, "", missing });
                out.push_back({ c, a, "\"true\"", type_error(0) });
                out.push_back({ c, a, "1", type_error(0) });
                break;
            case ArgKind::ListUint32:
                out.push_back({ c, a, "", missing });
                // The first item is good, so the refusal shows that later items are checked too.
                out.push_back({ c, a, "[1,-1]", "integer out of range at byte " });
                out.push_back({ c, a, "1", type_error(0) });
                break;
            case ArgKind::Record:
                out.push_back({ c, a, "", missing });
                // How a bare number is refused may differ from record to record, so no cause is
                // named and the prefix alone is compared.
                out.push_back({ c, a, "1", "" });
                break;
            case ArgKind::OptRecord:
                out.push_back({ c, a, "1", "" });
                break;
            }
        }
    }
    // Records: bad enumeration form, repeated member, wrong positional length.
    auto index_of = [&](std::string_view name) {
        // The subtraction is valid because the lookup returns a pointer into the same table.
        return static_cast<std::size_t>(find_command(name) - table.data());
    };
    out.push_back({ index_of("applock_unlock"), 1, "\"Pin\"", "unknown variant at byte" });
    out.push_back({ index_of("applock_unlock"), 1, "{\"pin\":1}", "wrong type at byte" });
    // Even a null value is refused for this choice, unlike the compose input's encryption, which
    // accepts `{"sign_only":null}`.
    out.push_back({ index_of("applock_unlock"), 1, "{\"pin\":null}", "wrong type at byte" });
    // These three commands take the same compose record as their first argument. The NUL sits
    // inside a list in that record, so the check has to reach nested text as well.
    for (std::string_view command : { "message_send", "message_save_draft", "message_send_later" })
        out.push_back({ index_of(command), 0,
            R"({"account_id":"x","to":"t@example.org","subject":"s","body_text":"b","attachment_paths":["/tmp/v\u0000.txt"]})",
            "invalid value at byte " });
    out.push_back({ index_of("pgp_import_peer_key"), 0,
        R"({"account_id":"x","account_id":"x","address":"y","public_key":"z"})", "duplicate member at byte" });
    // Four values, although the record has three members.
    out.push_back({ index_of("pgp_import_peer_key"), 0, R"(["x","y","z","w"])", "wrong length at byte" });
    out.push_back({ index_of("pgp_verify_peer_key"), 0, R"({"account_id":"x","address":"y"})", "missing member at byte" });
    out.push_back({ index_of("identities_set"), 1, R"([{"displayName":"n"}])", "missing member at byte" });
    // The array form takes three or four values, so the fifth makes it too long.
    out.push_back({ index_of("contacts_save"), 0, R"(["x","n",["a@b.org"],null,1])", "wrong length at byte" });
    return out;
}

class BadArgument : public ::testing::TestWithParam<ArgCase> { };

/// Checked while the lock is locked: the argument error comes first, and nothing changes.
TEST_P(BadArgument, IsTheShellsArgumentErrorBeforeTheLock)
{
    const ArgCase& c = GetParam();
    const CommandSpec& spec = command_table()[c.command];
    const ArgSpec& arg = spec.args[c.arg];
    Harness h(memory_backend());
    h.register_state();
    ASSERT_TRUE(h.call("applock_arm", R"({"pin":"2468"})").ok);
    ASSERT_TRUE(h.call("applock_lock").ok);
    // An empty value gives no extra text, and as the argument is skipped as well, it is then
    // missing from the payload.
    std::string extra = c.value.empty() ? "" : core::json::json_string(arg.name) + ":" + c.value;
    std::string before = h.snapshot();
    Reply reply = h.call(spec.name, valid_payload(spec, arg.name, extra));
    ASSERT_FALSE(reply.ok) << reply;
    auto text = nlohmann::json::parse(reply.json);
    // A string is the shell's refusal. Had the lock been asked first, the reply would be the
    // locked error, which is an object.
    ASSERT_TRUE(text.is_string()) << reply;
    std::string prefix = "invalid args `" + std::string(arg.name) + "` for command `" + std::string(spec.name) + "`: ";
    // Only as much of the reply is compared as the prefix and cause are long, which leaves out the
    // byte offset that may follow.
    EXPECT_EQ(text.get<std::string>().substr(0, prefix.size() + c.cause.size()), prefix + c.cause) << reply;
    EXPECT_EQ(h.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(All, BadArgument, ::testing::ValuesIn(arg_cases()), arg_case_name);

TEST(Arguments, ARepeatedNamedMemberIsRefusedAndAnUnnamedOneIgnored)
{
    Harness h(memory_backend());
    h.register_state();
    // Byte 27 is the quote that opens the second `address`: the brace, the ten bytes of name and
    // colon, the fifteen of the value and a comma come before it.
    EXPECT_EQ(h.call("provider_preset", R"({"address":"a@example.org","address":"b@example.org"})"),
        shell_error("invalid args `address` for command `provider_preset`: duplicate member at byte 27 (member address)"));
    EXPECT_TRUE(h.call("provider_preset", R"({"address":"a@example.org","other":1,"other":2})").ok);
}

TEST(Arguments, OptionalArgumentsNullOrAbsentAreTheSameAndANonObjectMakesThemAbsent)
{
    Harness h(memory_backend());
    h.register_state();
    // The required argument of an array payload is missing; with only optional ones, all read as absent.
    EXPECT_EQ(h.call("provider_preset", "[\"a@example.org\"]"),
        shell_error("invalid args `address` for command `provider_preset`: command provider_preset missing required "
                    "key address"));
    EXPECT_EQ(h.call("accounts_list", "[1,2]"), resolved("[]"));
    // A bare number is valid JSON too, and is treated like the array: there are no members, and
    // this command requires none.
    EXPECT_EQ(h.call("accounts_list", "7"), resolved("[]"));
}

TEST(Arguments, ABytesPayloadIsRefusedForTheFirstArgument)
{
    Harness h(memory_backend());
    h.register_state();
    EXPECT_EQ(h.call_bytes("identities_list", { 1, 2, 3 }),
        shell_error("invalid args `accountId` for command `identities_list`: command identities_list expected a value "
                    "for key accountId but the IPC call used a bytes payload"));
    // The same kind of payload is accepted here, because no required argument has to be looked up
    // in it.
    EXPECT_EQ(h.call_bytes("accounts_list", { 1, 2, 3 }), resolved("[]"));
}

class BadPayload : public ::testing::TestWithParam<std::pair<std::string, std::string>> { };

// This command needs no argument, so a refusal can only come from reading the payload itself. The
// pair holds the payload and the cause expected after the prefix.
TEST_P(BadPayload, IsRefusedWithThePayloadText)
{
    Harness h(memory_backend());
    h.register_state();
    EXPECT_EQ(h.call("accounts_list", GetParam().first),
        shell_error("invalid payload for command `accounts_list`: " + GetParam().second));
}

// The offsets count from zero. An unclosed brace fails at byte 1, where the text ends, and in `{}
// x` the stray letter is at byte 3. With 129 opening brackets the fault is at byte 128, the 129th
// of them, so 128 levels are still allowed.
INSTANTIATE_TEST_SUITE_P(Texts, BadPayload,
    ::testing::Values(std::pair<std::string, std::string> { "{", "syntax error at byte 1" },
        std::pair<std::string, std::string> { "", "syntax error at byte 0" },
        std::pair<std::string, std::string> { "\xEF\xBB\xBF{}", "byte-order mark at byte 0" },
        std::pair<std::string, std::string> { "{} x", "trailing data at byte 3" },
        // Valid JSON whose number no double holds: out of range, not a syntax error.
        std::pair<std::string, std::string> { R"({"uid": 1e400})", "integer out of range at byte 8" },
        std::pair<std::string, std::string> { std::string(129, '[') + std::string(129, ']'), "nesting too deep at byte 128" }));

TEST(Payload, OverTheLimitIsRefusedBeforeParsing)
{
    Harness h(memory_backend());
    h.register_state();
    // One byte over the limit, and all spaces. Parsing it would have given a syntax error, so the
    // message about size shows that the length is checked first.
    std::string big(k_max_payload_bytes + 1, ' ');
    Reply r = h.call("accounts_list", std::move(big));
    EXPECT_EQ(r, shell_error("invalid payload for command `accounts_list`: 301989889 bytes is over the limit of 301989888 bytes"));
}

TEST(Dispatcher, WithoutStateTheShellAnswersAndStatelessCommandsStillRun)
{
    // `register_state` is left out on purpose, so commands that need the state are refused by the
    // shell, while `provider_preset` runs without it.
    Harness h(memory_backend());
    EXPECT_EQ(h.call("accounts_list"), shell_error("state not registered for argument `state` of command `accounts_list`"));
    // "x" is no account id, yet the reply is about the state, so the missing state is noticed
    // before the body looks at the id.
    EXPECT_EQ(h.call("message_get", R"({"accountId":"x","mailbox":"INBOX","uid":1})"),
        shell_error("state not registered for argument `state` of command `message_get`"));
    EXPECT_TRUE(h.call("provider_preset", R"({"address":"a@example.org"})").ok);
}

TEST(Dispatcher, EveryCommandHasABody)
{
    // Either pointer is enough: a command may be carried out by a plain body or by a task.
    for (const CommandSpec& spec : command_table())
        EXPECT_TRUE(spec.body != nullptr || spec.task != nullptr) << spec.name;
}

TEST(Dispatcher, CallsAreServedInOrderAndEachGetsOneReply)
{
    Harness h(memory_backend());
    h.register_state();
    std::vector<std::future<Reply>> replies;
    bool handled = false;
    // All four are started before any reply is read. `rules_get` can answer "locked" only if the
    // arming and locking ran before it, so the replies themselves prove the order.
    replies.push_back(h.start("applock_arm", Payload(std::string(R"({"pin":"1357"})")), &handled));
    replies.push_back(h.start("applock_lock", Payload(std::string("{}")), &handled));
    replies.push_back(h.start("rules_get", Payload(std::string("{}")), &handled));
    replies.push_back(h.start("applock_status", Payload(std::string("{}")), &handled));
    EXPECT_TRUE(replies[0].get().ok);
    EXPECT_TRUE(replies[1].get().ok);
    EXPECT_TRUE(is_locked_reply(replies[2].get()));
    EXPECT_EQ(replies[3].get(), resolved(R"({"armed":true,"unlocked":false})"));
}

} // namespace
} // namespace commands
