// Sealed values: sealing and opening, the associated-data encoding, the JSON text form and its
// strict reader, and XChaCha20-Poly1305 against PyNaCl (libsodium through Python) both ways.

#include "crypto/Aead.h"
#include "ToolRunner.h"
#include "core/Base64.h"
#include "core/Json.h"
#include "core/Utf8.h"
#include "crypto/Hashes.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace crypto {
namespace {

// Byte i is seed + 3 * i modulo 256, so seed 1 gives 1, 4, 7 up to 94. The key depends on the seed
// alone, which lets a test call this again to open what it sealed; two different seeds differ in
// every byte.
Key32 test_key(std::uint8_t seed)
{
    std::array<std::uint8_t, 32> bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 3);
    return Key32(bytes);
}

Bytes bytes_of(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// Takes two digits per step; a last odd digit is dropped and an empty text gives no bytes.
// std::stoi throws on a pair that does not begin with a hex digit, so a marker text from nacl()
// such as "python failed" stops the test with an exception at "py".
Bytes from_hex(std::string_view hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The order of the pairs is part of the encoded bytes, so another value built from the same pairs
// the other way round does not open what was sealed with this one.
const Bytes k_aad = canonical_aad({ { "kind", "message" }, { "field", "subject" } });

TEST(SealedValue, EmptyPlaintextSealsToBareTag)
{
    auto blob = xchacha_seal(test_key(1), k_aad, {});
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->v, 1);
    EXPECT_EQ(blob->n.size(), 24u);
    EXPECT_EQ(blob->ct.size(), 16u);
    // 16 bytes make five groups of three and one byte over, so six base64 groups of four
    // characters, the last with two padding signs: 24 characters.
    EXPECT_EQ(core::base64_encode(blob->ct).size(), 24u);
    auto opened = xchacha_open(test_key(1), k_aad, *blob);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

TEST(SealedValue, SealingTwiceGivesFreshNoncesAndBothOpen)
{
    const Bytes plaintext = bytes_of("the same plaintext");
    auto a = xchacha_seal(test_key(1), k_aad, plaintext);
    auto b = xchacha_seal(test_key(1), k_aad, plaintext);
    ASSERT_TRUE(a && b);
    // Key, associated data and plaintext are equal in both calls, so a difference can come only
    // from the nonce. A repeated nonce would give the same ciphertext twice, and the next check
    // would fail as well.
    EXPECT_NE(a->n, b->n);
    EXPECT_NE(a->ct, b->ct);
    // The cipher keeps the length and the tag adds 16: 18 bytes of text give 34.
    EXPECT_EQ(a->ct.size(), plaintext.size() + 16);
    // Comparing the result with plain bytes is true only when it holds a value, so a failed open
    // fails here without a check of its own.
    EXPECT_EQ(xchacha_open(test_key(1), k_aad, *a), plaintext);
    EXPECT_EQ(xchacha_open(test_key(1), k_aad, *b), plaintext);
}

TEST(SealedValue, VersionIsNotExamined)
{
    auto blob = xchacha_seal(test_key(1), k_aad, bytes_of("x"));
    ASSERT_TRUE(blob);
    // The version is neither compared nor part of the authenticated data, so opening still
    // succeeds with a number that sealing did not write. Code that cares about versions has to
    // look at v itself.
    blob->v = 7;
    EXPECT_EQ(xchacha_open(test_key(1), k_aad, *blob), bytes_of("x"));
}

TEST(SealedValue, NonceLengthIsCheckedBeforeAnythingElse)
{
    auto blob = xchacha_seal(test_key(1), k_aad, bytes_of("x"));
    ASSERT_TRUE(blob);
    SealedBlob short_nonce = *blob;
    short_nonce.n.resize(12);
    EXPECT_EQ(xchacha_open(test_key(1), k_aad, short_nonce).error(), CryptoError::invalid_format("bad nonce length"));
    short_nonce.ct.resize(3); // even with a ciphertext too short to hold a tag
    // Both lengths are wrong now. Were the ciphertext looked at first, the answer would be the
    // decryption error, so this fixes the order of the two checks.
    EXPECT_EQ(xchacha_open(test_key(1), k_aad, short_nonce).error(), CryptoError::invalid_format("bad nonce length"));
}

TEST(SealedValue, CiphertextShorterThanTagIsDecryptionFailure)
{
    // The nonce has its right length, so the blob gets past that check, and 15 bytes is one short
    // of a tag. The answer is the same error as for a wrong key, so callers cannot tell the two
    // apart.
    SealedBlob blob { 1, Bytes(24, 0), Bytes(15, 0) };
    auto opened = xchacha_open(test_key(1), k_aad, blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), CryptoError::decryption());
    EXPECT_EQ(crypto_error_display(opened.error()), "decryption failed: wrong key or tampered data");
}

// The plaintext limit is checked before any byte is read: the input here is address space that
// cannot be read at all, so touching it would crash the test.
TEST(SealedValue, PlaintextAtCipherLimitIsRefused)
{
    // The cipher counts 64-byte blocks in 32 bits and uses block 0 for the Poly1305 key, which
    // leaves 2^32 - 1 blocks, or 2^38 - 64 bytes. The test expects a refusal at exactly this
    // length, not just above it.
    constexpr std::size_t limit = (std::size_t { 1 } << 38) - 64;
    // PROT_NONE with MAP_NORESERVE takes addresses without memory behind them, so the test needs
    // no 256 GiB of RAM. A system that limits address space may still refuse, and then the test is
    // skipped.
    void* region = ::mmap(nullptr, limit, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED)
        GTEST_SKIP() << "cannot reserve 256 GiB of address space";
    auto sealed = xchacha_seal(test_key(1), k_aad, ByteView(static_cast<const std::uint8_t*>(region), limit));
    ::munmap(region, limit);
    // The region is unmapped before this point because a failing ASSERT returns from the test at
    // once and would leave the mapping in place.
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), CryptoError::encryption());
}

