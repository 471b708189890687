/*
 * Drives backup export and restore end to end between two installations with different keys, and
 * checks the payload reader and the archive sealing on their own. Most fixture tests fill the
 * source, export it to one file, perhaps alter that file's text, and restore it into the target.
 * Refusals are pinned by their diagnostic key, which tells at which layer a file was turned down,
 * and are followed in many tests by a check that the target is still empty. The altering helpers
 * find their place by searching the text and adding fixed offsets, so they depend on the member
 * order and the compact JSON the exporter writes. A disabled test at the end writes seeds for
 * fuzzing from a real export.
 */
#include "BackupSupport.h"

#include "backup/Archive.h"
#include "backup/Backup.h"
#include "core/Base64.h"
#include "crypto/Hashes.h"
#include "store/Prefs.h"
#include "store/Search.h"

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace backup::testing {
namespace {

// The wrong-passphrase case below is this text plus one trailing space, which must not open the
// file: passphrases are not trimmed.
constexpr std::string_view k_pass = "correct horse battery";

// SetUp builds both installations anew for each test, so a restore meets an empty target unless
// the test itself puts something there.
class BackupFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = test_dir("");
        fs::create_directories(m_root);
        source.emplace(m_root / "source", m_keys_a);
        target.emplace(m_root / "target", m_keys_b);
    }
    void TearDown() override
    {
        // Both installations are destroyed before their folder is deleted, so no database is still
        // open when its file goes.
        source.reset();
        target.reset();
        fs::remove_all(m_root);
    }

    // The extension matters to the tests of the temporary file, whose name is derived from this
    // one.
    fs::path file() const { return m_root / "Mail.lumenpostbackup"; }

    // On failure this records the error and returns zero counts, and the test runs on. A repeated
    // call writes to the same path.
    BackupCounts export_source()
    {
        auto counts = backup_export(source->handles(), file(), std::string(k_pass), small_kdf());
        EXPECT_TRUE(counts) << (counts ? "" : counts.error().diagnostic.value_or(""));
        return counts.value_or(BackupCounts {});
    }

    // The result is handed back unchecked, since many tests want the refusal. The target is the
    // same installation on each call, so after one success a further restore in that test is
    // refused.
    core::Result<RestoreReport> restore(const fs::path& from, std::string_view pass = k_pass)
    {
        return restore_backup_archive(target->handles(), from, std::string(pass));
    }

    // Asks the backup code whether a restore would still be allowed, then looks at two stores
    // directly, so the check doesn't rest on that one answer. An ASSERT failing here leaves just
    // this helper.
    void expect_target_untouched()
    {
        auto empty = backup_can_restore(target->handles());
        ASSERT_TRUE(empty);
        EXPECT_TRUE(*empty);
        auto accounts = target->accounts->list();
        ASSERT_TRUE(accounts);
        EXPECT_TRUE(accounts->empty());
        auto contacts = target->contacts->list();
        ASSERT_TRUE(contacts);
        EXPECT_TRUE(contacts->empty());
    }

    Keys m_keys_a;
    Keys m_keys_b;
    fs::path m_root;
    std::optional<Installation> source;
    std::optional<Installation> target;
};

// Compares the opened payloads, not the files: each export seals with fresh random values, so the
// bytes differ even when the content is the same.
TEST_F(BackupFixture, ExportRestoreExportGivesEqualPayloads)
{
    fill(*source, 2, 3, 40);
    auto counts = export_source();
    // 2 accounts with 3 folders each make 6 folders; then 40 messages, and the 3 contacts and 2
    // rules that the filler stores.
    EXPECT_EQ(counts, (BackupCounts { 2, 6, 40, 3, 2 }));
    auto first = open_backup_archive(slurp(file()), k_pass);
    ASSERT_TRUE(first) << first.error().diagnostic.value_or("");
    // The keyring member is written even when there are no keys, as an empty JSON list held in a
    // string.
    EXPECT_EQ(first->payload.extensions.at("desktop_pgp_keyring_v1"), "[]");

    auto report = restore(file());
    ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
    EXPECT_EQ(report->counts, counts);
    EXPECT_EQ(report->identities_restored, 0u);
    ASSERT_EQ(report->accounts_needing_password.size(), 2u);
    EXPECT_EQ(report->accounts_needing_password[0].email_address, "user0@example.org");
    // The restore tidied each account's index after writing it (the tidy's merge setting is there).
    for (const auto& account : first->payload.accounts) {
        // Held while the raw SQLite handle is in use and released at the end of each account's
        // turn, so it is no longer held when the second export starts.
        auto lock = target->database->lock();
        const std::string table = store::search_table_name(account.id);
        // Each account has two full-text indexes, one of them for senders. FTS5 keeps an index's
        // settings in a table named after it with "_config" added, and "usermerge" has a row there
        // after it has been set explicitly.
        for (const std::string& t : { table, store::search_sender_table_name(table) }) {
            sqlite3_stmt* st = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(lock.handle(), ("SELECT v FROM " + t + "_config WHERE k = 'usermerge'").c_str(),
                          -1, &st, nullptr),
                SQLITE_OK);
            // EXPECT and not ASSERT, so that a mismatch still reaches the finalize below. A
            // statement left open would keep the connection from closing properly.
            EXPECT_EQ(sqlite3_step(st), SQLITE_ROW) << t;
            EXPECT_EQ(sqlite3_column_int(st, 0), 2) << t;
            sqlite3_finalize(st);
        }
    }

    // Exports the restored target. If a field were lost or changed by the restore, this payload
    // would differ from the first.
    auto again = backup_export(target->handles(), m_root / "second.json", std::string(k_pass), small_kdf());
    ASSERT_TRUE(again) << again.error().diagnostic.value_or("");
    EXPECT_EQ(*again, counts);
    EXPECT_TRUE(fs::exists(m_root / "second.json"));
    auto second = open_backup_archive(slurp(m_root / "second.json"), k_pass);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, first->payload);
    // The target now holds data, so a second restore into it must be ruled out.
    auto can = backup_can_restore(target->handles());
    ASSERT_TRUE(can);
    EXPECT_FALSE(*can);
}

