// The backup made and read piece by piece: the file is byte for byte what the whole-text formula
// gives (every remainder of the two base64 layers, pieces longer than a mebibyte), the payload
// reader walks every layout the reading rules allow, a message that does not read fails the
// restore with nothing written and no keyring applied, and the archive writer's failure has its key.
#include "BackupSupport.h"

#include "backup/Archive.h"
#include "core/Base64.h"
#include "core/Log.h"
#include "crypto/Hashes.h"
#include "store/Prefs.h"

#include <cstdio>
#include <unistd.h>
#include <gtest/gtest.h>

namespace backup::testing {
namespace {

constexpr std::string_view k_backup_stream_pass = "stream test passphrase";

// Captures error log lines in a temporary file for the life of the object.
class LogCapture {
public:
    LogCapture()
        : m_file(std::tmpfile())
    {
        core::log_install(core::log_filter_parse("error"), false, m_file);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture()
    {
        core::log_install(core::log_filter_parse("off"), false, nullptr);
        std::fclose(m_file);
    }
    std::string text() const
    {
        std::fflush(m_file);
        std::rewind(m_file);
        std::string out;
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    std::FILE* m_file;
};

// The file as the whole-text formula writes it from the values it holds: the manifest and the
// envelope by their writers, the payload as base64 of the sealed value's compact text.
std::string whole_text_formula(std::string_view file)
{
    auto read = read_backup_archive(file);
    EXPECT_TRUE(read);
    if (!read)
        return {};
    auto blob = crypto::sealed_blob_from_json(crypto::ByteView(read->payload));
    EXPECT_TRUE(blob);
    if (!blob)
        return {};
    return "{\"manifest\":" + *encode_manifest(read->manifest) + ",\"envelope\":"
        + crypto::key_envelope_to_json(read->envelope) + ",\"payload\":\""
        + core::base64_encode(crypto::sealed_blob_to_json(*blob)) + "\"}";
}

std::string seal_text(std::string_view plaintext, const BackupCounts& counts)
{
    return seal_plaintext(plaintext, counts, k_backup_stream_pass);
}

TEST(BackupStream, FileIsTheWholeTextFormulaForEveryRemainder)
{
    // Preference values of these lengths move the ciphertext and the sealed value's text through
    // every remainder modulo 3; the last ones give pieces beyond a mebibyte on both layers.
    const std::size_t lengths[] = { 0, 1, 2, 3, 4, 5, 100, 101, 102, 786431, 786432, 786433, 2500001 };
    for (std::size_t length : lengths) {
        SCOPED_TRACE(length);
        BackupPayload payload;
        payload.prefs = { { "k", std::string(length, 'v') } };
        payload.extensions = { { std::string(k_keyring_extension), "[]" } };
        auto sealed = seal_backup_archive(payload, k_backup_stream_pass, 5, small_kdf());
        ASSERT_TRUE(sealed) << sealed.error().diagnostic.value_or("");
        EXPECT_EQ(sealed->bytes, whole_text_formula(sealed->bytes));
        auto opened = open_backup_archive(std::string_view(sealed->bytes), k_backup_stream_pass);
        ASSERT_TRUE(opened) << opened.error().diagnostic.value_or("");
        EXPECT_EQ(opened->payload, payload);
    }
}

// The payload sealed as it is written (through a spill file) against the payload sealed whole in
// memory, with the same key, nonce and envelope: the same file byte for byte, for every remainder
// of both base64 layers and for pieces longer than the spill's own.
TEST(BackupStream, StreamedSealIsTheWholeSealByteForByte)
{
    auto parts = seal_parts_new(k_backup_stream_pass, small_kdf());
    ASSERT_TRUE(parts) << parts.error().diagnostic.value_or("");
    const std::size_t lengths[] = { 0, 1, 2, 3, 100, 101, 786431, 786433, (std::size_t { 1 } << 20) + 1, 2500001 };
    for (std::size_t length : lengths) {
        SCOPED_TRACE(length);
        auto write = [&](PayloadWriter& writer) {
            ASSERT_TRUE(writer.accounts({}));
            ASSERT_TRUE(writer.mailboxes({}));
            for (int i = 0; i < 3; ++i) {
                store::Message message;
                message.subject = std::string(length / 3 + static_cast<std::size_t>(i), 's');
                ASSERT_TRUE(writer.message(message));
            }
            std::vector<std::pair<std::string, std::string>> prefs { { "k", std::string(length, 'v') } };
            ASSERT_TRUE(writer.finish({}, store::RuleSet {}, prefs, { { std::string(k_keyring_extension), "[]" } }));
        };
        PayloadWriter whole;
        write(whole);
        auto reference = SealedStream::seal(std::move(whole), *parts, 7);
        ASSERT_TRUE(reference) << reference.error().diagnostic.value_or("");

        std::FILE* spill = std::tmpfile();
        ASSERT_NE(spill, nullptr);
        StreamedSeal streamed(*parts, ::dup(::fileno(spill)));
        std::fclose(spill);
        write(streamed.writer());
        ASSERT_TRUE(streamed.finish(7));
        std::string text;
        ASSERT_TRUE(streamed.write([&](std::string_view piece) {
            text += piece;
            return true;
        }));
        EXPECT_EQ(streamed.size(), text.size());
        EXPECT_TRUE(text == reference->text()) << "the streamed file differs";
        EXPECT_EQ(streamed.counts(), reference->counts());
    }
}

TEST(BackupStream, ArchiveWriterFailureIsArchiveEncodeFailed)
{
    crypto::KeyEnvelope envelope;
    envelope.created_at = "2026-01-01T00:00:00Z\xff"; // not UTF-8: the JSON writer refuses it
    LogCapture log;
    auto head = encode_archive_head("{}", envelope);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().code, core::ErrorCode::StorageFailure);
    EXPECT_EQ(head.error().diagnostic.value_or(""), "store.backup.archive_encode_failed");
    EXPECT_EQ(head.error().message, core::mail_error_new(core::ErrorCode::StorageFailure).message);
    EXPECT_NE(log.text().find("store.backup.archive_encode_failed"), std::string::npos) << log.text();

    envelope.created_at = "2026-01-01T00:00:00Z";
    auto good = encode_archive_head("{\"m\":1}", envelope);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, "{\"manifest\":{\"m\":1},\"envelope\":" + crypto::key_envelope_to_json(envelope) + ",\"payload\":\"");
}

// ---- the payload reader: every layout of the reading rules ----

std::string message_text(int i)
{
    store::Message m;
    m.id = core::uuid_v4_bytes();
    m.account_id = core::uuid_v4_bytes();
    m.mailbox_id = core::uuid_v4_bytes();
    m.thread_id = core::uuid_v4_bytes();
    m.subject = "a ] } [ { \" \\ , : " + std::to_string(i);
    m.date_received = i;
    m.created_at = i;
    m.updated_at = i;
    store::MessageBody body;
    body.text = "body \\\" ] " + std::to_string(i);
    m.body = body;
    return *store::message_to_json(m);
}

TEST(BackupStream, PayloadReaderTakesEveryLayout)
{
    const std::string m0 = message_text(0);
    const std::string m1 = message_text(1);
    const std::string rest = R"("accounts":[],"mailboxes":[],"contacts":[],"rules":{"rules":[]})";
    struct Case {
        const char* name;
        std::string text;
        std::size_t messages; ///< SIZE_MAX: the read fails
        core::json::ReadErrorKind kind = core::json::ReadErrorKind::Syntax;
    };
    const std::size_t fails = SIZE_MAX;
    using K = core::json::ReadErrorKind;
    const Case cases[] = {
        { "compact", "{\"messages\":[" + m0 + "," + m1 + "]," + rest + "}", 2 },
        { "white_space", "{ \"messages\" :\n[ " + m0 + " ,\r\n\t" + m1 + " ]\n, " + rest + " }\n", 2 },
        { "messages_last", "{" + rest + ",\"messages\":[" + m0 + "]}", 1 },
        { "empty_list", "{\"messages\":[ ]," + rest + "}", 0 },
        { "escaped_name", "{\"mess\\u0061ges\":[" + m0 + "]," + rest + "}", 1 },
        { "positional", "[[],[],[" + m0 + "," + m1 + "],[],{\"rules\":[]}]", 2 },
        { "unknown_after", "{\"messages\":[" + m0 + "]," + rest + ",\"x\":[[{}]]}", 1 },
        { "twice", "{\"messages\":[" + m0 + "],\"messages\":[]," + rest + "}", fails, K::DuplicateMember },
        { "null_list", "{\"messages\":null," + rest + "}", fails, K::WrongType },
        { "trailing_comma", "{\"messages\":[" + m0 + ",]," + rest + "}", fails, K::Syntax },
        { "missing_comma", "{\"messages\":[" + m0 + " " + m1 + "]," + rest + "}", fails, K::Syntax },
        { "broken_record", "{\"messages\":[" + m0 + ",{\"id\":1}]," + rest + "}", fails, K::WrongType },
        { "short_positional", "[[],[],[" + m0 + "],[]]", fails, K::WrongLength },
        { "trailing_data", "{\"messages\":[" + m0 + "]," + rest + "} x", fails, K::TrailingData },
        { "unclosed", "{\"messages\":[" + m0 + "," + rest + "}", fails, K::Syntax },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = decode_backup_payload(c.text);
        if (c.messages == fails) {
            ASSERT_FALSE(payload);
            if (c.kind != K::Syntax) {
                EXPECT_EQ(payload.error().kind, c.kind) << payload.error();
            }
            continue;
        }
        ASSERT_TRUE(payload) << payload.error();
        ASSERT_EQ(payload->messages.size(), c.messages);
        if (c.messages > 0) {
            EXPECT_EQ(*store::message_to_json(payload->messages[0]), m0);
        }
        if (c.messages > 1) {
            EXPECT_EQ(*store::message_to_json(payload->messages[1]), m1);
        }
    }
}

TEST(BackupStream, MessagesAreNestedBelowThePayloadAndItsList)
{
    const std::string rest = R"("accounts":[],"mailboxes":[],"contacts":[],"rules":{"rules":[]})";
    // A message record is level 3: an unknown member in it may hold 124 levels, not 125.
    auto with_extra = [&](std::string extra) {
        std::string m = message_text(0);
        m.insert(1, "\"x\":" + extra + ",");
        return "{\"messages\":[" + m + "]," + rest + "}";
    };
    EXPECT_TRUE(decode_backup_payload(with_extra(std::string(124, '[') + std::string(124, ']'))));
    auto deep = decode_backup_payload(with_extra(std::string(125, '[') + std::string(125, ']')));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, core::json::ReadErrorKind::TooDeep);

}

// ---- the restore reads messages as it writes them ----

class BackupStreamRestore : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = test_dir("");
        fs::create_directories(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }
    fs::path m_root;
};

