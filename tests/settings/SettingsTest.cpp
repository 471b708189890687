/*
 * Checks the desktop settings on their way from JSON text to a stored file. Two tables drive the
 * pure functions: one pairs a given number with the number left after normalising, the other says
 * whether a text decodes at all. SettingsFileTest gives its tests a fresh temporary folder, where
 * load_settings must come first because settings_set works on the store it returns. The file tests
 * then compare the snapshot in memory with the bytes on disk. Text that cannot be decoded yields
 * the defaults, while a file that cannot be read is an error.
 */
#include "settings/Settings.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using settings::DesktopSettings;
namespace fs = std::filesystem;

// One number for one field: given goes into the JSON text, kept is what must remain after
// normalising. The two are equal where the number is already within bounds.
struct ClampCase {
    const char* name;
    const char* field;
    std::uint64_t given;
    std::uint64_t kept;
};

// Rows sit on both sides of the bounds, so a limit that moves by one fails here: 29 becomes 30 and
// 3601 becomes 3600. The auto-lock field is not a plain clamp, since 0 stays 0 while 1 to 59 rise
// to 60.
const ClampCase k_clamp_cases[] = {
    { "sync_0", "sync_interval_secs", 0, 30 },
    { "sync_29", "sync_interval_secs", 29, 30 },
    { "sync_30", "sync_interval_secs", 30, 30 },
    { "sync_3600", "sync_interval_secs", 3600, 3600 },
    { "sync_3601", "sync_interval_secs", 3601, 3600 },
    { "sync_max", "sync_interval_secs", UINT64_MAX, 3600 },
    { "fetch_0", "message_fetch_limit", 0, 10 },
    { "fetch_9", "message_fetch_limit", 9, 10 },
    { "fetch_200", "message_fetch_limit", 200, 200 },
    { "fetch_201", "message_fetch_limit", 201, 200 },
    { "fetch_u32_max", "message_fetch_limit", 4294967295u, 200 },
    { "lock_0_stays", "auto_lock_after_secs", 0, 0 },
    { "lock_1", "auto_lock_after_secs", 1, 60 },
    { "lock_59", "auto_lock_after_secs", 59, 60 },
    { "lock_60", "auto_lock_after_secs", 60, 60 },
    { "lock_86400", "auto_lock_after_secs", 86400, 86400 },
    { "lock_86401", "auto_lock_after_secs", 86401, 86400 },
    { "undo_0", "undo_send_secs", 0, 0 },
    { "undo_30", "undo_send_secs", 30, 30 },
    { "undo_31", "undo_send_secs", 31, 30 },
};

// Widens the field to 64 bits so that one comparison serves the whole table. A name that matches
// none of the three tests reads undo_send_secs, so a table row for a new field needs a branch here
// and in set_field.
std::uint64_t field_of(const DesktopSettings& s, std::string_view field)
{
    if (field == "sync_interval_secs")
        return s.sync_interval_secs;
    if (field == "message_fetch_limit")
        return s.message_fetch_limit;
    if (field == "auto_lock_after_secs")
        return s.auto_lock_after_secs;
    return s.undo_send_secs;
}

// The test passes the kept number, which is at most 200 for message_fetch_limit, so the narrowing
// cast loses nothing.
void set_field(DesktopSettings& s, std::string_view field, std::uint64_t value)
{
    if (field == "sync_interval_secs")
        s.sync_interval_secs = value;
    else if (field == "message_fetch_limit")
        s.message_fetch_limit = static_cast<std::uint32_t>(value);
    else if (field == "auto_lock_after_secs")
        s.auto_lock_after_secs = value;
    else
        s.undo_send_secs = value;
}

class SettingsClampTest : public testing::TestWithParam<ClampCase> { };