TEST_F(BackupFixture, FileIsPrivateAndStartsWithTheFixedBytes)
{
    fill(*source, 1, 1, 2);
    export_source();
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = slurp(file());
    // The file must open with these exact bytes: no whitespace, and format and version before the
    // time. The line below pins their number, so the time's digits start at offset 66.
    EXPECT_TRUE(bytes.starts_with(R"({"manifest":{"format":"lumenpost-backup","version":2,"created_at":)"));
    EXPECT_EQ(std::string_view(R"({"manifest":{"format":"lumenpost-backup","version":2,"created_at":)").size(), 66u);
    // The payload's closing quote and the archive's closing brace are the last bytes, with no line
    // break after them.
    EXPECT_TRUE(bytes.ends_with("\"}"));
    EXPECT_FALSE(fs::exists(backup_partial_path(file())));
}

TEST_F(BackupFixture, PlantedScriptInHtmlComesBackClean)
{
    // Of the two messages only the first gets this HTML. It plants an event handler, a script
    // element and a script address in an image.
    fill(*source, 1, 1, 2, R"h(<p onclick="x()">Hi</p><script>alert(1)</script><img src="javascript:alert(2)">)h");
    export_source();
    ASSERT_TRUE(restore(file()));
    auto opened = open_backup_archive(slurp(file()), k_pass);
    ASSERT_TRUE(opened);
    // The folder id from the payload is used to look in the target, which works because a restore
    // keeps the ids.
    const auto& folder = opened->payload.mailboxes.front();
    auto restored = target->messages->list(folder.id, 10);
    ASSERT_TRUE(restored);
    // Without this flag the test would pass if the HTML had been dropped altogether and the loop
    // had checked nothing.
    bool saw_html = false;
    for (const auto& m : *restored) {
        if (!m.body || !m.body->sanitized_html)
            continue;
        saw_html = true;
        EXPECT_EQ(m.body->sanitized_html->find("script"), std::string::npos) << *m.body->sanitized_html;
        EXPECT_EQ(m.body->sanitized_html->find("onclick"), std::string::npos);
        EXPECT_EQ(m.body->sanitized_html->find("javascript"), std::string::npos);
        // Cleaning must keep the readable text, not empty the body.
        EXPECT_NE(m.body->sanitized_html->find("Hi"), std::string::npos);
    }
    EXPECT_TRUE(saw_html);
}

// ---- hostile and damaged files: nothing is written, a later restore is still allowed ----

struct BadFile {
    // Becomes the last part of the test's name.
    const char* name;
    // Gets the whole text of an exported file and returns the text to be restored.
    std::function<std::string(std::string)> change;
    const char* diagnostic; ///< nullptr: the file still opens
    // Null means the passphrase the file was sealed with.
    const char* passphrase = nullptr;
};

