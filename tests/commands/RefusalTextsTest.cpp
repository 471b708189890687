// The texts a person reads when a command is refused: every key of every package's text table
// has its own sentence (never a code's generic default), no refusal of a refusal code is built
// from its key alone anywhere in the sources, and the refusals people meet come back through the
// dispatcher with their key and their own text (locally, and against the shared Dovecot).
#include "ServerSupport.h"

#include "accounts/Texts.h"
#include "commands/Texts.h"
#include "imap/Store.h"
#include "imap/Texts.h"
#include "mailops/Texts.h"
#include "mime/Texts.h"
#include "openpgp/Texts.h"
#include "pgpmime/Texts.h"
#include "policy/Texts.h"
#include "smtp/Texts.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

namespace commands::testing {
namespace {

// Looks at refusal texts from three sides: the tables themselves, the source code that builds the
// errors, and the replies that come out of the dispatcher. The first tests gather the texts into
// one list and hold them to rules of wording and uniqueness. The source scan then looks for calls
// that would bypass those texts. Two fixtures finish the path with real commands, one on local
// state alone and one that needs mail servers. A key, a code and a message travel together in a
// refusal, and the key is what ties a reply back to its table.
struct KeyText {
    std::string table;
    std::string key;
    std::string message;
};

// Joins the tables of nine packages with the IMAP texts that no table holds whole, because they
// are put together from a phase and a reason when the error is made.
std::vector<KeyText> every_key_text()
{
    std::vector<KeyText> out;
    auto add = [&](std::string_view table, std::span<const core::KeyedText> texts) {
        for (const auto& t : texts)
            out.push_back({ std::string(table), std::string(t.key), std::string(t.message) });
    };
    add("imap", imap::refusal_texts());
    add("mime", mime::refusal_texts());
    add("accounts", accounts::refusal_texts());
    add("commands", commands::refusal_texts());
    add("mailops", mailops::refusal_texts());
    add("openpgp", openpgp::refusal_texts());
    add("pgpmime", pgpmime::refusal_texts());
    add("smtp", smtp::refusal_texts());
    add("policy", policy::refusal_texts());
    // The keys made of a phase and a reason, for every phase and reason.
    for (const auto& phase : imap::phase_words())
        for (const auto& reason : imap::reason_texts()) {
            // The suffix brings its own dot: "select" and ".refused" give "imap.select.refused".
            const std::string key = "imap." + std::string(phase.phase) + std::string(reason.suffix);
            // A key with its own entry in the table is already in the list, and that entry is the
            // one checked.
            if (core::keyed_text(imap::refusal_texts(), key))
                continue;
            // The message is taken from the real builder, so the rules are applied to the composed
            // sentence a person would read.
            out.push_back({ "imap phases", key, imap::imap_key_error(reason.code, phase.phase, reason.suffix).message });
        }
    return out;
}

TEST(RefusalTexts, EveryKeyHasItsOwnSentence)
{
    const auto texts = every_key_text();
    // Without a lower bound, tables that came back empty would let the loop below pass without
    // checking anything.
    ASSERT_GT(texts.size(), 300U);
    std::map<std::string, std::string> by_key;
    std::map<std::string, std::string> by_message;
    for (const auto& t : texts) {
        SCOPED_TRACE(t.table + " " + t.key);
        // A table entry does not say which code it will be used with, so its text is compared with
        // the defaults of all codes.
        for (std::size_t code = 0; code < core::k_error_code_count; ++code)
            EXPECT_NE(t.message, core::default_message(static_cast<core::ErrorCode>(code))) << "a generic default";
        EXPECT_FALSE(t.message.empty());
        EXPECT_LE(t.message.size(), core::k_message_limit);
        EXPECT_TRUE(t.message.ends_with('.')) << t.message;
        // isupper is undefined for negative values, which a plain char can hold for bytes outside
        // ASCII, hence the cast.
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(t.message.front()))) << t.message;
        // Protocol words a reader would not know, a placeholder that was never filled in, and a
        // double space left by joining pieces. The search minds case, and "UID " has its space so
        // that it matches the word by itself.
        for (const char* word : { "UIDVALIDITY", "UID ", "mailbox", "{}", "  " })
            EXPECT_EQ(t.message.find(word), std::string::npos) << "\"" << word << "\" in " << t.message;
        // emplace keeps the first text seen for a key. The same key may stand in two tables, but
        // then both must give the same text.
        auto [key_at, new_key] = by_key.emplace(t.key, t.message);
        if (!new_key) {
            EXPECT_EQ(key_at->second, t.message) << "one key, two texts";
        }
        // The reverse direction: two different keys may not share a sentence, or a person's report
        // of the text would not tell which refusal it was. The same key seen again is let through.
        auto [message_at, new_message] = by_message.emplace(t.message, t.key);
        if (!new_message && message_at->second != t.key)
            ADD_FAILURE() << "\"" << t.message << "\" is the text of " << message_at->second << " too";
    }
}

