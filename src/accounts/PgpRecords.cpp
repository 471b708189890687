// The "pgp.json" records: declarative reader tables over core/Json.h, the shape choice of a whole
// file, and a direct pretty writer (the file is rewritten whole on every change, so it is built in
// one pass without an intermediate tree).
#include "accounts/PgpRecords.h"

#include "core/Hex.h"
#include "core/Utf8.h"

#include <limits>
#include <optional>

namespace accounts {

namespace json = core::json;

namespace {

// A plain function rather than a reader object, so `persisted_peer_reader` can name it as the
// reader of "previous_fingerprints".
json::ReadResult<std::vector<std::string>> read_string_list(const json::Value& value)
{
    return json::list(json::string())(value);
}

// The static is built once, on first use, and lives until the program ends. `store_reader` depends
// on that: it holds this record through `std::cref`, which would dangle if the record were a local
// value.
const json::Record<PersistedPgpAuditEntry>& audit_reader()
{
    static const json::Record<PersistedPgpAuditEntry> record {
        json::member("sequence", &PersistedPgpAuditEntry::sequence),
        json::member("at_unix", &PersistedPgpAuditEntry::at_unix),
        json::member("account_id", &PersistedPgpAuditEntry::account_id),
        json::member("action", &PersistedPgpAuditEntry::action,
            json::enumeration<PgpAuditAction>(k_audit_action_names)),
    };
    return record;
}

// Serves both the "accounts" member of a store and a file that is just an array of accounts, so
// both shapes apply the same rules to each account.
json::ReadResult<std::vector<PersistedPgpAccount>> read_accounts(const json::Value& value)
{
    return json::list(std::cref(persisted_account_reader()))(value);
}

// Every member is optional, so `{}` reads as a store with the defaults: version 1, no accounts, no
// audit entries. `pgp_store_from_value` therefore has to settle the shape before it calls this
// reader.
const json::Record<PersistedPgpStore>& store_reader()
{
    // For a store given as an array, the order of this table is the order of the values: version,
    // accounts, audit. Moving a line would change how such a file is read.
    static const json::Record<PersistedPgpStore> record {
        {
            json::optional_member("version", &PersistedPgpStore::version),
            json::optional_member("accounts", &PersistedPgpStore::accounts, read_accounts),
            json::optional_member("audit", &PersistedPgpStore::audit, json::list(std::cref(audit_reader()))),
        },
        json::Forms::ObjectOrArrayPrefix,
    };
    return record;
}

// Tests presence only. A member of the wrong type still decides the shape, and the reader chosen
// by it then judges the value.
bool has_any_member(const json::Value& object, std::initializer_list<std::string_view> names)
{
    for (std::string_view name : names)
        if (object.find(name) != nullptr)
            return true;
    return false;
}

// Floats count too, so an array starting with 1.5 goes to the store reader as a version instead of
// being read as a list of accounts.
bool is_number(const json::Value& value)
{
    using Type = json::Value::Type;
    return value.type() == Type::Integer || value.type() == Type::Unsigned || value.type() == Type::Float;
}

// ---- writer ----

void indent(std::string& out, int level)
{
    // The line break comes before the spaces, so a caller never has to end its own line. The level
    // must not be negative, as the cast would turn it into a huge count.
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// The name goes out unescaped, so it must be a literal without quotation marks, backslashes or
// control characters.
void key(std::string& out, int level, std::string_view name)
{
    indent(out, level);
    out.push_back('"');
    out.append(name);
    out.append("\": ");
}

void string_member(std::string& out, int level, std::string_view name, std::string_view value)
{
    key(out, level, name);
    append_json_string(out, value);
}

// `auto` keeps the type of the value: a 64-bit sequence is written in full and a negative time
// keeps its sign.
void number_member(std::string& out, int level, std::string_view name, auto value)
{
    key(out, level, name);
    out.append(std::to_string(value));
}

// Writes "[]" for an empty list, else one element per line, each written by `element`.
template<typename T, typename Fn> void list_value(std::string& out, int level, const std::vector<T>& items, Fn element)
{
    if (items.empty()) {
        out.append("[]");
        return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0)
            out.push_back(',');
        indent(out, level + 1);
        // The element is told the level it sits on, so that it can line up its closing brace with
        // its opening one.
        element(items[i], level + 1);
    }
    indent(out, level);
    out.push_back(']');
}

// The member names here must match those in `persisted_peer_reader`, or a saved file would not
// load again. The enum values are written as names found by index, so each name table must follow
// the order of its enum; `at` throws for a value beyond the table.
void write_peer(std::string& out, const PersistedPeer& peer, int level)
{
    out.push_back('{');
    string_member(out, level + 1, "address", peer.address);
    out.push_back(',');
    string_member(out, level + 1, "public_key", peer.public_key);
    out.push_back(',');
    string_member(out, level + 1, "trust", core::trust_state_name(peer.trust));
    out.push_back(',');
    string_member(out, level + 1, "source", k_key_source_names.at(static_cast<std::size_t>(peer.source)));
    out.push_back(',');
    number_member(out, level + 1, "first_seen", peer.first_seen);
    out.push_back(',');
    string_member(
        out, level + 1, "prefer_encrypt", k_prefer_encrypt_names.at(static_cast<std::size_t>(peer.prefer_encrypt)));
    out.push_back(',');
    key(out, level + 1, "previous_fingerprints");
    // The level is ignored because a fingerprint fits on one line, which `list_value` has already
    // indented.
    list_value(out, level + 1, peer.previous_fingerprints,
        [&](const std::string& fingerprint, int) { append_json_string(out, fingerprint); });
    indent(out, level);
    out.push_back('}');
}

void write_account(std::string& out, const PersistedPgpAccount& account, int level)
{
    out.push_back('{');
    string_member(out, level + 1, "account_id", account.account_id);
    out.push_back(',');
    string_member(out, level + 1, "encrypted_secret_key", account.encrypted_secret_key);
    out.push_back(',');
    key(out, level + 1, "peers");
    // From the top-level list an account gets level 2: its braces stand at 4 spaces, its members
    // at 6 and each peer's braces at 8.
    list_value(out, level + 1, account.peers, [&](const PersistedPeer& peer, int l) { write_peer(out, peer, l); });
    indent(out, level);
    out.push_back('}');
}

void write_audit(std::string& out, const PersistedPgpAuditEntry& entry, int level)
{
    out.push_back('{');
    number_member(out, level + 1, "sequence", entry.sequence);
    out.push_back(',');
    number_member(out, level + 1, "at_unix", entry.at_unix);
    out.push_back(',');
    string_member(out, level + 1, "account_id", entry.account_id);
    out.push_back(',');
    string_member(out, level + 1, "action", audit_action_name(entry.action));
    indent(out, level);
    out.push_back('}');
}

// Covers each free text the writer puts out; names from the fixed tables need no test. A new
// string field must be added here as well, because `append_json_string` copies bytes from 0x80 up
// without checking them.
bool store_texts_valid(const PersistedPgpStore& store)
{
    for (const auto& account : store.accounts) {
        if (!core::utf8_valid(account.account_id) || !core::utf8_valid(account.encrypted_secret_key))
            return false;
        for (const auto& peer : account.peers) {
            if (!core::utf8_valid(peer.address) || !core::utf8_valid(peer.public_key))
                return false;
            for (const auto& fingerprint : peer.previous_fingerprints)
                if (!core::utf8_valid(fingerprint))
                    return false;
        }
    }
    for (const auto& entry : store.audit)
        if (!core::utf8_valid(entry.account_id))
            return false;
    return true;
}

// Used only to reserve memory, so a poor estimate costs a reallocation and not a wrong file. Keys
// get a tenth extra for escapes, since each line break in them grows from one byte to two: a
// 5000-byte key counts as 5500.
std::size_t estimated_size(const PersistedPgpStore& store)
{
    std::size_t size = 64 + store.audit.size() * 160;
    for (const auto& account : store.accounts) {
        size += 128 + account.encrypted_secret_key.size() * 11 / 10;
        for (const auto& peer : account.peers)
            size += 320 + peer.address.size() + peer.public_key.size() * 11 / 10
                + peer.previous_fingerprints.size() * 56;
    }
    return size;
}

} // namespace

// The enum value is the index into the table: `AccountRemoved` is 4 and gives "account_removed". A
// new action needs its name at the same position.
std::string_view audit_action_name(PgpAuditAction action)
{
    return k_audit_action_names.at(static_cast<std::size_t>(action));
}

std::string_view key_source_display_name(KeySource source)
{
    return k_key_source_display_names.at(static_cast<std::size_t>(source));
}

// Peers may also be given as an array, where the order of this table is the order of the values.
// The optional member stands last, so an array that stops after "prefer_encrypt" still reads, with
// an empty history.
const json::Record<PersistedPeer>& persisted_peer_reader()
{
    static const json::Record<PersistedPeer> record {
        {
            json::member("address", &PersistedPeer::address),
            json::member("public_key", &PersistedPeer::public_key),
            json::member("trust", &PersistedPeer::trust, json::enumeration<TrustState>(core::k_trust_state_names)),
            json::member("source", &PersistedPeer::source, json::enumeration<KeySource>(k_key_source_names)),
            json::member("first_seen", &PersistedPeer::first_seen),
            json::member("prefer_encrypt", &PersistedPeer::prefer_encrypt,
                json::enumeration<PreferEncrypt>(k_prefer_encrypt_names)),
            json::optional_member("previous_fingerprints", &PersistedPeer::previous_fingerprints, read_string_list),
        },
        json::Forms::ObjectOrArrayPrefix,
    };
    return record;
}

json::ReadResult<std::vector<PersistedPeer>> read_persisted_peers(const json::Value& value)
{
    return json::list(std::cref(persisted_peer_reader()))(value);
}

// All three members are required. This is what makes a bare account with a missing key or peer
// list an error.
const json::Record<PersistedPgpAccount>& persisted_account_reader()
{
    static const json::Record<PersistedPgpAccount> record {
        json::member("account_id", &PersistedPgpAccount::account_id),
        json::member("encrypted_secret_key", &PersistedPgpAccount::encrypted_secret_key),
        json::member("peers", &PersistedPgpAccount::peers, read_persisted_peers),
    };
    return record;
}

json::ReadResult<PersistedPgpStore> pgp_store_from_value(const json::Value& value)
{
    if (value.is_object()) {
        // An object with a member of a bare account and none of the store is a bare account. It is
        // then read strictly, so a damaged account fails the load instead of reading as an empty store.
        bool account_shape = has_any_member(value, { "account_id", "encrypted_secret_key", "peers" });
        // With "account_id" alone the object is a bare account; with "account_id" and "version" it
        // is read as a store. An object with none of the six names also goes to the store reader.
        bool store_shape = has_any_member(value, { "version", "accounts", "audit" });
        if (account_shape && !store_shape) {
            auto account = persisted_account_reader()(value);
            if (!account)
                return std::unexpected(account.error());
            PersistedPgpStore store;
            // The account is wrapped in a store with version 1 and an empty audit list, so the
            // next write produces the current object form.
            store.accounts.push_back(std::move(*account));
            return store;
        }
        return store_reader()(value);
    }
    // Emptiness is tested first because `front` on an empty list is undefined. An array with no
    // items therefore counts as a positional store.
    if (value.is_array()) {
        // A positional store starts with its version; an array of accounts starts with an account.
        if (value.items().empty() || is_number(value.items().front()))
            return store_reader()(value);
        auto accounts = read_accounts(value);
        if (!accounts)
            return std::unexpected(accounts.error());
        PersistedPgpStore store;
        store.accounts = std::move(*accounts);
        return store;
    }
    // Reached for a top-level null, boolean, number or string.
    return std::unexpected(json::ReadError { json::ReadErrorKind::WrongType, value.offset(), {} });
}

json::ReadResult<PersistedPgpStore> pgp_store_from_json(std::string_view text)
{
    auto value = json::parse(text);
    if (!value)
        return std::unexpected(value.error());
    return pgp_store_from_value(*value);
}

// Copies whole stretches of plain text and stops only at bytes that need an escape. For `ab"c` it
// appends `ab` at index 2, then the escaped quotation mark, and `c` after the loop.
void append_json_string(std::string& out, std::string_view text)
{
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where `char` is signed, bytes from 0x80 up would be negative and fail the test against
        // 0x20, so UTF-8 text would be escaped byte by byte.
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(run, i - run));
        // The next stretch starts after the escaped byte, so that byte is not copied a second
        // time.
        run = i + 1;
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            // Only bytes below 0x20 get here, so the first two digits are zero. For 0x1B the shift
            // gives 1; the second call passes the whole byte and relies on `hex_digit` using its
            // low four bits.
            out.append("\\u00");
            out.push_back(core::hex_digit(c >> 4));
            out.push_back(core::hex_digit(c));
        }
    }
    // When the last byte was escaped, `run` equals the size of the text; `substr` accepts that and
    // gives an empty piece.
    out.append(text.substr(run));
    out.push_back('"');
}