// Changes the first match. A missing match fails the test, so a case whose pattern no longer
// occurs can't pass by testing an unaltered file.
std::string replace_once(std::string text, std::string_view from, std::string_view to)
{
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The name with its quotes and colon is 11 characters long, and the number runs to the next comma
// or brace. The test's 4 messages become 5: still a well-formed manifest, but no longer the text
// the payload was sealed with.
std::string manifest_counts_messages_plus_one(std::string text)
{
    auto at = text.find("\"messages\":");
    auto end = text.find_first_of(",}", at);
    auto value = std::stoull(text.substr(at + 11, end - at - 11));
    return text.replace(at + 11, end - at - 11, std::to_string(value + 1));
}

// Skips the 16 characters of name, colon and opening quote, then raises the 64 hex digits. The
// hash still has the same value, but the manifest text that the encryption covers has changed.
std::string upper_hash(std::string text)
{
    auto at = text.find("\"content_hash\":\"") + 16;
    // The cast is needed because toupper is undefined for negative values, which a plain char may
    // hold.
    for (std::size_t i = at; i < at + 64; ++i)
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    return text;
}

// Swaps the whole payload string for the base64 of `inner`. The next quote ends the old string
// because base64 contains none.
std::string payload_replaced(std::string text, std::string_view inner)
{
    auto at = text.find("\"payload\":\"") + 11;
    auto end = text.find('"', at);
    return text.replace(at, end - at, core::base64_encode(inner));
}

// The sealed value's text inside the payload member, changed by `change`.
std::string inner_changed(std::string text, const std::function<std::string(std::string)>& change)
{
    // Takes the base64 off, lets `change` edit the sealed value's JSON and puts the base64 back.
    // The outer archive stays well formed, so the damage is met one layer further in.
    auto at = text.find("\"payload\":\"") + 11;
    auto end = text.find('"', at);
    auto inner = core::base64_decode(text.substr(at, end - at));
    EXPECT_TRUE(inner);
    if (!inner)
        return text;
    return payload_replaced(text, change(std::string(inner->begin(), inner->end())));
}

// The ciphertext's base64 inside the sealed value's text, changed by `change`.
std::string ct_changed(std::string text, const std::function<void(std::string&)>& change)
{
    return inner_changed(std::move(text), [&](std::string inner) {
        // The name, colon and opening quote take 6 characters. The ciphertext must be the last
        // member: the length below leaves off the closing quote and brace, and the return puts
        // them back.
        const auto at = inner.find("\"ct\":\"") + 6;
        std::string ct = inner.substr(at, inner.size() - 2 - at);
        // What is done here decides the refusal: erasing four characters leaves valid base64 that
        // fails to authenticate, while erasing one breaks the encoding and gives
        // "store.backup.crypto_failed".
        change(ct);
        return inner.substr(0, at) + ct + "\"}";
    });
}

// The archive's three members as text: manifest, envelope and the payload's string token.
std::array<std::string, 3> archive_members(const std::string& t)
{
    // The offsets are the lengths of the texts around the members: 12 for the opening brace with
    // "manifest", 12 for the comma with "envelope", 11 for the comma with "payload". The last part
    // keeps its quotes and leaves off the archive's closing brace.
    const auto envelope = t.find(",\"envelope\":");
    const auto payload = t.find(",\"payload\":");
    return { t.substr(12, envelope - 12), t.substr(envelope + 12, payload - envelope - 12),
        t.substr(payload + 11, t.size() - 1 - payload - 11) };
}

// Each entry runs as a test of its own. The expected keys follow the layers: a broken outer text
// is not an archive, a sealed value that can't be decoded is a crypto failure, and one that
// decodes but doesn't match its tag or manifest is not authentic.
const BadFile k_bad_files[] = {
    // Layouts the reading rules allow, written by no writer of ours.
    { "payload_first",
        [](std::string t) {
            // The same three members in another order; the reader must not depend on the payload
            // coming last.
            auto [m, e, p] = archive_members(t);
            return "{\"payload\":" + p + ",\"manifest\":" + m + ",\"envelope\":" + e + "}";
        },
        nullptr },
    { "positional",
        [](std::string t) {
            // An array in place of the object, with the members in the order manifest, envelope,
            // payload.
            auto [m, e, p] = archive_members(t);
            return "[" + m + "," + e + "," + p + "]";
        },
        nullptr },
    { "payload_escaped_letter",
        [](std::string t) {
            // Writes one base64 letter as a JSON escape. The string's value is unchanged, so the
            // reader has to undo escapes before it decodes base64.
            auto at = t.find('A', t.find("\"payload\":\"") + 11);
            return t.replace(at, 1, "\\u0041");
        },
        nullptr },
    { "payload_name_escaped", [](std::string t) { return replace_once(t, "\"payload\"", "\"p\\u0061yload\""); },
        nullptr },
    { "payload_twice",
        [](std::string t) {
            // Both copies are identical, and the file is refused all the same: a repeated member
            // counts as an error whatever it holds.
            auto [m, e, p] = archive_members(t);
            return "{\"manifest\":" + m + ",\"envelope\":" + e + ",\"payload\":" + p + ",\"payload\":" + p + "}";
        },
        "store.backup.not_an_archive" },
    { "sealed_value_reordered",
        [](std::string t) {
            // Rebuilds the sealed value with the ciphertext first. The values are the same, so it
            // must still open.
            return inner_changed(t, [](std::string inner) {
                auto blob = crypto::sealed_blob_from_json(inner);
                EXPECT_TRUE(blob);
                return "{\"ct\":\"" + core::base64_encode(blob->ct) + "\",\"v\":1,\"n\":\"" + core::base64_encode(blob->n)
                    + "\"}";
            });
        },
        nullptr },
    // Damage at each layer of the payload.
    { "payload_short_by_one", [](std::string t) { return t.erase(t.size() - 3, 1); }, "store.backup.not_an_archive" },
    { "payload_padding_inside",
        [](std::string t) {
            // 400 is a multiple of 4, so a whole base64 group is replaced. "AA==" is a valid group
            // at the end of a text but not in the middle.
            auto at = t.find("\"payload\":\"") + 11 + 400;
            return t.replace(at, 4, "AA==");
        },
        "store.backup.not_an_archive" },
    { "ciphertext_changed",
        [](std::string t) {
            // Picks a letter that differs from the one there, so the text surely changes while its
            // length and alphabet stay valid. Only authentication can notice it.
            return ct_changed(t, [](std::string& ct) { ct[ct.size() / 2] = ct[ct.size() / 2] == 'A' ? 'B' : 'A'; });
        },
        "store.backup.payload_not_authentic" },
    { "tag_changed",
        [](std::string t) {
            return ct_changed(t, [](std::string& ct) {
                // The sixth character from the end lies in the last group but one, clear of the
                // padding and of the bits that padding leaves unused, so the decoded bytes near
                // the end really change.
                auto& c = ct[ct.size() - 6];
                c = c == 'A' ? 'B' : 'A';
            });
        },
        "store.backup.payload_not_authentic" },
    { "ciphertext_shortened",
        [](std::string t) { return ct_changed(t, [](std::string& ct) { ct.erase(ct.size() / 2, 4); }); },
        "store.backup.payload_not_authentic" },
    { "ciphertext_too_short_for_a_tag",
        [](std::string t) { return ct_changed(t, [](std::string& ct) { ct = "AAAA"; }); },
        "store.backup.payload_not_authentic" },
    { "ciphertext_not_base64",
        [](std::string t) { return ct_changed(t, [](std::string& ct) { ct[ct.size() / 2] = '*'; }); },
        "store.backup.crypto_failed" },
    { "ciphertext_length_not_base64",
        [](std::string t) { return ct_changed(t, [](std::string& ct) { ct.erase(ct.size() / 2, 1); }); },
        "store.backup.crypto_failed" },
    { "nonce_short",
        [](std::string t) {
            return inner_changed(t, [](std::string inner) {
                // A 24-byte nonce takes 32 base64 characters. The 24 characters put in its place
                // decode to 18 bytes, which is valid base64 of the wrong length.
                auto at = inner.find("\"n\":\"") + 5;
                return inner.replace(at, 32, "AAAAAAAAAAAAAAAAAAAAAAAA");
            });
        },
        "store.backup.payload_not_authentic" },
    // The manifest and the envelope.
    { "format_case", [](std::string t) { return replace_once(t, "lumenpost-backup", "Lumenpost-backup"); },
        "store.backup.wrong_format" },
    { "version_3", [](std::string t) { return replace_once(t, "\"version\":2", "\"version\":3"); },
        "store.backup.from_the_future" },
    { "version_float", [](std::string t) { return replace_once(t, "\"version\":2", "\"version\":2.0"); },
        "store.backup.not_an_archive" },
    { "count_raised", manifest_counts_messages_plus_one, "store.backup.payload_not_authentic" },
    { "hash_upper", upper_hash, "store.backup.payload_not_authentic" },
    { "bom", [](std::string t) { return "\xEF\xBB\xBF" + t; }, "store.backup.not_an_archive" },
    { "second_value", [](std::string t) { return t + " {}"; }, "store.backup.not_an_archive" },
    { "trailing_space", [](std::string t) { return t + " \n\r\t"; }, nullptr },
    { "manifest_twice",
        [](std::string t) {
            // Repeats the manifest member, without the opening brace, in front of the envelope.
            auto end = t.find(",\"envelope\"");
            return t.substr(0, end) + "," + t.substr(1, end - 1) + t.substr(end);
        },
        "store.backup.not_an_archive" },
    { "unknown_member", [](std::string t) { return replace_once(t, "{\"manifest\"", "{\"x\":[1,{}],\"manifest\""); },
        nullptr },
    { "kdf_null",
        [](std::string t) {
            // Replaces the object up to its first closing brace, so it relies on nothing being
            // nested inside. The expected key is the same as for a wrong passphrase.
            auto at = t.find("\"kdf\":{");
            auto end = t.find('}', at);
            return t.replace(at, end - at + 1, "\"kdf\":null");
        },
        "store.backup.passphrase_or_damaged" },
    { "envelope_id_not_uuid",
        [](std::string t) {
            // 18 characters lead up to the id's value, and a UUID in text form is 36 long.
            auto at = t.find("\"envelope\":{\"id\":\"") + 18;
            return t.replace(at, 36, "not-a-uuid");
        },
        "store.backup.not_an_archive" },
    { "payload_line_break",
        [](std::string t) {
            // Inserts the two characters of a JSON escape, not a real line break. The archive
            // stays valid JSON, and it is the decoded string that is no longer strict base64.
            auto at = t.find("\"payload\":\"") + 20;
            return t.insert(at, "\\n");
        },
        "store.backup.not_an_archive" },
    { "payload_not_a_blob", [](std::string t) { return payload_replaced(t, "{\"hello\":1}"); },
        "store.backup.crypto_failed" },
    { "wrong_passphrase", [](std::string t) { return t; }, "store.backup.passphrase_or_damaged",
        "correct horse battery " },
};

// Adds the table entry to the fixture, so every case starts with its own source and empty target.
class BadFileTest : public BackupFixture, public ::testing::WithParamInterface<BadFile> {
};

TEST_P(BadFileTest, RefusedWithItsKeyAndNothingWritten)
{
    fill(*source, 1, 2, 4);
    export_source();
    const auto& c = GetParam();
    // Alters a real export, so that apart from the case's own change the file is one that would
    // restore.
    const std::string changed = c.change(slurp(file()));
    spit(m_root / "changed", changed);
    auto report = restore(m_root / "changed", c.passphrase ? c.passphrase : k_pass);
    // Restoring hands the file's text over to be let go early; opening a borrowed text must
    // come to the same verdict.
    auto borrowed = open_backup_archive(std::string_view(changed), c.passphrase ? c.passphrase : k_pass);
    // Cases that still open have now been restored into the target, so the check for an untouched
    // target below must be skipped.
    if (!c.diagnostic) {
        ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
        ASSERT_TRUE(borrowed) << borrowed.error().diagnostic.value_or("");
        return;
    }
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().diagnostic.value_or(""), c.diagnostic);
    ASSERT_FALSE(borrowed);
    EXPECT_EQ(borrowed.error().diagnostic.value_or(""), c.diagnostic);
    expect_target_untouched();
}

