// The "pgp.json" records: the shapes a file may have, the reading rules (bad inputs fail whole),
// and the exact text written.
#include "accounts/PgpRecords.h"

#include <gtest/gtest.h>

namespace accounts {
namespace {

namespace json = core::json;

// A peer with its required members and no "previous_fingerprints". The bad-input cases edit this
// text by searching for parts of it; if a spelling changes here and the searched part is no longer
// found, std::string::replace throws out_of_range.
const char* const k_peer = R"({"address":"bob@example.net","public_key":"PK","trust":"VerifiedKey",)"
                           R"("source":"manual_import","first_seen":-5,"prefer_encrypt":"mutual"})";

// One account as JSON text. The peers argument is inserted without escaping and must be a JSON
// array.
std::string account_text(std::string_view id, std::string_view peers = "[]")
{
    return std::string(R"({"account_id":")") + std::string(id) + R"(","encrypted_secret_key":"SK","peers":)"
        + std::string(peers) + "}";
}

// Gathers the values most likely to be lost in a round trip: characters that need escaping,
// negative times, the largest 64-bit sequence, a peer with a history and an account with no peers.
// The audit account "x" shows that these records do not require a UUID, unlike a keyring section.
PersistedPgpStore sample_store()
{
    PersistedPgpStore store;
    store.version = 7;
    PersistedPeer peer { "bob@example.net", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nabc\n", TrustState::KeyChanged,
        KeySource::Autocrypt, -12, PreferEncrypt::Mutual, { "AA", "BB" } };
    store.accounts.push_back({ "11111111-2222-4333-8444-555555555555", "SK \"quoted\" \\ \x01\t", { peer } });
    store.accounts.push_back({ "aaaaaaaa-2222-4333-8444-555555555555", "SK2", {} });
    store.audit.push_back({ 1, 0, "11111111-2222-4333-8444-555555555555", PgpAuditAction::IdentityCreated });
    store.audit.push_back({ 18446744073709551615ULL, -1, "x", PgpAuditAction::AccountRemoved });
    return store;
}

// Fixes two details of the format: empty arrays stay on one line, and no line break follows the
// closing brace.
TEST(PgpRecords, EmptyStoreIsExactlyFiveLines)
{
    auto text = pgp_store_to_json(PersistedPgpStore {});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n  \"version\": 1,\n  \"accounts\": [],\n  \"audit\": []\n}");
}

TEST(PgpRecords, WrittenTextReadsBackEqual)
{
    PersistedPgpStore store = sample_store();
    auto text = pgp_store_to_json(store);
    ASSERT_TRUE(text);
    auto back = pgp_store_from_json(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, store);
    // An array with elements puts each on its own line, so the bracket is followed directly by a
    // line break.
    EXPECT_NE(text->find("\"previous_fingerprints\": [\n"), std::string::npos);
    EXPECT_NE(text->find("\\\"quoted\\\" \\\\ \\u0001\\t"), std::string::npos);
    EXPECT_NE(text->find("\"peers\": []"), std::string::npos);
    EXPECT_EQ(text->back(), '}');
}

// Compares the complete text to hold member order, spacing and value names. Each level of nesting
// adds two spaces, so a peer's members, five levels deep, start after ten. An empty
// "previous_fingerprints" is written out even though the reader accepts its absence.
TEST(PgpRecords, WriterMatchesTwoSpaceIndentation)
{
    PersistedPgpStore store;
    store.accounts.push_back({ "id", "SK", { { "a@b", "K", TrustState::Unknown, KeySource::Wkd, 3,
                                              PreferEncrypt::NoPreference, {} } } });
    store.audit.push_back({ 2, 9, "id", PgpAuditAction::PeerKeyVerified });
    auto text = pgp_store_to_json(store);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
        "{\n"
        "  \"version\": 1,\n"
        "  \"accounts\": [\n"
        "    {\n"
        "      \"account_id\": \"id\",\n"
        "      \"encrypted_secret_key\": \"SK\",\n"
        "      \"peers\": [\n"
        "        {\n"
        "          \"address\": \"a@b\",\n"
        "          \"public_key\": \"K\",\n"
        "          \"trust\": \"Unknown\",\n"
        "          \"source\": \"wkd\",\n"
        "          \"first_seen\": 3,\n"
        "          \"prefer_encrypt\": \"no_preference\",\n"
        "          \"previous_fingerprints\": []\n"
        "        }\n"
        "      ]\n"
        "    }\n"
        "  ],\n"
        "  \"audit\": [\n"
        "    {\n"
        "      \"sequence\": 2,\n"
        "      \"at_unix\": 9,\n"
        "      \"account_id\": \"id\",\n"
        "      \"action\": \"peer_key_verified\"\n"
        "    }\n"
        "  ]\n"
        "}");
}

TEST(PgpRecords, InvalidUtf8IsASerialiseFailure)
{
    PersistedPgpStore store;
    // The byte 0xFF is not UTF-8. The writer must report this instead of replacing the byte, which
    // would silently change the stored key text.
    store.accounts.push_back({ "id", std::string("\xff"), {} });
    EXPECT_FALSE(pgp_store_to_json(store));
}

// An accepted text with the version and the number of accounts and audit entries it must produce.
// Values inside the entries are not compared here.
struct ShapeCase {
    const char* name;
    std::string text;
    std::uint8_t version;
    std::size_t accounts;
    std::size_t audit;
};

class PgpStoreShapes : public testing::TestWithParam<ShapeCase> { };

TEST_P(PgpStoreShapes, Reads)
{
    auto store = pgp_store_from_json(GetParam().text);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->version, GetParam().version);
    EXPECT_EQ(store->accounts.size(), GetParam().accounts);
    EXPECT_EQ(store->audit.size(), GetParam().audit);
}