TEST(RefusalTexts, TheBuildersUseTheTables)
{
    EXPECT_EQ(imap::refusal(core::ErrorCode::PolicyViolation, "imap.search_text.control_character").message,
        "A search can't contain tabs or other control characters. Remove them and search again.");
    // The failed select is reported under its phase and reason; the code passed last is not what
    // chooses the sentence.
    auto phase = imap::map_imap_error(imap::LibraryError::of(imap::LibraryError::Kind::No), "select",
        core::ErrorCode::MailboxStateInvalid);
    EXPECT_EQ(phase.diagnostic, "imap.select.refused");
    EXPECT_EQ(phase.message, "The server refused to open this folder. Refresh the folder and try again.");
    // A key no table names keeps its code's default, unchanged.
    EXPECT_EQ(imap::refusal(core::ErrorCode::StorageFailure, "imap.not_a_key").message,
        core::default_message(core::ErrorCode::StorageFailure));
    // Login refusals keep the texts of the codes the server's words choose.
    auto login = imap::map_imap_error(imap::LibraryError::of(imap::LibraryError::Kind::No, {}, "app password needed"),
        "login", core::ErrorCode::AuthenticationFailed);
    EXPECT_EQ(login.message, core::default_message(core::ErrorCode::AppPasswordRequired));
}