// The generator uses the entry's name as the test's suffix. GoogleTest wants these to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backup, BadFileTest, ::testing::ValuesIn(k_bad_files),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(BackupFixture, NonRegularAndOversizeSourcesAreRefusedBeforeReading)
{
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
    // restore that simply opened its source would hang the test.
    fs::path fifo = m_root / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto from_fifo = restore(fifo);
    ASSERT_FALSE(from_fifo);
    EXPECT_EQ(from_fifo.error().diagnostic.value_or(""), "backup.read_failed");
    EXPECT_EQ(from_fifo.error().message, "That file could not be read.");

    fs::path big = m_root / "big";
    spit(big, "{");
    // One byte over the limit, the smallest size that must be refused. The answer has to be about
    // the size and not about the content, which is no archive either.
    fs::resize_file(big, k_max_file_bytes + 1); // sparse
    auto from_big = restore(big);
    ASSERT_FALSE(from_big);
    EXPECT_EQ(from_big.error().code, core::ErrorCode::BackupIntegrityFailed);
    EXPECT_EQ(from_big.error().message, "This file is too large to be a LumenPost backup.");
    EXPECT_EQ(from_big.error().diagnostic.value_or(""), "store.backup.too_large");

    auto missing = restore(m_root / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().diagnostic.value_or(""), "backup.read_failed");
    expect_target_untouched();
}