// One way to damage a sealed value. The function gets the key, the associated data and the blob by
// reference and changes one of them in place; it captures nothing, so a plain function pointer is
// enough. The name becomes part of the test's name and must be unique, with letters, digits and
// underscores only.
struct TamperCase {
    const char* name;
    void (*change)(Key32& key, Bytes& aad, SealedBlob& blob);
};

// Names matter here: a case whose name starts with "aad_pairs" begins from the two-pair associated
// data, the others from the single pair ("ab", "c"). Renaming the swapped case would still give a
// decryption error, but no longer because of the order alone.
const TamperCase k_tamper_cases[] = {
    { "wrong_key", [](Key32& key, Bytes&, SealedBlob&) { key.data()[0] ^= 1; } },
    { "aad_byte_changed", [](Key32&, Bytes& aad, SealedBlob&) { aad.back() ^= 1; } },
    { "aad_pairs_swapped",
        [](Key32&, Bytes& aad, SealedBlob&) {
            // The same two pairs as in the sealed value, only reversed. An encoding that sorted
            // its pairs would let this open.
            aad = canonical_aad({ { "field", "subject" }, { "kind", "message" } });
        } },
    // ("ab", "c") and ("a", "bc") differ only through the length prefixes.
    { "aad_byte_moved_from_name_to_value",
        [](Key32&, Bytes& aad, SealedBlob&) {
            // Without lengths both would read "abc". With them, 2,0,0,0 "ab" 1,0,0,0 "c" becomes
            // 1,0,0,0 "a" 2,0,0,0 "bc", which is equally long but different.
            aad = canonical_aad({ { "a", "bc" } });
        } },
    { "aad_label_changed", [](Key32&, Bytes& aad, SealedBlob&) { aad[0] ^= 0x20; } },
    { "nonce_byte_changed", [](Key32&, Bytes&, SealedBlob& blob) { blob.n[23] ^= 0x80; } },
    { "ciphertext_byte_changed", [](Key32&, Bytes&, SealedBlob& blob) { blob.ct[0] ^= 1; } },
    { "tag_byte_changed", [](Key32&, Bytes&, SealedBlob& blob) { blob.ct.back() ^= 1; } },
    { "ciphertext_truncated", [](Key32&, Bytes&, SealedBlob& blob) { blob.ct.pop_back(); } },
};

class SealedValueTamper : public testing::TestWithParam<TamperCase> { };

TEST_P(SealedValueTamper, FailsWithDecryption)
{
    Key32 key = test_key(9);
    Bytes aad = canonical_aad({ { "ab", "c" } });
    if (std::string_view(GetParam().name).starts_with("aad_pairs"))
        aad = canonical_aad({ { "kind", "message" }, { "field", "subject" } });
    auto blob = xchacha_seal(key, aad, bytes_of("secret body"));
    ASSERT_TRUE(blob);
    // Opens the value untouched first. Without this, a case would also pass when opening was
    // broken altogether, and the failure below would prove nothing about the change.
    ASSERT_TRUE(xchacha_open(key, aad, *blob));
    GetParam().change(key, aad, *blob);
    auto opened = xchacha_open(key, aad, *blob);
    ASSERT_FALSE(opened);
    // Every kind of damage must give the same error. Even the truncated case, 26 bytes instead of
    // 27, is long enough to hold a tag, so it fails in the tag comparison and not for its length.
    EXPECT_EQ(opened.error(), CryptoError::decryption());
}

