#include "backup/Archive.h"

#include "backup/Records.h"
#include "core/Base64.h"
#include "core/Log.h"
#include "core/Try.h"
#include "core/Wipe.h"
#include "crypto/Hashes.h"
#include "crypto/Key.h"

#include <nlohmann/json.hpp>

namespace backup {

namespace json = core::json;
using Json = nlohmann::ordered_json;

namespace {

// Compact dump; nlohmann's writer escapes exactly the quotation mark, the reverse solidus and the
// control characters (\b \t \n \f \r, else \u00xx in lower case) and writes everything else as is.
std::expected<std::string, std::string> dump(const Json& value)
{
    try {
        return value.dump();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

json::ReadError wrong_type(const json::Value& v)
{
    return json::ReadError { json::ReadErrorKind::WrongType, v.offset(), {} };
}

json::ReadResult<std::pair<std::string, std::string>> read_pref_pair(const json::Value& v)
{
    if (!v.is_array())
        return std::unexpected(wrong_type(v));
    if (v.items().size() != 2)
        return std::unexpected(json::ReadError { json::ReadErrorKind::WrongLength, v.offset(), {} });
    for (const auto& item : v.items())
        if (!item.is_string())
            return std::unexpected(wrong_type(item));
    return std::pair<std::string, std::string>(v.items()[0].as_string(), v.items()[1].as_string());
}

const json::Record<BackupCounts>& counts_reader()
{
    static const json::Record<BackupCounts> record {
        json::member("accounts", &BackupCounts::accounts),
        json::member("mailboxes", &BackupCounts::mailboxes),
        json::member("messages", &BackupCounts::messages),
        json::member("contacts", &BackupCounts::contacts),
        json::member("rules", &BackupCounts::rules),
    };
    return record;
}

const json::Record<BackupManifest>& manifest_reader()
{
    static const json::Record<BackupManifest> record {
        json::member("format", &BackupManifest::format),
        json::member("version", &BackupManifest::version),
        json::member("created_at", &BackupManifest::created_at),
        json::member("counts", &BackupManifest::counts, counts_reader()),
        json::member("content_hash", &BackupManifest::content_hash),
    };
    return record;
}

const json::Record<BackupArchive>& archive_reader()
{
    static const json::Record<BackupArchive> record {
        json::member("manifest", &BackupArchive::manifest, manifest_reader()),
        json::member("envelope", &BackupArchive::envelope, crypto::read_backup_key_envelope),
        json::member("payload", &BackupArchive::payload, crypto::read_base64_bytes),
    };
    return record;
}

const json::Record<BackupPayload>& payload_reader()
{
    static const json::Record<BackupPayload> record {
        {
            json::member("accounts", &BackupPayload::accounts, json::list(store::read_account)),
            json::member("mailboxes", &BackupPayload::mailboxes, json::list(read_mailbox)),
            json::member("messages", &BackupPayload::messages, json::list(store::read_message)),
            json::member("contacts", &BackupPayload::contacts, json::list(read_contact)),
            json::member("rules", &BackupPayload::rules, store::read_rule_set),
            json::optional_member("prefs", &BackupPayload::prefs, json::list(read_pref_pair)),
            json::optional_member("extensions", &BackupPayload::extensions,
                json::dictionary(json::string(), json::RepeatedKey::KeepLater)),
        },
        json::Forms::ObjectOrArrayPrefix,
    };
    return record;
}

void append_list_item(std::string& out, bool& first)
{
    if (!first)
        out.push_back(',');
    first = false;
}

core::MailError too_large_to_restore()
{
    return core::policy_violation_error("This backup would be too large to restore.", "backup.too_large");
}

void log_with_error(std::string_view key, std::string error)
{
    core::log_error(k_log_target, key, { { "error", std::move(error) } });
}

} // namespace

json::ParseLimits backup_parse_limits()
{
    return json::ParseLimits { k_max_nesting, k_max_payload_values };
}

std::size_t count_json_values(std::string_view text)
{
    // Every value starts with one of these bytes outside a string; a string followed by ':' is a
    // member name, not a value.
    std::size_t count = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    bool after_value_start = false;
    while (i < n) {
        char c = text[i];
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < n && text[j] != '"')
                j += text[j] == '\\' ? 2 : 1;
            i = j + 1;
            if (i >= n || text[i] != ':')
                ++count;
            after_value_start = false;
            continue;
        }
        if (c == '{' || c == '[') {
            ++count;
            after_value_start = false;
        } else if (c == ',' || c == ':' || c == '}' || c == ']') {
            after_value_start = false;
        } else if (!after_value_start && c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            ++count; // a number or a literal
            after_value_start = true;
        }
        ++i;
    }
    return count;
}

core::MailError integrity_error(std::string message, std::string diagnostic)
{
    auto error = core::mail_error_new(core::ErrorCode::BackupIntegrityFailed);
    error = core::mail_error_with_message(std::move(error), std::move(message));
    return core::mail_error_with_diagnostic(std::move(error), std::move(diagnostic));
}

core::MailError backup_crypto_error(const crypto::CryptoError& error)
{
    log_with_error("store.backup.crypto_failed", crypto::crypto_error_display(error));
    return core::storage_failure("store.backup.crypto_failed");
}

core::MailError payload_encode_error(std::string_view error)
{
    log_with_error("store.backup.payload_encode_failed", std::string(error));
    return core::storage_failure("store.backup.payload_encode_failed");
}

core::MailError payload_unreadable_error(const json::ReadError& error)
{
    log_with_error("store.backup.payload_decode_failed", json::read_error_text(error));
    return integrity_error("This backup opened but its contents could not be read.", "store.backup.payload_unreadable");
}

core::Result<std::string> encode_backup_payload(const BackupPayload& p)
{
    // Reserved from the bodies' sizes, so the text is seldom copied while it grows.
    std::size_t estimate = 4096;
    for (const auto& message : p.messages) {
        estimate += 1024;
        if (message.body) {
            const auto& body = *message.body;
            estimate += (body.text ? body.text->size() : 0) + (body.sanitized_html ? body.sanitized_html->size() : 0);
        }
    }
    std::string out;
    out.reserve(estimate + estimate / 8);
    out += "{\"accounts\":[";
    bool first = true;
    for (const auto& account : p.accounts) {
        append_list_item(out, first);
        out += store::account_to_json(account);
    }
    out += "],\"mailboxes\":[";
    first = true;
    for (const auto& mailbox : p.mailboxes) {
        auto text = dump(mailbox_to_value(mailbox));
        if (!text)
            return std::unexpected(payload_encode_error(text.error()));
        append_list_item(out, first);
        out += *text;
    }
    out += "],\"messages\":[";
    first = true;
    for (const auto& message : p.messages) {
        auto text = store::message_to_json(message);
        if (!text)
            return std::unexpected(payload_encode_error(text.error().diagnostic.value_or("message record")));
        append_list_item(out, first);
        out += *text;
    }
    out += "],\"contacts\":[";
    first = true;
    for (const auto& contact : p.contacts) {
        auto text = dump(contact_to_value(contact));
        if (!text)
            return std::unexpected(payload_encode_error(text.error()));
        append_list_item(out, first);
        out += *text;
    }
    out += "],\"rules\":";
    out += store::rule_set_to_json(p.rules);
    Json prefs = Json::array();
    for (const auto& [name, value] : p.prefs)
        prefs.push_back(Json::array({ name, value }));
    auto prefs_text = dump(prefs);
    if (!prefs_text)
        return std::unexpected(payload_encode_error(prefs_text.error()));
    out += ",\"prefs\":";
    out += *prefs_text;
    core::secure_wipe(*prefs_text);
    out += ",\"extensions\":{";
    first = true;
    for (const auto& [name, value] : p.extensions) {
        auto name_text = dump(Json(name));
        auto value_text = dump(Json(value));
        if (!name_text || !value_text)
            return std::unexpected(payload_encode_error(name_text ? value_text.error() : name_text.error()));
        append_list_item(out, first);
        out += *name_text;
        out.push_back(':');
        out += *value_text;
        core::secure_wipe(*value_text);
    }
    out += "}}";
    return out;
}

json::ReadResult<BackupPayload> decode_backup_payload(std::string_view plaintext)
{
    auto tree = json::parse(plaintext, backup_parse_limits());
    if (!tree)
        return std::unexpected(tree.error());
    // Only "prefs" and "extensions" may be left off the end of the positional form.
    if (tree->is_array() && tree->items().size() < 5) {
        auto offset = tree->offset();
        tree->wipe();
        return std::unexpected(json::ReadError { json::ReadErrorKind::WrongLength, offset, {} });
    }
    auto payload = payload_reader()(*tree);
    tree->wipe();
    return payload;
}

core::Result<std::string> encode_manifest(const BackupManifest& m)
{
    Json counts = Json::object();
    counts["accounts"] = m.counts.accounts;
    counts["mailboxes"] = m.counts.mailboxes;
    counts["messages"] = m.counts.messages;
    counts["contacts"] = m.counts.contacts;
    counts["rules"] = m.counts.rules;
    Json out = Json::object();
    out["format"] = m.format;
    out["version"] = m.version;
    out["created_at"] = m.created_at;
    out["counts"] = std::move(counts);
    out["content_hash"] = m.content_hash;
    auto text = dump(out);
    if (!text) {
        log_with_error("store.backup.manifest_encode_failed", text.error());
        return std::unexpected(core::storage_failure("store.backup.manifest_encode_failed"));
    }
    return std::move(*text);
}

json::ReadResult<BackupArchive> read_backup_archive(std::string_view text)
{
    auto tree = json::parse(text, backup_parse_limits());
    if (!tree)
        return std::unexpected(tree.error());
    return archive_reader()(*tree);
}

core::Result<SealedArchive> seal_backup_archive(
    const BackupPayload& payload, std::string_view passphrase, std::int64_t created_at, const crypto::KdfParams& kdf)
{
    std::string plaintext = TRY(encode_backup_payload(payload));
    // A file the restore would refuse is not written.
    if (count_json_values(plaintext) > k_max_payload_values) {
        core::secure_wipe(plaintext);
        return std::unexpected(too_large_to_restore());
    }
    BackupManifest manifest;
    manifest.format = std::string(k_format);
    manifest.version = k_version;
    manifest.created_at = created_at;
    manifest.counts = { payload.accounts.size(), payload.mailboxes.size(), payload.messages.size(),
        payload.contacts.size(), payload.rules.rules.size() };
    manifest.content_hash = crypto::blake3_hex(std::string_view(plaintext));

    crypto::Key32 data_key = crypto::Key32::random(); // wiped by its destructor on every path
    auto aad = encode_manifest(manifest);
    if (!aad) {
        core::secure_wipe(plaintext);
        return std::unexpected(aad.error());
    }
    auto sealed = crypto::xchacha_seal(data_key, crypto::as_bytes(*aad), crypto::as_bytes(plaintext));
    core::secure_wipe(plaintext);
    std::string().swap(plaintext);
    if (!sealed)
        return std::unexpected(backup_crypto_error(sealed.error()));
    auto envelope = crypto::key_envelope_create(
        k_vault_id, crypto::EnvelopeType::Passphrase, data_key, passphrase, kdf);
    if (!envelope)
        return std::unexpected(backup_crypto_error(envelope.error()));

    std::string blob_text = crypto::sealed_blob_to_json(*sealed);
    *sealed = {};
    SealedArchive out;
    out.counts = manifest.counts;
    std::string envelope_text = crypto::key_envelope_to_json(*envelope);
    // The payload's base64 goes straight into the file's text: no second copy of the largest part.
    out.bytes.reserve(aad->size() + envelope_text.size() + core::base64_encoded_size(blob_text.size()) + 40);
    out.bytes += "{\"manifest\":";
    out.bytes += *aad;
    out.bytes += ",\"envelope\":";
    out.bytes += envelope_text;
    out.bytes += ",\"payload\":\"";
    core::base64_append(std::string_view(blob_text), out.bytes);
    std::string().swap(blob_text);
    out.bytes += "\"}";
    if (out.bytes.size() > k_max_file_bytes)
        return std::unexpected(too_large_to_restore());
    return out;
}

namespace {

core::MailError not_an_archive(const json::ReadError& error)
{
    log_with_error("store.backup.archive_decode_failed", json::read_error_text(error));
    return integrity_error("This file is not a LumenPost backup, or it is damaged.", "store.backup.not_an_archive");
}

// Opening after the archive document has been read: each large buffer is let go as soon as the
// next layer has been taken from it.
core::Result<OpenedArchive> open_read_archive(json::ReadResult<BackupArchive> read, std::string_view passphrase)
{
    if (!read)
        return std::unexpected(not_an_archive(read.error()));
    if (read->manifest.format != k_format)
        return std::unexpected(integrity_error("This file is not a LumenPost backup.", "store.backup.wrong_format"));
    if (read->manifest.version > k_version)
        return std::unexpected(integrity_error(
            "This backup was written by a newer LumenPost. Update the app to restore it.", "store.backup.from_the_future"));
    auto data_key = crypto::key_envelope_open(read->envelope, k_vault_id, passphrase);
    if (!data_key)
        return std::unexpected(integrity_error(
            "The passphrase did not open this backup, or the file is damaged.", "store.backup.passphrase_or_damaged"));
    auto sealed = crypto::sealed_blob_from_json(crypto::ByteView(read->payload));
    crypto::Bytes().swap(read->payload);
    if (!sealed)
        return std::unexpected(backup_crypto_error(sealed.error()));
    auto aad = TRY(encode_manifest(read->manifest));
    auto plaintext = crypto::xchacha_open(*data_key, crypto::as_bytes(aad), *sealed);
    *sealed = {};
    if (!plaintext)
        return std::unexpected(integrity_error(
            "This backup's contents do not match its header; it has been altered.", "store.backup.payload_not_authentic"));
    std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
    if (crypto::blake3_hex(text) != read->manifest.content_hash) {
        core::secure_wipe(*plaintext);
        return std::unexpected(integrity_error(
            "This backup's contents do not match its recorded hash.", "store.backup.content_hash_mismatch"));
    }
    auto payload = decode_backup_payload(text);
    core::secure_wipe(*plaintext);
    if (!payload)
        return std::unexpected(payload_unreadable_error(payload.error()));
    return OpenedArchive { std::move(read->manifest), std::move(*payload) };
}

} // namespace

core::Result<OpenedArchive> open_backup_archive(std::string_view archive, std::string_view passphrase)
{
    return open_read_archive(read_backup_archive(archive), passphrase);
}

core::Result<OpenedArchive> open_backup_archive(std::string&& archive, std::string_view passphrase)
{
    // The tree holds copies of what it needs, so the file's text goes before the payload is
    // decoded from it.
    auto tree = json::parse(archive, backup_parse_limits());
    std::string().swap(archive);
    if (!tree)
        return std::unexpected(not_an_archive(tree.error()));
    auto read = archive_reader()(*tree);
    tree = json::Value {};
    return open_read_archive(std::move(read), passphrase);
}

std::optional<std::string> find_keyring_extension(const std::map<std::string, std::string>& extensions)
{
    auto it = extensions.find(std::string(k_keyring_extension));
    if (it == extensions.end())
        return std::nullopt;
    return it->second;
}

void wipe_payload(BackupPayload& payload) noexcept
{
    for (auto& [name, value] : payload.prefs)
        core::secure_wipe(value);
    for (auto& [name, value] : payload.extensions)
        core::secure_wipe(value);
    for (auto& message : payload.messages)
        if (message.body) {
            if (message.body->text)
                core::secure_wipe(*message.body->text);
            if (message.body->sanitized_html)
                core::secure_wipe(*message.body->sanitized_html);
        }
}

} // namespace backup