// A depth of 2 gives "[[]]".
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// The smallest payload that reads, with room for more members. `extra` has to bring its own
// leading comma or be empty.
std::string empty_payload_with(std::string_view extra)
{
    return std::string(R"({"accounts":[],"mailboxes":[],"messages":[],"contacts":[],"rules":{"rules":[]})") + std::string(extra)
        + "}";
}

TEST(BackupPayload, NestingIsCappedAt127AndValuesAt2To24)
{
    // The payload object is level 1, so an unknown member may hold 126 levels.
    EXPECT_TRUE(decode_backup_payload(empty_payload_with(",\"x\":" + nested(126))));
    // One level more makes 128 with the payload object itself.
    auto deep = decode_backup_payload(empty_payload_with(",\"x\":" + nested(127)));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, core::json::ReadErrorKind::TooDeep);

    // The budget counts every value; the backup readers use 2^24 (a smaller one shows the cut).
    EXPECT_EQ(backup_parse_limits().max_values, std::size_t { 1 } << 24);
    // The 13 values are the payload object, four empty lists, the rules object and its list, the
    // list "x", its three scalars, its object and the null in that. Member names don't count.
    const std::string text = empty_payload_with(R"(,"x":[0,1,"s",{"k":null}])");
    EXPECT_EQ(count_json_values(text), 13u);
    EXPECT_TRUE(core::json::parse(text, { 127, 13 }));
    // The limit is inclusive: 13 values pass a budget of 13, and a budget of 12 is exceeded by the
    // last one.
    auto over = core::json::parse(text, { 127, 12 });
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, core::json::ReadErrorKind::TooManyValues);
}