INSTANTIATE_TEST_SUITE_P(Cases, SealedValueTamper, testing::ValuesIn(k_tamper_cases),
    [](const testing::TestParamInfo<TamperCase>& param_info) { return std::string(param_info.param.name); });

TEST(CanonicalAad, LayoutIsLabelThenLengthPrefixedPairs)
{
    // The empty value is here on purpose: it still writes its four length bytes, so a pair always
    // has two length fields.
    const Bytes aad = canonical_aad({ { "ab", "c" }, { "n", "" } });
    Bytes expected(k_sealing_label.begin(), k_sealing_label.end());
    // Lengths are four bytes, lowest byte first, ahead of each name and each value. The label in
    // front has no length of its own; its 9 bytes and these 20 make 29.
    const Bytes pairs { 2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 'c', 1, 0, 0, 0, 'n', 0, 0, 0, 0 };
    expected.insert(expected.end(), pairs.begin(), pairs.end());
    EXPECT_EQ(aad, expected);
    EXPECT_EQ(k_sealing_label.size(), 9u);
}

TEST(CanonicalAad, TwoPairsOfGivenSizesTakeEightyFourBytes)
{
    const std::string id(36, 'x');
    const Bytes aad = canonical_aad({ { "12345", id }, { "12345678", "0123456789" } });
    // 9 for the label, then 4 + 5 + 4 + 36 = 49 for the first pair and 4 + 8 + 4 + 10 = 26 for the
    // second: 84.
    EXPECT_EQ(aad.size(), 84u);
}

TEST(CryptoErrorText, AllVariants)
{
    EXPECT_EQ(crypto_error_display(CryptoError::key_derivation()), "key derivation failed");
    EXPECT_EQ(crypto_error_display(CryptoError::encryption()), "encryption failed");
    EXPECT_EQ(crypto_error_display(CryptoError::decryption()), "decryption failed: wrong key or tampered data");
    EXPECT_EQ(crypto_error_display(CryptoError::invalid_format("x")), "invalid crypto data format: x");
    EXPECT_EQ(crypto_error_display(CryptoError::invalid_parameter("y")), "invalid parameter: y");
    EXPECT_EQ(crypto_error_display(CryptoError::signature()), "signature verification failed");
    // Pins the number behind the kind, so putting a new kind ahead of Signature or reordering the
    // enumeration fails here.
    EXPECT_EQ(static_cast<int>(CryptoErrorKind::Signature), 5);
}

TEST(SealedValueJson, CompactFormWithKeysInOrder)
{
    auto blob = xchacha_seal(test_key(1), k_aad, bytes_of("hello"));
    ASSERT_TRUE(blob);
    const std::string text = sealed_blob_to_json(*blob);
    const std::string expected
        = R"({"v":1,"n":")" + core::base64_encode(blob->n) + R"(","ct":")" + core::base64_encode(blob->ct) + R"("})";
    EXPECT_EQ(text, expected);
    // 24 bytes divide evenly by three, so the nonce takes 32 characters and no padding.
    EXPECT_EQ(core::base64_encode(blob->n).size(), 32u);
    EXPECT_TRUE(text.starts_with(R"({"v":1)"));
    EXPECT_EQ(sealed_blob_from_json(text), *blob);
}

TEST(SealedValueJson, RereadBlobWritesCompactFormAgain)
{
    // Everything that may vary is varied at once: spaces, a line break, the order of the members
    // and an unknown member with nested content. The 32 letters A decode to 24 zero bytes and the
    // ciphertext to the bytes 0 to 15. Writing the blob again must drop all of that variation but
    // keep version 3.
    const std::string spaced = "{ \"ct\" : \"AAECAwQFBgcICQoLDA0ODw==\",\n \"n\": \"" + std::string(32, 'A')
        + "\", \"extra\": [1, {\"a\": null}], \"v\": 3 }";
    auto blob = sealed_blob_from_json(spaced);
    ASSERT_TRUE(blob) << blob.error().detail;
    EXPECT_EQ(blob->v, 3);
    EXPECT_EQ(
        sealed_blob_to_json(*blob), R"({"v":3,"n":")" + std::string(32, 'A') + R"(","ct":"AAECAwQFBgcICQoLDA0ODw=="})");
}