// Every builder call in the sources that makes an error of a refusal code from a key alone: the
// person would read the code's default. A text table, a message set beside it, or a message
// builder around it is what each such call needs.
TEST(RefusalTexts, NoRefusalIsBuiltFromItsKeyAlone)
{
    // Matches two forms: a call of policy_key_error, and a call of mail_error whose first argument
    // is one of four refusal codes, with or without core::. The \s* also accepts a line break
    // after the bracket.
    const std::regex bare(R"((policy_key_error\()|mail_error\(\s*(core::)?ErrorCode::(PolicyViolation|AccountConfigurationInvalid|MailboxStateInvalid|UidValidityChanged)\s*,)");
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(MAIL_SOURCE_DIR) / "src")) {
        // Skips files that lie directly in a folder named core; a folder below it would still be
        // scanned.
        if (entry.path().extension() != ".cpp" || entry.path().parent_path().filename() == "core")
            continue;
        std::ifstream in(entry.path());
        const std::string text { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
        for (auto it = std::sregex_iterator(text.begin(), text.end(), bare); it != std::sregex_iterator(); ++it) {
            const auto at = static_cast<std::size_t>(it->position());
            // The 120 characters before the match are enough to see a with_message around the
            // call. Near the start of a file the window shrinks: a match at 50 takes characters 0
            // to 49.
            const std::string before = text.substr(at >= 120 ? at - 120 : 0, std::min<std::size_t>(at, 120));
            const std::string after = text.substr(at, 400);
            const auto statement_end = after.find(";\n");
            // Looks 200 characters past the end of the statement, because the message may be set
            // on the line after it, but not beyond the 400 already cut. A statement that ends at
            // 80 gives the first 280 characters; with no end found, all 400 are used.
            const std::string rest = after.substr(0, statement_end == std::string::npos ? after.size() : statement_end + 200);
            if (before.find("with_message") != std::string::npos || rest.find(".message =") != std::string::npos)
                continue;
            // The number of line breaks before the match, plus one, is its line, so a failure
            // prints a place to open.
            const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
            found.push_back(std::filesystem::relative(entry.path(), MAIL_SOURCE_DIR).string() + ":" + std::to_string(line));
        }
    }
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

nlohmann::json parsed(const Reply& r)
{
    // With exceptions off, a reply that is not JSON gives a discarded value instead of throwing
    // out of the test.
    return nlohmann::json::parse(r.json, nullptr, false);
}

class RefusalCalls : public ::testing::Test {
protected:
    RefusalCalls()
        : h(std::make_shared<credentials::testing::FaultyBackend>())
    {
        h.register_state();
    }

    // The ASSERT leaves just this helper, not the test that called it, so later calls in the test
    // still run.
    void expect_refusal(const Reply& r, std::string_view key, std::string_view code)
    {
        ASSERT_FALSE(r.ok) << r;
        const auto v = parsed(r);
        EXPECT_EQ(v["diagnostic"], key) << r;
        EXPECT_EQ(v["code"], code) << r;
        const std::string message = v["message"].is_string() ? v["message"].get<std::string>() : "";
        // Compared with the defaults of all codes, so a text that fell back to another code's
        // default fails too.
        for (std::size_t c = 0; c < core::k_error_code_count; ++c)
            EXPECT_NE(message, core::default_message(static_cast<core::ErrorCode>(c))) << r;
    }

    Harness h;
};

TEST_F(RefusalCalls, LocalCommandsNameWhatWasWrong)
{
    const std::string account = core::uuid_format(add_example_account(h));
    // A well-formed id that belongs to no account, so the refusal comes from the lookup and not
    // from parsing.
    const std::string gone = core::uuid_v4();
    Reply removed = h.call("account_remove", R"({"accountId":")" + gone + "\"}");
    expect_refusal(removed, "store.accounts.remove_not_found", "AccountConfigurationInvalid");
    EXPECT_EQ(parsed(removed)["message"], "This account no longer exists.");

    // The account's own key is made on first use; only what follows must change nothing.
    ASSERT_TRUE(h.call("pgp_own_fingerprint", R"({"accountId":")" + account + "\"}").ok);
    const std::string before = h.snapshot();
    // The fingerprint has the right form, 40 hex digits, so what is refused is the missing key.
    // Some diagnostics, like this one, are whole phrases and not dotted names; they are compared
    // exactly all the same.
    expect_refusal(h.call("pgp_verify_peer_key",
                       R"({"input":{"account_id":")" + account
                           + R"(","address":"nobody@example.org","fingerprint":"0123456789ABCDEF0123456789ABCDEF01234567"}})"),
        "no key on record for this contact", "PolicyViolation");
    expect_refusal(h.call("pgp_distrust_peer_key", R"({"accountId":")" + account + R"(","address":"nobody@example.org"})"),
        "no key on record for this contact", "PolicyViolation");
    expect_refusal(h.call("pgp_import_peer_key",
                       R"({"input":{"account_id":")" + account + R"(","address":"not an address","public_key":"x"}})"),
        "pgp.invalid_mailbox_address", "AccountConfigurationInvalid");
    EXPECT_EQ(h.snapshot(), before) << "a refusal changes nothing";
}

class RefusalCallsIntegration : public ::testing::Test {
protected:
    RefusalCallsIntegration()
        : h(std::make_shared<credentials::testing::FaultyBackend>())
    {
        h.register_state();
    }
    void SetUp() override
    {
        // Comes before anything that reads env with at(), which throws when a name is missing.
        MAILOPS_REQUIRE_SERVERS(env);
        dove.emplace(env.at("LP_DOVECOT_CONF"));
        // The server is shared, so a fresh folder name keeps this run's messages apart from those
        // of others.
        folder = unique_name("refusals");
        dove->create(folder);
        uid = dove->save(folder, simple_message("one", "<one-" + folder + "@example.org>"));
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp stopped early, and then dove was never filled and there is
        // no folder to remove.
        if (dove)
            dove->remove(folder);
    }