TEST(BackupPayload, ReadingRules)
{
    // Preferences and extensions may be missing and then read as empty.
    auto minimal = decode_backup_payload(empty_payload_with(""));
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->prefs.empty());
    EXPECT_TRUE(minimal->extensions.empty());
    // The rules may not be left out, and the error names the missing member.
    auto no_rules = decode_backup_payload(R"({"accounts":[],"mailboxes":[],"messages":[],"contacts":[]})");
    ASSERT_FALSE(no_rules);
    EXPECT_EQ(no_rules.error().member, "rules");
    // Here a repeated name is allowed and the last one wins, unlike in the archive's own members.
    auto twice = decode_backup_payload(
        empty_payload_with(R"(,"extensions":{"desktop_pgp_keyring_v1":"[1]","desktop_pgp_keyring_v1":"[]"})"));
    ASSERT_TRUE(twice);
    EXPECT_EQ(find_keyring_extension(twice->extensions), "[]");
    // The positional form may stop after the fifth element, the rules; with four, as in the next
    // check, a required one is missing.
    EXPECT_TRUE(decode_backup_payload(R"([[],[],[],[],{"rules":[]}])"));
    EXPECT_FALSE(decode_backup_payload(R"([[],[],[],[]])"));
    // A preference is a pair, so three elements are refused and not cut to two.
    auto pair = decode_backup_payload(empty_payload_with(R"(,"prefs":[["a","b","c"]])"));
    EXPECT_FALSE(pair);

    BackupPayload empty;
    auto text = encode_backup_payload(empty);
    ASSERT_TRUE(text);
    // The writer puts in the empty preferences and extensions that the reader would do without.
    EXPECT_EQ(*text, R"({"accounts":[],"mailboxes":[],"messages":[],"contacts":[],"rules":{"rules":[]},"prefs":[],"extensions":{}})");
}

TEST(BackupArchive, SealingTwiceGivesEqualManifestsAndDifferentFiles)
{
    BackupPayload payload;
    payload.prefs = { { "k", "v\u0001\"" } };
    // Payload, passphrase and time are the same in both calls, so what differs must come from the
    // randomness of sealing.
    auto a = seal_backup_archive(payload, "twelve chars!", 5, small_kdf());
    auto b = seal_backup_archive(payload, "twelve chars!", 5, small_kdf());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->bytes, b->bytes);
    auto end_a = a->bytes.find(",\"envelope\"");
    // Up to the envelope the files must agree, since the manifest depends on the content and the
    // given time alone.
    EXPECT_EQ(a->bytes.substr(0, end_a), b->bytes.substr(0, b->bytes.find(",\"envelope\"")));
    auto opened = open_backup_archive(a->bytes, "twelve chars!");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->payload, payload);
    EXPECT_EQ(opened->manifest.created_at, 5);
}

TEST_F(BackupFixture, ExportPassphraseChecks)
{
    // Eleven letters that take 22 bytes in UTF-8: the minimum length is counted in characters, not
    // bytes.
    auto short_one = backup_export(source->handles(), file(), "ÄÄÄÄÄÄÄÄÄÄÄ", small_kdf());
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().diagnostic.value_or(""), "backup.passphrase_too_short");
    // Twelve no-break spaces are long enough but blank, and Unicode blanks count as blank too.
    // That has a key of its own.
    auto blanks = backup_export(source->handles(), file(), "\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0", small_kdf());
    ASSERT_FALSE(blanks);
    EXPECT_EQ(blanks.error().code, core::ErrorCode::BackupIntegrityFailed);
    EXPECT_EQ(blanks.error().diagnostic.value_or(""), "store.backup.empty_passphrase");
    // Twelve characters beyond the 16-bit range are just enough; each counts as one.
    EXPECT_TRUE(backup_export(source->handles(), file(), "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
                                                         "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600",
        small_kdf()));
    // A missing folder is an error; the export doesn't create it.
    auto nowhere = backup_export(source->handles(), m_root / "no" / "such" / "x.lumenpostbackup", std::string(k_pass), small_kdf());
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().diagnostic.value_or(""), "backup.write_failed");
}