TEST(SealedValueJson, ArrayFormReadsInMemberOrder)
{
    auto blob = sealed_blob_from_json(R"([1, "AAAA", "AQID"])");
    ASSERT_TRUE(blob) << blob.error().detail;
    // A nonce of three bytes is accepted here: reading checks the form of the text, while the
    // length of the nonce is left to xchacha_open.
    EXPECT_EQ(*blob, (SealedBlob { 1, Bytes { 0, 0, 0 }, Bytes { 1, 2, 3 } }));
}

struct BadJsonCase {
    const char* name;
    std::string text;
};

// Every case must fail with InvalidFormat "sealed blob parse: ...".
const BadJsonCase k_bad_json[] = {
    { "repeated_n", R"({"v":1,"n":"AAAA","n":"AAAA","ct":"AAAA"})" },
    { "missing_ct", R"({"v":1,"n":"AAAA"})" },
    { "missing_v", R"({"n":"AAAA","ct":"AAAA"})" },
    { "unpadded_base64", R"({"v":1,"n":"AAA","ct":"AAAA"})" },
    { "padding_dropped", R"({"v":1,"n":"AAAA","ct":"AQ"})" },
    { "nonzero_unused_bits", R"({"v":1,"n":"AAAA","ct":"AR=="})" },
    { "urlsafe_alphabet", R"({"v":1,"n":"AAAA","ct":"-_-_"})" },
    { "line_break_inside_base64", "{\"v\":1,\"n\":\"AAAA\\nAAAA\",\"ct\":\"AAAA\"}" },
    { "space_inside_base64", R"({"v":1,"n":"AA AA","ct":"AAAA"})" },
    { "data_after_padding", R"({"v":1,"n":"AA==AAAA","ct":"AAAA"})" },
    { "base64_not_a_string", R"({"v":1,"n":[0],"ct":"AAAA"})" },
    { "version_256", R"({"v":256,"n":"AAAA","ct":"AAAA"})" },
    { "version_negative", R"({"v":-1,"n":"AAAA","ct":"AAAA"})" },
    { "version_float", R"({"v":1.0,"n":"AAAA","ct":"AAAA"})" },
    { "version_string", R"({"v":"1","n":"AAAA","ct":"AAAA"})" },
    { "trailing_characters", R"({"v":1,"n":"AAAA","ct":"AAAA"} x)" },
    { "byte_order_mark", "\xEF\xBB\xBF{\"v\":1,\"n\":\"AAAA\",\"ct\":\"AAAA\"}" },
    { "array_of_four", R"([1,"AAAA","AAAA","AAAA"])" },
    { "array_of_two", R"([1,"AAAA"])" },
    { "not_an_object", R"("AAAA")" },
    { "empty_text", "" },
    { "truncated", R"({"v":1,"n":"AAAA")" },
};

class SealedValueJsonErrors : public testing::TestWithParam<BadJsonCase> { };

TEST_P(SealedValueJsonErrors, FailsWithParseText)
{
    auto blob = sealed_blob_from_json(GetParam().text);
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().kind, CryptoErrorKind::InvalidFormat);
    EXPECT_TRUE(blob.error().detail.starts_with("sealed blob parse: ")) << blob.error().detail;
    // A position is required for every case, also for those whose JSON is well formed, such as a
    // missing member or bad base64, and for the empty text.
    EXPECT_NE(blob.error().detail.find(" line "), std::string::npos) << blob.error().detail;
    // The reader's text names faults and positions only, never the input's content.
    EXPECT_EQ(blob.error().detail.find("AAAA"), std::string::npos) << blob.error().detail;
}

INSTANTIATE_TEST_SUITE_P(Cases, SealedValueJsonErrors, testing::ValuesIn(k_bad_json),
    [](const testing::TestParamInfo<BadJsonCase>& param_info) { return std::string(param_info.param.name); });

TEST(SealedValueJson, ErrorsNameTheMemberAndTheExpectedType)
{
    auto repeated = sealed_blob_from_json("{\"v\":1,\n\"n\":\"AAAA\",\"n\":\"AAAA\",\"ct\":\"AAAA\"}");
    ASSERT_FALSE(repeated);
    EXPECT_NE(repeated.error().detail.find("member n"), std::string::npos) << repeated.error().detail;
    // On the second line the first member with its comma takes 11 characters, so the repeated
    // name's opening quote is the twelfth. Lines and columns count from 1.
    EXPECT_NE(repeated.error().detail.find("line 2 column 12"), std::string::npos) << repeated.error().detail;
    auto wrong_type = sealed_blob_from_json("42");
    ASSERT_FALSE(wrong_type);
    EXPECT_NE(wrong_type.error().detail.find("struct SealedBlob"), std::string::npos) << wrong_type.error().detail;
}