// The single entry starts at sequence 3 and has a negative time, so reading requires neither
// numbering from 1 nor a time after 1970.
const std::string k_audit_entry = R"({"sequence":3,"at_unix":-7,"account_id":"a","action":"engine_state_saved"})";

// Several forms lead to the same store. An object may hold its members in another order or leave
// them out; a lone account becomes a list of one; an array may hold accounts or be the store
// itself in the order version, accounts, audit. So "[3,[...],[...]]" has version 3, and "[4]"
// leaves both lists empty. An enum written as an object with a null value, such as
// {"VerifiedKey":null}, equals the plain string.
INSTANTIATE_TEST_SUITE_P(PgpRecords, PgpStoreShapes,
    testing::Values(ShapeCase { "empty_object", "{}", 1, 0, 0 }, ShapeCase { "empty_array", " [] \n", 1, 0, 0 },
        ShapeCase { "version_only", R"({"version":7})", 7, 0, 0 },
        ShapeCase { "current", R"({"audit":[)" + k_audit_entry + R"(],"accounts":[)" + account_text("a") + "]}", 1,
            1, 1 },
        ShapeCase { "unknown_members_skipped",
            R"({"x":{"deep":[1,2]},"accounts":[{"account_id":"a","zz":1,"encrypted_secret_key":"k","peers":[]}]})", 1,
            1, 0 },
        ShapeCase { "bare_account", account_text("a", std::string("[") + k_peer + "]"), 1, 1, 0 },
        ShapeCase { "array_of_accounts", "[" + account_text("a") + "," + account_text("b") + "]", 1, 2, 0 },
        ShapeCase { "array_of_positional_accounts", R"([["a","k",[]],["b","k",[]]])", 1, 2, 0 },
        ShapeCase { "positional_store", "[3,[" + account_text("a") + "],[" + k_audit_entry + "]]", 3, 1, 1 },
        ShapeCase { "positional_store_prefix", "[4]", 4, 0, 0 },
        ShapeCase { "peer_positional_without_history",
            account_text("a", R"([["b@c","K","Known","wkd",1,"mutual"]])"), 1, 1, 0 },
        ShapeCase { "enum_as_null_object",
            account_text("a", R"([{"address":"b@c","public_key":"K","trust":{"VerifiedKey":null},)"
                              R"("source":{"autocrypt":null},"first_seen":1,"prefer_encrypt":"mutual"}])"),
            1, 1, 0 }),
    [](const auto& p) { return std::string(p.param.name); });

// Complements the shape cases, which count entries but do not look inside them: every member of
// the peer text except the address and key is compared here.
TEST(PgpRecords, PeerDefaultsAndValuesAreKept)
{
    auto store = pgp_store_from_json(account_text("a", std::string("[") + k_peer + "]"));
    ASSERT_TRUE(store);
    const PersistedPeer& peer = store->accounts.at(0).peers.at(0);
    EXPECT_EQ(peer.first_seen, -5);
    EXPECT_EQ(peer.trust, TrustState::VerifiedKey);
    EXPECT_EQ(peer.source, KeySource::ManualImport);
    EXPECT_EQ(peer.prefer_encrypt, PreferEncrypt::Mutual);
    EXPECT_TRUE(peer.previous_fingerprints.empty());
}

// A refused text and the kind of error it must give. The kind is compared, not the message or the
// position, so those may change without breaking a case.
struct BadCase {
    const char* name;
    std::string text;
    json::ReadErrorKind kind;
};

class PgpStoreBadInput : public testing::TestWithParam<BadCase> { };

// One bad value anywhere rejects the whole text; the caller never receives a store with the
// readable part in it.
TEST_P(PgpStoreBadInput, FailsWhole)
{
    auto store = pgp_store_from_json(GetParam().text);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, GetParam().kind) << store.error();
}

// Changes the first occurrence of a piece of the peer text and wraps the result in an account.
// Replacing "-5" by "1.5" gives "first_seen":1.5. An empty replacement removes a member, and the
// searched piece must then include the comma so the rest stays valid JSON.
std::string with_peer_member(std::string_view replace, std::string_view by)
{
    std::string peer = k_peer;
    peer.replace(peer.find(replace), replace.size(), by);
    return account_text("a", "[" + peer + "]");
}

