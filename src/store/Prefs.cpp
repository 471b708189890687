#include "store/Prefs.h"

#include "core/Try.h"
#include "crypto/Hashes.h"
#include "store/Sql.h"
#include "store/StoreError.h"

#include <algorithm>

namespace store {
namespace {

constexpr std::string_view k_prefs_module = "prefs";

core::MailError prefs_logged(std::string_view reason, std::string_view error)
{
    return logged_store_error(k_prefs_module, store_key(k_prefs_module, reason), error);
}

crypto::FieldContext field_context(std::string_view row_key)
{
    return crypto::FieldContext { "settings", "value", pref_id(row_key) };
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i, or -1.
long next_code_point(std::string_view text, std::size_t& i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length = lead < 0x80 ? 1
        : (lead >> 5) == 0x6         ? 2
        : (lead >> 4) == 0xe         ? 3
        : (lead >> 3) == 0x1e        ? 4
                                     : 0;
    if (length == 0 || i + length > text.size())
        return -1;
    long cp = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80)
            return -1;
        cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    static constexpr long k_min[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (cp < k_min[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return -1;
    i += length;
    return cp;
}

} // namespace

PrefsStore prefs_store_new(Database db, const crypto::Key32& root)
{
    return PrefsStore { std::move(db), crypto::derive_domain_key(root, crypto::KeyDomain::Configuration) };
}

core::Result<std::string> pref_row_key(std::string_view name)
{
    if (name.empty() || name.size() > k_pref_name_max_bytes)
        return std::unexpected(store_error("store.prefs.invalid_key"));
    for (std::size_t i = 0; i < name.size();) {
        long cp = next_code_point(name, i);
        if (cp < 0 || cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f))
            return std::unexpected(store_error("store.prefs.invalid_key"));
    }
    std::string key(k_pref_row_prefix);
    key += name;
    return key;
}

core::UuidBytes pref_id(std::string_view row_key)
{
    std::string text(k_pref_id_prefix);
    text += row_key;
    crypto::Digest32 digest = crypto::blake3(crypto::as_bytes(text));
    core::UuidBytes id {};
    std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

core::Result<std::optional<std::string>> get_pref(const PrefsStore& store, std::string_view name)
{
    std::string row_key = TRY(pref_row_key(name));
    std::string sealed;
    {
        DbLock lock = store.db.lock();
        auto st = Statement::prepare(lock, "SELECT value_sealed FROM settings WHERE key = ?1");
        if (!st)
            return std::unexpected(prefs_logged("load_failed", st.error().text()));
        if (auto ok = st->bind_text(1, row_key); !ok)
            return std::unexpected(prefs_logged("load_failed", ok.error().text()));
        auto row = st->step();
        if (!row)
            return std::unexpected(prefs_logged("load_failed", row.error().text()));
        if (!*row)
            return std::optional<std::string>();
        auto value = st->blob(0);
        if (!value)
            return std::unexpected(prefs_logged("load_failed", value.error().text()));
        sealed = std::move(*value);
    }
    auto opened = crypto::open_field(store.key, field_context(row_key), std::string_view(sealed));
    if (!opened)
        return std::unexpected(prefs_logged("crypto_failed", crypto::crypto_error_display(opened.error())));
    return std::optional<std::string>(std::move(*opened));
}

core::Result<void> write_pref_row(
    DbLock& lock, const std::string& row_key, const std::string& sealed, std::int64_t updated_at);

core::Result<void> set_pref(
    const PrefsStore& store, std::string_view name, std::string_view value, std::int64_t updated_at)
{
    std::string row_key = TRY(pref_row_key(name));
    auto sealed = crypto::seal_field(store.key, field_context(row_key), value);
    if (!sealed)
        return std::unexpected(prefs_logged("crypto_failed", crypto::crypto_error_display(sealed.error())));
    DbLock lock = store.db.lock();
    return write_pref_row(lock, row_key, *sealed, updated_at);
}

core::Result<void> set_pref_locked(
    DbLock& lock, const PrefsStore& store, std::string_view name, std::string_view value, std::int64_t updated_at)
{
    std::string row_key = TRY(pref_row_key(name));
    auto sealed = crypto::seal_field(store.key, field_context(row_key), value);
    if (!sealed)
        return std::unexpected(prefs_logged("crypto_failed", crypto::crypto_error_display(sealed.error())));
    return write_pref_row(lock, row_key, *sealed, updated_at);
}

core::Result<void> write_pref_row(DbLock& lock, const std::string& row_key, const std::string& sealed, std::int64_t updated_at)
{
    auto st = Statement::prepare(lock,
        "INSERT INTO settings (key, value_sealed, updated_at) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE SET "
        "value_sealed = excluded.value_sealed, updated_at = excluded.updated_at");
    if (!st)
        return std::unexpected(prefs_logged("save_failed", st.error().text()));
    SqlResult<void> ok = st->bind_text(1, row_key);
    if (ok)
        ok = st->bind_blob(2, sealed);
    if (ok)
        ok = st->bind_int(3, updated_at);
    if (ok)
        ok = st->run();
    if (!ok)
        return std::unexpected(prefs_logged("save_failed", ok.error().text()));
    return {};
}

core::Result<void> delete_pref(const PrefsStore& store, std::string_view name)
{
    DbLock lock = store.db.lock();
    return delete_pref_locked(lock, name);
}

core::Result<void> delete_pref_locked(DbLock& lock, std::string_view name)
{
    std::string row_key = TRY(pref_row_key(name));
    auto st = Statement::prepare(lock, "DELETE FROM settings WHERE key = ?1");
    if (!st)
        return std::unexpected(prefs_logged("delete_failed", st.error().text()));
    SqlResult<void> ok = st->bind_text(1, row_key);
    if (ok)
        ok = st->run();
    if (!ok)
        return std::unexpected(prefs_logged("delete_failed", ok.error().text()));
    return {};
}

core::Result<std::vector<std::pair<std::string, std::string>>> list_prefs(const PrefsStore& store)
{
    std::vector<std::pair<std::string, std::string>> rows;
    {
        DbLock lock = store.db.lock();
        auto st = Statement::prepare(lock, "SELECT key, value_sealed FROM settings WHERE key LIKE ?1 ORDER BY key");
        if (!st)
            return std::unexpected(prefs_logged("prepare_failed", st.error().text()));
        if (auto ok = st->bind_text(1, "pref:%"); !ok)
            return std::unexpected(prefs_logged("query_failed", ok.error().text()));
        bool first = true;
        for (;;) {
            auto row = st->step();
            if (!row)
                return std::unexpected(prefs_logged(first ? "query_failed" : "row_failed", row.error().text()));
            first = false;
            if (!*row)
                break;
            auto key = st->text(0);
            auto sealed = key ? st->blob(1) : SqlResult<std::string>(std::unexpected(key.error()));
            if (!sealed)
                return std::unexpected(prefs_logged("row_failed", sealed.error().text()));
            rows.emplace_back(std::move(*key), std::move(*sealed));
        }
    }
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(rows.size());
    for (auto& [key, sealed] : rows) {
        auto opened = crypto::open_field(store.key, field_context(key), std::string_view(sealed));
        if (!opened)
            return std::unexpected(prefs_logged("crypto_failed", crypto::crypto_error_display(opened.error())));
        std::string name = key.starts_with(k_pref_row_prefix) ? key.substr(k_pref_row_prefix.size()) : key;
        out.emplace_back(std::move(name), std::move(*opened));
    }
    return out;
}

core::Result<bool> prefs_is_empty(const PrefsStore& store)
{
    DbLock lock = store.db.lock();
    return prefs_is_empty_locked(lock);
}

core::Result<bool> prefs_is_empty_locked(DbLock& lock)
{
    auto st = Statement::prepare(lock, "SELECT count(*) FROM settings WHERE key LIKE ?1");
    if (!st)
        return std::unexpected(prefs_logged("count_failed", st.error().text()));
    if (auto ok = st->bind_text(1, "pref:%"); !ok)
        return std::unexpected(prefs_logged("count_failed", ok.error().text()));
    auto row = st->step();
    if (!row || !*row)
        return std::unexpected(prefs_logged("count_failed", row ? "no row" : row.error().text()));
    auto count = st->integer(0);
    if (!count)
        return std::unexpected(prefs_logged("count_failed", count.error().text()));
    return *count == 0;
}

core::MailError prefs_error(std::string_view op)
{
    return store_error(store_key(k_prefs_module, op));
}

} // namespace store