TEST(SealedString, RoundTripAndUtf8Check)
{
    auto text = seal_string(test_key(2), k_aad, std::string_view("grüße"));
    ASSERT_TRUE(text);
    EXPECT_EQ(open_string(test_key(2), k_aad, *text), "grüße");

    // 0xC3 opens a two-byte sequence and needs a byte from 0x80 to 0xBF next; 0x28 is outside that
    // range.
    const Bytes not_utf8 { 'a', 0xC3, 0x28 };
    auto sealed = seal_string(test_key(2), k_aad, ByteView(not_utf8));
    ASSERT_TRUE(sealed);
    auto blob = sealed_blob_from_json(*sealed);
    ASSERT_TRUE(blob);
    // Sealing bytes does not check them, and the raw open gives them back unchanged. This shows
    // that the refusal below comes from the text check after a successful decryption.
    EXPECT_EQ(xchacha_open(test_key(2), k_aad, *blob), not_utf8);
    EXPECT_EQ(open_string(test_key(2), k_aad, *sealed).error(), CryptoError::invalid_format("not utf-8"));
}

TEST(SealedString, ParseAndOpenErrorsPassThrough)
{
    auto text = seal_string(test_key(2), k_aad, std::string_view("x"));
    ASSERT_TRUE(text);
    EXPECT_EQ(open_string(test_key(3), k_aad, *text).error(), CryptoError::decryption());
    auto garbage = open_string(test_key(2), k_aad, std::string_view("not json"));
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().detail.starts_with("sealed blob parse: "));
}

// The general reader's answer for a sealed value's text: parse, read, open, check UTF-8.
CryptoResult<std::string> open_by_general_reader(const Key32& key, ByteView aad, std::string_view text)
{
    auto value = core::json::parse(text);
    // The details "parse" and "read" are markers for the comparing test below: they tell it that
    // the text failed before any decryption, where it compares the kind and the prefix and not the
    // whole error.
    if (!value)
        return std::unexpected(CryptoError::invalid_format("parse"));
    auto blob = read_sealed_blob(*value);
    if (!blob)
        return std::unexpected(CryptoError::invalid_format("read"));
    // Errors from here on are returned as they are, because the comparing test demands that
    // open_string gives exactly the same ones.
    auto plaintext = xchacha_open(key, aad, *blob);
    if (!plaintext)
        return std::unexpected(plaintext.error());
    std::string out(plaintext->begin(), plaintext->end());
    if (!core::utf8_valid(out))
        return std::unexpected(CryptoError::invalid_format("not utf-8"));
    return out;
}