TEST_F(BackupStreamRestore, UnreadableLateMessageWritesNothingAndAppliesNoKeyring)
{
    Keys keys;
    Installation source(m_root / "source", keys);
    fill(source, 1, 2, 30);
    auto listed = source.accounts->list();
    ASSERT_TRUE(listed);
    auto view = accounts::account_view_from_record(listed->front());
    ASSERT_TRUE(accounts::pgp_identity_ensure(*source.key_store, view));
    const fs::path file = m_root / "good.lumenpostbackup";
    auto counts = backup_export(source.handles(), file, std::string(k_backup_stream_pass), small_kdf());
    ASSERT_TRUE(counts) << counts.error().diagnostic.value_or("");
    auto opened = open_backup_archive(slurp(file), k_backup_stream_pass);
    ASSERT_TRUE(opened);
    std::string plaintext = *encode_backup_payload(opened->payload);
    // The last message loses its required "thread_id": the payload no longer reads.
    const auto last = plaintext.rfind("\"thread_id\":");
    ASSERT_NE(last, std::string::npos);
    plaintext.replace(last, 12, "\"thread_iX\":");
    spit(m_root / "damaged", seal_text(plaintext, *counts));

    Installation target(m_root / "target", Keys {});
    std::uint64_t written = 0;
    auto report = restore_backup_archive(
        target.handles(), m_root / "damaged", std::string(k_backup_stream_pass), [&](std::uint64_t n) { written = n; });
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().diagnostic.value_or(""), "store.backup.payload_unreadable");
    EXPECT_EQ(written, 1u + 2u + 29u); // the records before the broken one were written, then rolled back
    auto can = backup_can_restore(target.handles());
    ASSERT_TRUE(can);
    EXPECT_TRUE(*can);
    EXPECT_TRUE(target.key_store->snapshot().accounts.empty());
    EXPECT_FALSE(target.backend->entries().contains("pgp:" + view.id));

    // The undamaged file then restores with its identity.
    auto good = restore_backup_archive(target.handles(), file, std::string(k_backup_stream_pass));
    ASSERT_TRUE(good) << good.error().diagnostic.value_or("");
    EXPECT_EQ(good->identities_restored, 1u);
    EXPECT_EQ(good->counts, *counts);
}

} // namespace
} // namespace backup::testing