TEST(BackupFile, PartialPathReplacesTheExtension)
{
    EXPECT_EQ(backup_partial_path("/d/Mail.lumenpostbackup"), fs::path("/d/Mail.lumenpostbackup.partial"));
    EXPECT_EQ(backup_partial_path("/d/Mail"), fs::path("/d/Mail.lumenpostbackup.partial"));
    // A foreign extension is replaced, not kept in front of the new one.
    EXPECT_EQ(backup_partial_path("/d/Mail.json"), fs::path("/d/Mail.lumenpostbackup.partial"));
    // A name that starts with its only dot has no extension in std::filesystem, so the new one is
    // appended.
    EXPECT_EQ(backup_partial_path("/d/.hidden"), fs::path("/d/.hidden.lumenpostbackup.partial"));
}

// ---- injected failures inside the write phase change nothing ----

TEST_F(BackupFixture, AFailingWriteRollsEverythingBack)
{
    fill(*source, 1, 2, 6);
    // Leaves the exported file in place, because the last step of the test restores it undamaged.
    auto opened_source = [&] {
        export_source();
        auto opened = open_backup_archive(slurp(file()), k_pass);
        EXPECT_TRUE(opened);
        return std::move(opened->payload);
    };
    BackupPayload payload = opened_source();

    struct Case {
        const char* name;
        std::function<void(BackupPayload&)> damage;
    };
    // Each damage is well formed as a payload but is something the stores must turn down: a name
    // with a line break, a message whose folder doesn't exist, the same account twice.
    const Case cases[] = {
        { "refused_pref_name", [](BackupPayload& p) { p.prefs.emplace_back("bad\nname", "v"); } },
        { "message_in_unknown_folder", [](BackupPayload& p) { p.messages.back().mailbox_id = core::uuid_v4_bytes(); } },
        { "account_twice", [](BackupPayload& p) { p.accounts.push_back(p.accounts.front()); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so the damages don't add up.
        BackupPayload damaged = payload;
        c.damage(damaged);
        // Sealed anew after the damage, so hash and encryption are right and the refusal can't
        // come from the archive's checks.
        auto sealed = seal_backup_archive(damaged, k_pass, 7, small_kdf());
        ASSERT_TRUE(sealed);
        spit(m_root / "damaged", sealed->bytes);
        auto report = restore(m_root / "damaged");
        EXPECT_FALSE(report);
        expect_target_untouched();
    }
    // After three failed attempts the same target must still take the good file.
    ASSERT_TRUE(restore(file()));
}

TEST_F(BackupFixture, RestoreIntoAStoreWithMailIsRefused)
{
    fill(*source, 1, 1, 1);
    export_source();
    // One preference is enough to make the target count as not empty, although the message speaks
    // of mail.
    ASSERT_TRUE(store::set_pref(*target->prefs, "one", "x", 1));
    auto report = restore(file());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().diagnostic.value_or(""), "store.backup.target_not_empty");
    EXPECT_EQ(report.error().message, "This installation already has mail. Restore into a fresh installation instead.");
}

// The store is checked before the source is read, and a source that answers more than it reports
// (a /proc file reports 0 bytes) is refused at its first byte past that size.
TEST_F(BackupFixture, RestoreChecksTheStoreFirstAndReadsNoMoreThanTheSourceReports)
{
    ASSERT_TRUE(store::set_pref(*target->prefs, "one", "x", 1));
    // The source doesn't exist, yet the answer is about the target, which shows that the target is
    // checked first.
    auto into_mail = restore(m_root / "missing");
    ASSERT_FALSE(into_mail);
    EXPECT_EQ(into_mail.error().diagnostic.value_or(""), "store.backup.target_not_empty");
    // Empties the target again; otherwise the reads below would be refused before they began.
    ASSERT_TRUE(store::delete_pref(*target->prefs, "one"));

    for (const char* endless : { "/proc/self/maps", "/proc/self/status" }) {
        SCOPED_TRACE(endless);
        auto streamed = restore(endless);
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error().diagnostic.value_or(""), "backup.read_failed");
        EXPECT_EQ(streamed.error().message, "That file could not be read.");
    }
    expect_target_untouched();
}