// Many cases sit just past a limit. 256 is one more than an 8-bit version can hold, and 1.0 is
// refused as a type although its value is whole. Value names must match in letter case:
// "VerifiedKey" for trust but "manual_import" for source. A history may be absent but not null. A
// positional record with too many values has the wrong length, while one with too few lacks a
// member. "[1,{}]" is taken as a positional store, where an object stands in the place of the
// account list.
INSTANTIATE_TEST_SUITE_P(PgpRecords, PgpStoreBadInput,
    testing::Values(BadCase { "null", "null", json::ReadErrorKind::WrongType },
        BadCase { "number", "5", json::ReadErrorKind::WrongType },
        BadCase { "string", "\"x\"", json::ReadErrorKind::WrongType },
        BadCase { "empty_text", "", json::ReadErrorKind::Syntax },
        BadCase { "byte_order_mark", "\xEF\xBB\xBF{}", json::ReadErrorKind::ByteOrderMark },
        BadCase { "trailing_text", "{} x", json::ReadErrorKind::TrailingData },
        BadCase { "bad_utf8", "{\"x\":\"\xC3\x28\"}", json::ReadErrorKind::Syntax },
        BadCase { "version_256", R"({"version":256})", json::ReadErrorKind::OutOfRange },
        BadCase { "version_negative", R"({"version":-1})", json::ReadErrorKind::OutOfRange },
        BadCase { "version_fraction", R"({"version":1.0})", json::ReadErrorKind::WrongType },
        BadCase { "duplicate_version", R"({"version":1,"version":1})", json::ReadErrorKind::DuplicateMember },
        BadCase { "duplicate_peer_member", with_peer_member("\"first_seen\":-5", "\"first_seen\":1,\"first_seen\":2"),
            json::ReadErrorKind::DuplicateMember },
        BadCase { "peer_without_first_seen", with_peer_member("\"first_seen\":-5,", ""),
            json::ReadErrorKind::MissingMember },
        BadCase { "first_seen_fraction", with_peer_member("-5", "1.5"), json::ReadErrorKind::WrongType },
        BadCase { "trust_lower_case", with_peer_member("VerifiedKey", "verifiedkey"),
            json::ReadErrorKind::UnknownVariant },
        BadCase { "source_display_name", with_peer_member("manual_import", "ManualImport"),
            json::ReadErrorKind::UnknownVariant },
        BadCase { "history_null", with_peer_member("\"mutual\"", "\"mutual\",\"previous_fingerprints\":null"),
            json::ReadErrorKind::WrongType },
        BadCase { "sequence_negative",
            R"({"audit":[{"sequence":-1,"at_unix":0,"account_id":"a","action":"account_removed"}]})",
            json::ReadErrorKind::OutOfRange },
        BadCase { "audit_unknown_action",
            R"({"audit":[{"sequence":1,"at_unix":0,"account_id":"a","action":"AccountRemoved"}]})",
            json::ReadErrorKind::UnknownVariant },
        BadCase { "account_missing_peers", R"({"accounts":[{"account_id":"a","encrypted_secret_key":"k"}]})",
            json::ReadErrorKind::MissingMember },
        BadCase { "bare_account_missing_peers", R"({"account_id":"a","encrypted_secret_key":"k"})",
            json::ReadErrorKind::MissingMember },
        BadCase { "positional_account_too_long", R"([["a","k",[],1]])", json::ReadErrorKind::WrongLength },
        BadCase { "positional_store_too_long", "[1,[],[],1]", json::ReadErrorKind::WrongLength },
        BadCase { "positional_peer_too_short", account_text("a", R"([["b@c","K","Known","wkd",1]])"),
            json::ReadErrorKind::MissingMember },
        BadCase { "array_of_numbers_then_object", "[1,{}]", json::ReadErrorKind::WrongType },
        BadCase { "address_not_string", with_peer_member("\"bob@example.net\"", "7"), json::ReadErrorKind::WrongType }),
    [](const auto& p) { return std::string(p.param.name); });

// Numbering starts at 1 for an empty list, and an entry with 3 gives 4, with no need for 1 and 2
// to exist. After the largest 64-bit value, adding one would wrap to 0, so there is no next number
// and the caller gets nullopt.
TEST(PgpRecords, AuditSequence)
{
    std::vector<PersistedPgpAuditEntry> audit;
    EXPECT_EQ(next_audit_sequence(audit), 1u);
    audit.push_back({ 3, 0, "a", PgpAuditAction::IdentityCreated });
    EXPECT_EQ(next_audit_sequence(audit), 4u);
    audit.push_back({ 18446744073709551615ULL, 0, "a", PgpAuditAction::IdentityCreated });
    EXPECT_EQ(next_audit_sequence(audit), std::nullopt);
}

} // namespace
} // namespace accounts