// Goes through the decoder, so the table also checks that each value in range of its type decodes.
TEST_P(SettingsClampTest, Normalises)
{
    const auto& c = GetParam();
    // For sync_29 this builds {"sync_interval_secs":29}. The sync_max row prints
    // 18446744073709551615, so the decoder must accept the full unsigned 64-bit range before
    // normalising brings it down to 3600.
    auto decoded = settings::settings_from_json(std::string("{\"") + c.field + "\":" + std::to_string(c.given) + "}");
    ASSERT_TRUE(decoded) << decoded.error();
    auto normalised = settings::normalise_settings(*decoded);
    EXPECT_EQ(field_of(normalised, c.field), c.kept);
    // Every other field keeps its default.
    DesktopSettings expected;
    // Comparing whole structs, not just the one field, catches a normalising step that also
    // disturbs a neighbour.
    set_field(expected, c.field, c.kept);
    EXPECT_EQ(normalised, expected);
}

// googletest appends the returned name to the test's name, so names must be unique within the
// table and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsClampTest, testing::ValuesIn(k_clamp_cases),
    [](const testing::TestParamInfo<ClampCase>& p) { return std::string(p.param.name); });

struct DecodeCase {
    const char* name;
    const char* text;
    bool ok;
};

// Out of bounds and out of type are different things: 201 for the fetch limit decodes and is
// lowered later, but 4294967296 does not fit 32 bits and must fail here. The array form is
// positional with eight places, one per field in the order of the written file; fewer are
// accepted, a ninth is refused.
const DecodeCase k_decode_cases[] = {
    { "empty_object", "{}", true },
    { "unknown_key_ignored", R"({"colour":"blue","undo_send_secs":3})", true },
    { "array_prefix", "[true,60]", true },
    { "array_of_eight", "[true,60,false,false,20,0,5,false]", true },
    { "array_of_nine", "[true,60,false,false,20,0,5,false,1]", false },
    { "fetch_limit_too_large", R"({"message_fetch_limit":4294967296})", false },
    { "u64_too_large", R"({"sync_interval_secs":18446744073709551616})", false },
    { "negative", R"({"undo_send_secs":-1})", false },
    { "fraction", R"({"undo_send_secs":1.5})", false },
    { "exponent", R"({"undo_send_secs":1e1})", false },
    { "number_as_text", R"({"undo_send_secs":"5"})", false },
    { "null_value", R"({"undo_send_secs":null})", false },
    { "boolean_as_number", R"({"background_sync_enabled":1})", false },
    { "repeated_key", R"({"undo_send_secs":1,"undo_send_secs":2})", false },
    { "trailing_text", R"({} {})", false },
    { "empty_text", "", false },
    { "not_an_object", "true", false },
};

class SettingsDecodeTest : public testing::TestWithParam<DecodeCase> { };

TEST_P(SettingsDecodeTest, Decides)
{
    EXPECT_EQ(settings::settings_from_json(GetParam().text).has_value(), GetParam().ok);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsDecodeTest, testing::ValuesIn(k_decode_cases),
    [](const testing::TestParamInfo<DecodeCase>& p) { return std::string(p.param.name); });

// Plain TEST, so it runs once. The table's tests are registered as Cases/SettingsDecodeTest, which
// keeps the two suites apart despite the shared name.
TEST(SettingsDecodeTest, MissingKeysTakeDefaults)
{
    auto decoded = settings::settings_from_json(R"({"sync_interval_secs":5})");
    ASSERT_TRUE(decoded);
    DesktopSettings expected;
    // The given 5 decodes as it stands and is raised to the minimum of 30 by normalising; the
    // seven absent keys keep their defaults.
    expected.sync_interval_secs = 30;
    EXPECT_EQ(settings::normalise_settings(*decoded), expected);
    auto array = settings::settings_from_json("[true]");
    ASSERT_TRUE(array);
    // Starts again from defaults to drop the 30 set above. The array result is compared without
    // normalising, which shows that the decoder itself fills in the missing places.
    expected = DesktopSettings {};
    expected.background_sync_enabled = true;
    EXPECT_EQ(*array, expected);
    auto error = settings::settings_from_json("7");
    ASSERT_FALSE(error);
    EXPECT_NE(settings::settings_decode_error_text(error.error()).find("struct DesktopSettings"), std::string::npos);
}

class SettingsFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer; pattern
        // then holds the real folder name for m_dir.
        std::string pattern = (fs::temp_directory_path() / "lp-settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    // Runs even when an ASSERT ended the test early. remove_all deletes a symbolic link itself
    // without following it, which matters for the link loop test.
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path file() const { return m_dir / "settings.json"; }
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before a test loads it. Opening truncates, so a second call replaces the earlier text.
    void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
    // A file that cannot be opened reads as an empty string here, not as a failure.
    std::string read(const fs::path& path) const
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path m_dir;
};

TEST_F(SettingsFileTest, FileLayoutIsExact)
{
    auto store = settings::load_settings(m_dir);
    ASSERT_TRUE(store);
    DesktopSettings wanted;
    wanted.background_sync_enabled = true;
    wanted.sync_interval_secs = 5; // normalised to 30 before writing
    wanted.auto_lock_after_secs = 0;
    auto answer = settings::settings_set(**store, wanted);
    ASSERT_TRUE(answer);
    // The layout is fixed to the byte: two-space indent, a fixed key order and no line break after
    // the closing brace. A new or reordered field changes this text and the compact one below.
    EXPECT_EQ(read(file()),
        "{\n"
        "  \"background_sync_enabled\": true,\n"
        "  \"sync_interval_secs\": 30,\n"
        "  \"new_mail_notifications\": true,\n"
        "  \"show_account_in_notifications\": true,\n"
        "  \"message_fetch_limit\": 50,\n"
        "  \"auto_lock_after_secs\": 0,\n"
        "  \"undo_send_secs\": 10,\n"
        "  \"save_recipients_as_contacts\": true\n"
        "}");
    // The answer carries the normalised 30 and not the 5 that was passed in, so a caller can show
    // what was really stored.
    EXPECT_EQ(*answer,
        R"({"background_sync_enabled":true,"sync_interval_secs":30,"new_mail_notifications":true,)"
        R"("show_account_in_notifications":true,"message_fetch_limit":50,"auto_lock_after_secs":0,)"
        R"("undo_send_secs":10,"save_recipients_as_contacts":true})");
    EXPECT_EQ(settings::settings_get(**store), *answer);
    // A successful write leaves no temporary file behind, since it is renamed over settings.json.
    EXPECT_FALSE(fs::exists(m_dir / "settings.json.tmp"));
    // What was written loads back unchanged.
    auto again = settings::load_settings(m_dir);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->snapshot(), (*store)->snapshot());
}

TEST_F(SettingsFileTest, MissingFileGivesDefaults)
{
    auto store = settings::load_settings(m_dir);
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->snapshot(), DesktopSettings {});
    EXPECT_EQ((*store)->path(), file());
    // Loading must not create the file; that is left to the first settings_set.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsFileTest, UndecodableFileGivesDefaultsAndStaysUnchanged)
{
    // The texts fail for different reasons: nothing at all, broken syntax, a negative number,
    // bytes ahead of the object and a repeated key. All of them must end in defaults, not in an
    // error from load_settings.
    for (const std::string text :
        { "", "{broken", R"({"undo_send_secs":-1})", "\xEF\xBB\xBF{}", R"({"undo_send_secs":1,"undo_send_secs":2})" }) {
        write(text);
        auto store = settings::load_settings(m_dir);
        ASSERT_TRUE(store);
        EXPECT_EQ((*store)->snapshot(), DesktopSettings {});
        // The undecodable text stays on disk until a settings_set replaces it.
        EXPECT_EQ(read(file()), text);
    }
}