    void expect_refusal(const Reply& r, std::string_view key, std::string_view code)
    {
        ASSERT_FALSE(r.ok) << r;
        const auto v = parsed(r);
        EXPECT_EQ(v["diagnostic"], key) << r;
        EXPECT_EQ(v["code"], code) << r;
        const std::string message = v["message"].is_string() ? v["message"].get<std::string>() : "";
        for (std::size_t c = 0; c < core::k_error_code_count; ++c)
            EXPECT_NE(message, core::default_message(static_cast<core::ErrorCode>(c))) << r;
    }

    std::map<std::string, std::string> env = server_env();
    std::optional<Doveadm> dove;
    std::string folder;
    std::uint32_t uid = 0;
    Harness h;
};

TEST_F(RefusalCallsIntegration, ServerCommandsNameWhatWasWrong)
{
    const std::string before = h.snapshot();
    // The doubled backslashes reach the payload as JSON escapes, so the command decodes a real
    // carriage return and line feed. Such characters would end an IMAP command line early, so they
    // must be refused before login.
    expect_refusal(h.call("account_add",
                       setup_input(env, env.at("LP_IMAP_PORT"), env.at("LP_SMTP_NOTLS_PORT"), "lumen-pass", "lumen\\r\\nx")),
        "imap.login.argument_rejected", "PolicyViolation");
    EXPECT_EQ(h.snapshot(), before) << "nothing stored";

    Reply added = h.call("account_add", setup_input(env, env.at("LP_IMAP_PORT"), env.at("LP_SMTP_NOTLS_PORT")));
    ASSERT_TRUE(added.ok) << added;
    const std::string account = id_of(added);
    // Starts with a comma because it continues an object that adder_payload has begun. The
    // UIDVALIDITY is the folder's real one, so the refusals below cannot come from a stale value.
    const std::string in_folder = R"(,"mailbox":")" + folder + "\",\"expectedUidValidity\":"
        + std::to_string(dove->uid_validity(folder));

    // In the raw string \t is still two characters; decoding the JSON turns it into a tab.
    Reply search = h.call("messages_search", adder_payload(account, in_folder + R"(,"query":"two\tcolumns")"));
    expect_refusal(search, "imap.search_text.control_character", "PolicyViolation");
    EXPECT_EQ(parsed(search)["message"],
        "A search can't contain tabs or other control characters. Remove them and search again.");
    expect_refusal(h.call("message_move",
                       adder_payload(account, in_folder + ",\"uid\":" + std::to_string(uid) + R"(,"toMailbox":"Arch\u0007ive")")),
        "imap.mailbox_name.control_character", "PolicyViolation");
    // Two spaces count as no name at all, so this is refused as empty and not as an unknown
    // folder.
    Reply blank = h.call("message_move", adder_payload(account, in_folder + ",\"uid\":" + std::to_string(uid) + R"(,"toMailbox":"  ")"));
    expect_refusal(blank, "destination mailbox is empty", "MailboxStateInvalid");
    EXPECT_EQ(parsed(blank)["message"], "Choose a folder to move the message to.");
    // The list also holds a real uid: one zero refuses the whole request. IMAP uids start at 1.
    expect_refusal(h.call("messages_move_bulk", adder_payload(account, in_folder + R"(,"uids":[0,)" + std::to_string(uid)
                                                   + R"(],"toMailbox":"INBOX")")),
        "bulk.zero_uid", "MailboxStateInvalid");
    // The compose states no encryption choice, so the command may not decide by itself to send in
    // the clear and must hand the question back.
    expect_refusal(h.call("message_send",
                       R"({"compose":{"account_id":")" + account
                           + R"(","to":"keyless@example.org","subject":"s","body_text":"b"}})"),
        "the send decision is unresolved; ask the user before sealing", "PolicyViolation");
}

} // namespace
} // namespace commands::testing