// The text as sealed_blob_to_json writes it is read directly; every variant of it (and every
// fault) must give exactly what the general reader gives.
TEST(SealedString, WrittenLayoutOpensAsTheGeneralReaderDoes)
{
    const Key32 key = test_key(5);
    const std::string written = *seal_string(key, k_aad, std::string_view("grüße aus Köln"));
    const SealedBlob blob = *sealed_blob_from_json(written);
    const std::string n = core::base64_encode(blob.n);
    const std::string ct = core::base64_encode(blob.ct);
    // 23 bytes still encode to 32 characters, the last a padding sign, so this nonce cannot be
    // told from a full one by the length of its text. The 15 ciphertext bytes below are one short
    // of a tag.
    const std::string short_nonce = core::base64_encode(ByteView(blob.n).first(23));
    const std::string short_ct = core::base64_encode(ByteView(blob.ct).first(15));
    std::string tampered_ct = ct;
    // The choice between the two letters guarantees a real change. Character 4 holds the top six
    // bits of ciphertext byte 3, away from the padding, so the text stays valid base64 and the
    // fault shows up only in decryption.
    tampered_ct[4] = tampered_ct[4] == 'A' ? 'B' : 'A';
    std::string slash_escaped;
    // JSON reads "\/" as "/", so the content is the same but the layout is not. The nonce is fresh
    // each run, and the base64 may hold no slash at all; then nothing changes, which is why the
    // case's expected flag compares the two texts.
    for (char c : written)
        slash_escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    const Bytes not_utf8 { 'a', 0xC3, 0x28 };
    const std::string not_utf8_text = *seal_string(key, k_aad, ByteView(not_utf8));
    // written_form tells whether the direct reader should recognise the layout, not whether the
    // value opens: a nonce with a "*" in it has the layout and still fails.
    struct Case {
        const char* name;
        std::string text;
        bool written_form;
    };
    const Case cases[] = {
        { "written", written, true },
        { "version_0", R"({"v":0,"n":")" + n + R"(","ct":")" + ct + R"("})", true },
        { "version_255", R"({"v":255,"n":")" + n + R"(","ct":")" + ct + R"("})", true },
        { "version_256", R"({"v":256,"n":")" + n + R"(","ct":")" + ct + R"("})", false },
        { "version_leading_zero", R"({"v":01,"n":")" + n + R"(","ct":")" + ct + R"("})", false },
        { "version_four_digits", R"({"v":1000,"n":")" + n + R"(","ct":")" + ct + R"("})", false },
        { "space_after_colon", R"({"v": 1,"n":")" + n + R"(","ct":")" + ct + R"("})", false },
        { "members_reordered", R"({"n":")" + n + R"(","v":1,"ct":")" + ct + R"("})", false },
        { "unknown_member", R"({"v":1,"n":")" + n + R"(","ct":")" + ct + R"(","x":0})", false },
        { "array_form", R"([1,")" + n + R"(",")" + ct + R"("])", false },
        { "slash_escaped", slash_escaped, slash_escaped == written },
        { "trailing_space", written + " ", false },
        { "short_nonce", R"({"v":1,"n":")" + short_nonce + R"(","ct":")" + ct + R"("})", true },
        { "short_ciphertext", R"({"v":1,"n":")" + n + R"(","ct":")" + short_ct + R"("})", true },
        { "tampered_ciphertext", R"({"v":1,"n":")" + n + R"(","ct":")" + tampered_ct + R"("})", true },
        { "nonce_not_canonical", R"({"v":1,"n":")" + n.substr(0, n.size() - 4) + R"(AAA=","ct":")" + ct + R"("})",
            true },
        { "nonce_not_base64", R"({"v":1,"n":")" + n.substr(0, n.size() - 4) + R"(AA*=","ct":")" + ct + R"("})", true },
        { "ciphertext_unpadded", R"({"v":1,"n":")" + n + R"(","ct":"AAA"})", true },
        { "not_utf8", not_utf8_text, true },
        { "unterminated", R"({"v":1,"n":")" + n + R"(","ct":")" + ct, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sealed_blob_written_form(c.text).has_value(), c.written_form);
        auto expected = open_by_general_reader(key, k_aad, c.text);
        auto opened = open_string(key, k_aad, c.text);
        // Must stop the test on a mismatch, since the lines below take the value or the error from
        // both results according to one of them.
        ASSERT_EQ(opened.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(*opened, *expected);
        } else if (expected.error().detail != "parse" && expected.error().detail != "read") {
            // Nonce length, decryption and UTF-8 errors arise after reading, so here both ways
            // must agree in kind and detail.
            EXPECT_EQ(opened.error(), expected.error());
        } else {
            EXPECT_EQ(opened.error().kind, CryptoErrorKind::InvalidFormat);
            EXPECT_TRUE(opened.error().detail.starts_with("sealed blob parse: ")) << opened.error().detail;
        }
        auto read = sealed_blob_from_json(c.text);
        auto value = core::json::parse(c.text);
        // Reading alone is compared as well, since a blob with a short nonce reads correctly
        // although it does not open. Only success and value are compared, because the two ways
        // word their errors differently.
        auto reference = value ? read_sealed_blob(*value) : std::unexpected(value.error());
        ASSERT_EQ(read.has_value(), reference.has_value());
        if (read) {
            EXPECT_EQ(*read, *reference);
        }
    }
    // The loop would also pass if both ways failed alike, so the plaintext itself is checked once.
    EXPECT_EQ(*open_string(key, k_aad, written), "grüße aus Köln");
}

// A run of ASCII before the first other byte, at every length around the eight-byte steps.
TEST(SealedString, TextAfterAnAsciiRunIsCheckedAtEveryOffset)
{
    // In turn: a valid two-byte and a broken one, a lone continuation byte, a valid four-byte
    // sequence, a three-byte one cut short, and a surrogate.
    const std::pair<Bytes, bool> tails[] = { { { 0xC3, 0xA9 }, true }, { { 0xC3, 0x28 }, false }, { { 0x80 }, false },
        { { 0xF0, 0x9F, 0x99, 0x82 }, true }, { { 0xE2, 0x82 }, false }, { { 0xED, 0xA0, 0x80 }, false } };
    // 0 to 25 covers three whole steps of eight and one byte more. At 7, for example, a two-byte
    // sequence has its first byte in one step and its second in the next.
    for (std::size_t run = 0; run <= 25; ++run) {
        for (const auto& [tail, valid] : tails) {
            Bytes text(run, 'a');
            text.insert(text.end(), tail.begin(), tail.end());
            // Adds zero, one or two letters, so the sequence is sometimes the end of the text and
            // sometimes followed by ASCII. A letter cannot complete the cut sequence, so the
            // expected answer stays the same.
            text.insert(text.end(), run % 3, 'z');
            auto sealed = seal_string(test_key(6), k_aad, ByteView(text));
            ASSERT_TRUE(sealed);
            EXPECT_EQ(open_string(test_key(6), k_aad, *sealed).has_value(), valid) << run;
        }
    }
}