std::expected<std::string, std::string> pgp_store_to_json(const PersistedPgpStore& store)
{
    // Tested before anything is written, so a failure never leaves a partial text.
    if (!store_texts_valid(store))
        return std::unexpected(std::string("a text of the key store is not valid UTF-8"));
    std::string out;
    out.reserve(estimated_size(store));
    out.push_back('{');
    number_member(out, 1, "version", static_cast<unsigned>(store.version));
    out.push_back(',');
    key(out, 1, "accounts");
    list_value(out, 1, store.accounts, [&](const PersistedPgpAccount& a, int l) { write_account(out, a, l); });
    out.push_back(',');
    key(out, 1, "audit");
    list_value(out, 1, store.audit, [&](const PersistedPgpAuditEntry& e, int l) { write_audit(out, e, l); });
    out.append("\n}");
    return out;
}

// Looks at the last entry only, so the list must stay in ascending order: after 7 comes 8,
// whatever stands before it.
std::optional<std::uint64_t> next_audit_sequence(const std::vector<PersistedPgpAuditEntry>& audit)
{
    if (audit.empty())
        return 1;
    // Adding 1 to the largest value would wrap to 0 and break the order. `pgp_audit_append` turns
    // the empty result into an error, which makes `PgpKeyStore::update` give up before it writes.
    if (audit.back().sequence == std::numeric_limits<std::uint64_t>::max())
        return std::nullopt;
    return audit.back().sequence + 1;
}

} // namespace accounts