// A payload that opens (sealed, hash and all) but is not JSON is unreadable, not "not a backup".
TEST_F(BackupFixture, SealedPayloadThatIsNotJsonIsUnreadable)
{
    for (std::string_view text : { std::string_view("not json"), std::string_view("{\"accounts\":["),
             std::string_view("\xff\xfe"), std::string_view("") }) {
        SCOPED_TRACE(std::string(text));
        // The hash is taken over this very text, so both decryption and hash check succeed and the
        // JSON reader is the first to object.
        BackupManifest manifest { std::string(k_format), k_version, 9, {}, crypto::blake3_hex(text) };
        auto aad = encode_manifest(manifest);
        ASSERT_TRUE(aad);
        crypto::Key32 key = crypto::Key32::random();
        auto sealed = crypto::xchacha_seal(key, crypto::as_bytes(*aad), crypto::as_bytes(text));
        auto envelope
            = crypto::key_envelope_create(k_vault_id, crypto::EnvelopeType::Passphrase, key, k_pass, small_kdf());
        ASSERT_TRUE(sealed && envelope);
        spit(file(),
            "{\"manifest\":" + *aad + ",\"envelope\":" + crypto::key_envelope_to_json(*envelope) + ",\"payload\":\""
                + core::base64_encode(crypto::sealed_blob_to_json(*sealed)) + "\"}");
        auto report = restore(file());
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().code, core::ErrorCode::BackupIntegrityFailed);
        EXPECT_EQ(report.error().diagnostic.value_or(""), "store.backup.payload_unreadable");
    }
    expect_target_untouched();
}

// The destination's folder is checked before anything is gathered; a temporary file of ours that
// a killed export left is removed, anything else at its name is left alone; nothing else stays.
TEST_F(BackupFixture, ExportChecksTheFolderFirstAndLeavesNoTemporaryFile)
{
    fill(*source, 1, 1, 2);
    // Two folders that can't be written to: one that doesn't exist, and one whose name belongs to
    // the plain file written in the loop.
    for (const fs::path& nowhere : { m_root / "missing" / "Mail.lumenpostbackup", file() / "below" }) {
        spit(file(), "a file, not a folder");
        auto counts = backup_export(source->handles(), nowhere, std::string(k_pass), small_kdf());
        ASSERT_FALSE(counts);
        EXPECT_EQ(counts.error().diagnostic.value_or(""), "backup.write_failed");
        // Removed so that the later count of entries starts without it.
        fs::remove(file());
    }

    const fs::path partial = backup_partial_path(file());
    // The start of a real export, cut off inside the manifest. These opening bytes mark it as a
    // leftover of ours.
    spit(partial, R"({"manifest":{"format":"lumenpost-backup","version":2,)");
    export_source();
    EXPECT_FALSE(fs::exists(partial)) << "a stale temporary file of ours goes";
    // Matches any name with the extension's text in it, so a temporary file left under a longer
    // name would be counted as well.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(m_root))
        entries += entry.path().filename().string().find("lumenpostbackup") != std::string::npos ? 1 : 0;
    EXPECT_EQ(entries, 1U) << "only the backup itself";
    ASSERT_TRUE(restore(file()));

    spit(partial, "someone else's file");
    auto blocked = backup_export(source->handles(), file(), std::string(k_pass), small_kdf());
    EXPECT_EQ(slurp(partial), "someone else's file");
    // The export may succeed or be refused here; the one fixed demand is that the foreign file
    // keeps its content.
    if (!blocked) {
        EXPECT_EQ(blocked.error().diagnostic.value_or(""), "backup.write_failed");
    }
}

TEST_F(BackupFixture, ReportJsonForm)
{
    RestoreReport report;
    // All values differ, so two counts swapped in the JSON would show.
    report.counts = { 1, 2, 3, 4, 5 };
    report.identities_restored = 6;
    EXPECT_EQ(restore_report_to_json(report),
        R"({"accounts":1,"mailboxes":2,"messages":3,"contacts":4,"rules":5,"identitiesRestored":6,"accountsNeedingPassword":[]})");
}

} // namespace
} // namespace backup::testing

namespace backup::testing {
namespace {

// Run with --gtest_also_run_disabled_tests to refresh the fuzz seeds from a real export.
TEST_F(BackupFixture, DISABLED_WriteFuzzSeeds)
{
    fill(*source, 1, 2, 3, "<p>seed</p>");
    export_source();
    // This lies in the source tree and not under the test's own folder, so the files stay after
    // TearDown.
    const fs::path corpus = fs::path(MAIL_SOURCE_DIR) / "fuzz" / "corpus";
    fs::create_directories(corpus / "backup_archive");
    fs::create_directories(corpus / "backup_payload");
    const std::string file_text = slurp(file());
    spit(corpus / "backup_archive" / "exported.json", file_text);
    auto opened = open_backup_archive(file_text, k_pass);
    ASSERT_TRUE(opened);
    // The decrypted payload is stored as a seed too, so the payload reader can be fuzzed without
    // getting past the encryption first.
    auto plain = encode_backup_payload(opened->payload);
    ASSERT_TRUE(plain);
    spit(corpus / "backup_payload" / "exported.json", *plain);
    // All seven members in positional form, with the rules object written as an array as well.
    spit(corpus / "backup_payload" / "positional.json", R"([[],[],[],[],[[]],[["a","b"]],{"x":"[]"}])");
}

} // namespace
} // namespace backup::testing