TEST_F(SettingsFileTest, PartialFileIsNormalisedButNotRewritten)
{
    write(R"({"sync_interval_secs":10})");
    auto store = settings::load_settings(m_dir);
    ASSERT_TRUE(store);
    DesktopSettings expected;
    expected.sync_interval_secs = 30;
    // The 10 is raised to 30 in memory only; the file keeps its own text until the next write.
    EXPECT_EQ((*store)->snapshot(), expected);
    EXPECT_EQ(read(file()), R"({"sync_interval_secs":10})");
}

TEST_F(SettingsFileTest, UnreadableFileIsAnError)
{
    // A folder under the file's name exists but cannot be read as a file, so this must not be
    // taken for a missing file.
    fs::create_directory(file());
    auto store = settings::load_settings(m_dir);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().code, core::ErrorCode::StorageFailure);
    EXPECT_EQ(store.error().diagnostic, "settings.read_failed");
}

// Only a missing file means the defaults: a file that cannot be opened (here a symbolic link
// loop, since the tests run as root and permissions do not stop them) is a read failure.
TEST_F(SettingsFileTest, UnopenableFileIsAnErrorNotDefaults)
{
    fs::create_symlink(file(), file());
    auto store = settings::load_settings(m_dir);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().diagnostic, "settings.read_failed");
}

TEST_F(SettingsFileTest, WrittenFileIsPrivate)
{
    write("{}");
    // Starts from a file that others can read, so the 0600 found at the end must come from the
    // write and not from the mode the file had before.
    fs::permissions(file(), fs::perms(0644));
    auto store = settings::load_settings(m_dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE(settings::settings_set(**store, DesktopSettings {}));
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms(0600));
}

TEST_F(SettingsFileTest, WriteFailureKeepsMemoryAndFile)
{
    // Uses 3 because it differs from both the default of 10 and the attempted 20, so each possible
    // outcome can be told apart.
    write(R"({"undo_send_secs":3})");
    auto store = settings::load_settings(m_dir);
    ASSERT_TRUE(store);
    fs::create_directory(m_dir / "settings.json.tmp"); // cannot be opened for writing
    DesktopSettings changed;
    changed.undo_send_secs = 20;
    auto answer = settings::settings_set(**store, changed);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, core::ErrorCode::StorageFailure);
    EXPECT_EQ(answer.error().diagnostic, "settings.write_failed");
    // The store takes over new values only after the write has succeeded; otherwise memory and
    // file would disagree after a failure.
    EXPECT_EQ((*store)->snapshot().undo_send_secs, 3u);
    EXPECT_EQ(read(file()), R"({"undo_send_secs":3})");
}

TEST_F(SettingsFileTest, RenameFailureKeepsMemoryAndLeavesTemporaryFile)
{
    auto store = settings::load_settings(m_dir);
    ASSERT_TRUE(store);
    // A non-empty folder in the file's place: the rename over it fails.
    fs::create_directories(file() / "inside");
    DesktopSettings changed;
    changed.undo_send_secs = 20;
    auto answer = settings::settings_set(**store, changed);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().diagnostic, "settings.rename_failed");
    EXPECT_EQ(settings::settings_get(**store), settings::settings_to_compact_json(DesktopSettings {}));
    // The temporary file was written in full before the rename failed, and it is left in place.
    EXPECT_TRUE(fs::exists(m_dir / "settings.json.tmp"));
}

TEST_F(SettingsFileTest, SetReplacesADamagedFile)
{
    write("{damaged");
    auto store = settings::load_settings(m_dir);
    ASSERT_TRUE(store);
    // The store already holds the defaults after the failed decode, so this sets values equal to
    // those in memory. The write must still happen, or the damaged text would stay.
    ASSERT_TRUE(settings::settings_set(**store, DesktopSettings {}));
    auto decoded = settings::settings_from_json(read(file()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, DesktopSettings {});
}

} // namespace