struct Utf8Case {
    const char* name;
    Bytes bytes;
    bool valid;
};

// The cases sit on the borders of UTF-8: F4 8F BF BF is U+10FFFF, the last code point, and F4 90
// 80 80 would be the next. C0 AF and E0 80 AF are overlong forms of "/", and ED A0 80 is U+D800. A
// zero byte is valid text and must not end the string early.
const Utf8Case k_utf8_cases[] = {
    { "ascii", { 'a', 'b' }, true },
    { "four_byte_max", { 0xF4, 0x8F, 0xBF, 0xBF }, true },
    { "above_max", { 0xF4, 0x90, 0x80, 0x80 }, false },
    { "overlong_slash", { 0xC0, 0xAF }, false },
    { "overlong_three_byte", { 0xE0, 0x80, 0xAF }, false },
    { "surrogate", { 0xED, 0xA0, 0x80 }, false },
    { "truncated_sequence", { 'a', 0xE2, 0x82 }, false },
    { "lone_continuation", { 0x80 }, false },
    { "nul_byte", { 0x00 }, true },
};

class SealedStringUtf8 : public testing::TestWithParam<Utf8Case> { };

TEST_P(SealedStringUtf8, OpensOnlyWellFormedText)
{
    auto sealed = seal_string(test_key(4), k_aad, ByteView(GetParam().bytes));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(open_string(test_key(4), k_aad, *sealed).has_value(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Cases, SealedStringUtf8, testing::ValuesIn(k_utf8_cases),
    [](const testing::TestParamInfo<Utf8Case>& param_info) { return std::string(param_info.param.name); });

// PyNaCl's bindings call libsodium's XChaCha20-Poly1305 IETF functions. Hex lines in, hex line out.
constexpr const char* k_nacl_script = R"(
import sys
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt as enc
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as dec
op, key, aad, nonce, data = sys.stdin.read().split('\n')[:5]
key, aad, nonce, data = (bytes.fromhex(x) for x in (key, aad, nonce, data))
try:
    out = enc(data, aad, nonce, key) if op == 'seal' else dec(data, aad, nonce, key)
    print(out.hex())
except Exception:
    print('FAIL')
)";

// Sends five lines in the order in which the script unpacks them; an empty field stays as an empty
// line and decodes to no bytes. The answer is lower-case hex, "FAIL" when the library refuses, or
// "python failed" when the program did not run properly. The last two are not hex, so a broken
// setup cannot pass for a result.
std::string nacl(std::string_view op, const Key32& key, ByteView aad, ByteView nonce, ByteView data)
{
    const std::string input = std::string(op) + "\n" + to_hex(key.bytes()) + "\n" + to_hex(aad) + "\n" + to_hex(nonce)
        + "\n" + to_hex(data) + "\n";
    auto result = test::run_tool({ "/usr/bin/python3", "-c", k_nacl_script }, input);
    if (!result || result->exit_code != 0)
        return "python failed";
    return result->out.substr(0, result->out.find('\n'));
}

bool nacl_available()
{
    auto result = test::run_tool({ "/usr/bin/python3", "-c", "import nacl.bindings" });
    return result && result->exit_code == 0;
}

class SealedValueInterop : public testing::TestWithParam<std::size_t> {
protected:
    // Runs before each test and starts Python for the check. FAIL and GTEST_SKIP both return at
    // once, so under CI the skip is not reached, and after either one the test body does not run.
    void SetUp() override
    {
        if (!nacl_available()) {
            if (test::running_in_ci())
                FAIL() << "python3-nacl missing under CI";
            GTEST_SKIP() << "python3-nacl not installed";
        }
    }
};

TEST_P(SealedValueInterop, OursOpensInNacl)
{
    std::string plaintext(GetParam(), '\0');
    // Because 31 is odd, the pattern goes through all 256 byte values before it repeats, so the
    // larger sizes also carry zero bytes and bytes that are not text.
    for (std::size_t i = 0; i < plaintext.size(); ++i)
        plaintext[i] = static_cast<char>(i * 31 + 7);
    const Key32 key = test_key(5);
    auto blob = xchacha_seal(key, k_aad, as_bytes(plaintext));
    ASSERT_TRUE(blob);
    EXPECT_EQ(nacl("open", key, k_aad, blob->n, blob->ct), to_hex(as_bytes(plaintext)));
    // A changed AAD must fail there too.
    Bytes other_aad = k_aad;
    other_aad.back() ^= 1;
    // The refusal also shows that the match above depended on the associated data and that PyNaCl
    // was given it in the same encoding.
    EXPECT_EQ(nacl("open", key, other_aad, blob->n, blob->ct), "FAIL");
}

TEST_P(SealedValueInterop, NaclOpensInOurs)
{
    std::string plaintext(GetParam(), 'p');
    const Key32 key = test_key(6);
    Bytes nonce(24);
    for (std::size_t i = 0; i < nonce.size(); ++i)
        nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    // PyNaCl returns the ciphertext with the tag at its end, the same layout as ct in a blob, so
    // the bytes go in without rearranging. The nonce is fixed at A0 to B7 since this side has to
    // choose it.
    const Bytes ct = from_hex(nacl("seal", key, k_aad, nonce, as_bytes(plaintext)));
    ASSERT_EQ(ct.size(), plaintext.size() + 16);
    auto opened = xchacha_open(key, k_aad, SealedBlob { 1, nonce, ct });
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
}

// 63, 64 and 65 lie around the cipher's 64-byte block, and 4096 is 64 whole blocks.
INSTANTIATE_TEST_SUITE_P(Sizes, SealedValueInterop, testing::Values(0u, 1u, 63u, 64u, 65u, 4096u),
    [](const testing::TestParamInfo<std::size_t>& param_info) { return "bytes_" + std::to_string(param_info.param); });

// The stream form against the one-shot seal (libsodium's own construction): the same ciphertext
// and tag for every length around the block and tag boundaries, cut into pieces of every rhythm,
// and decrypting gives the text back.
TEST(XChaChaStreamTest, pieces_give_the_one_shot_seal_byte_for_byte)
{
    const Key32 key = Key32::random();
    // 27 is not a multiple of 16, so the tag calculation has to pad the associated data before the
    // ciphertext starts.
    const std::string aad = "associated data of 27 bytes";
    for (std::size_t size : { 0u, 1u, 15u, 16u, 63u, 64u, 65u, 127u, 1000u, 70000u }) {
        std::vector<std::uint8_t> text(size);
        for (std::size_t i = 0; i < size; ++i)
            text[i] = static_cast<std::uint8_t>(i * 31 + 7);
        std::vector<std::uint8_t> sealed = text;
        // Sealing in place needs room for the tag behind the text: the ciphertext replaces the
        // first size bytes and the tag follows. The nonce comes back as the result, and the
        // streams below need that same one.
        sealed.resize(size + k_tag_size);
        auto nonce = xchacha_seal_in_place(key, as_bytes(aad), sealed, size);
        ASSERT_TRUE(nonce.has_value());
        for (std::size_t piece : { 1u, 7u, 64u, 100u, 4096u }) {
            SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
            XChaChaStream stream(key, *nonce);
            std::vector<std::uint8_t> out = text;
            // The last piece is cut to what is left: 65 bytes in pieces of 64 are 64 and then 1.
            // Pieces of 1, 7 or 100 end inside a block, so the stream must carry its position in
            // the keystream from call to call.
            for (std::size_t at = 0; at < size; at += piece)
                stream.apply(std::span(out).subspan(at, std::min(piece, size - at)));
            EXPECT_TRUE(std::equal(out.begin(), out.end(), sealed.begin()));
            // The tag covers the associated data first and then the ciphertext, so it is fed from
            // out after apply has encrypted it. Feeding the plaintext would give another tag.
            stream.tag_begin(as_bytes(aad));
            for (std::size_t at = 0; at < size; at += piece)
                stream.tag_update(ByteView(out).subspan(at, std::min(piece, size - at)));
            auto tag = stream.tag_finish();
            EXPECT_TRUE(std::equal(tag.begin(), tag.end(), sealed.begin() + static_cast<std::ptrdiff_t>(size)));
            // Decrypting is the same XOR, but it must start at the beginning of the keystream,
            // which takes a new stream with the same key and nonce. It runs in one call, whatever
            // the pieces were when encrypting.
            XChaChaStream back(key, *nonce);
            back.apply(out);
            EXPECT_EQ(out, text);
        }
    }
}

} // namespace
} // namespace crypto
