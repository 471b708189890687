// The credential backend over the freedesktop Secret Service (libsecret 0.20): items in the default
// collection with the attributes "service" and "user"; the schema name is not matched, so items
// that other clients stored with the same two attributes (secret-tool) are found too.
//
// Reads search with UNLOCK | LOAD_SECRETS rather than secret_password_lookup_sync: on a locked
// collection without a prompter the lookup answers NULL without an error, exactly like a missing
// entry, which would make a locked keyring look empty. Here an item that is still locked, or that
// came back without a secret, is a failure and never "no entry".
#include "credentials/Credentials.h"

#include <glib.h>
#include <libsecret/secret.h>

namespace credentials {

namespace {

const SecretSchema* schema()
{
    static const SecretSchema s_schema = {
        "com.penumbrix.mail",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "user", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s_schema;
}

// Owning wrappers for the GLib objects of one call.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder()
    {
        if (error)
            g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown Secret Service error"; }
};

struct Attributes {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    std::string service { k_service };
    std::string user;
    explicit Attributes(std::string_view user_name)
        : user(user_name)
    {
        g_hash_table_insert(table, const_cast<char*>("service"), service.data());
        g_hash_table_insert(table, const_cast<char*>("user"), user.data());
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

std::unexpected<BackendError> failure(BackendFailure kind, std::string text)
{
    return std::unexpected(BackendError { kind, std::move(text) });
}

// Attribute values go over D-Bus as strings: they must be UTF-8 without NUL.
std::optional<BackendError> check_entry(std::string_view user)
{
    if (user.empty() || user.find('\0') != std::string_view::npos
        || !g_utf8_validate(user.data(), static_cast<gssize>(user.size()), nullptr))
        return BackendError { BackendFailure::EntryFailed, "user name is not a non-empty UTF-8 text" };
    return std::nullopt;
}

void free_items(GList* items)
{
    g_list_free_full(items, g_object_unref);
}

class SecretServiceBackend final : public CredentialBackend {
public:
    std::expected<core::SecretString, BackendError> read(std::string_view user) override
    {
        if (auto bad = check_entry(user))
            return std::unexpected(*bad);
        ErrorHolder e;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e.error);
        if (!service)
            return failure(BackendFailure::Failed, e.text());
        Attributes attributes(user);
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
        GList* items = secret_service_search_sync(service, schema(), attributes.table, flags, nullptr, &e.error);
        g_object_unref(service);
        if (e.error) {
            free_items(items);
            return failure(BackendFailure::Failed, e.text());
        }
        if (!items)
            return failure(BackendFailure::NoEntry, "no entry");
        auto result = secret_of(static_cast<SecretItem*>(items->data));
        free_items(items);
        return result;
    }

    std::expected<void, BackendError> write(std::string_view user, const core::SecretString& secret) override
    {
        if (auto bad = check_entry(user))
            return std::unexpected(*bad);
        Attributes attributes(user);
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        std::string label = std::string(k_service) + " " + std::string(user);
        ErrorHolder e;
        gboolean stored = secret_password_storev_binary_sync(
            schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &e.error);
        secret_value_unref(value);
        if (!stored)
            return failure(BackendFailure::Failed, e.text());
        return {};
    }

    std::expected<void, BackendError> remove(std::string_view user) override
    {
        if (auto bad = check_entry(user))
            return std::unexpected(*bad);
        Attributes attributes(user);
        ErrorHolder e;
        gboolean removed = secret_password_clearv_sync(schema(), attributes.table, nullptr, &e.error);
        if (e.error)
            return failure(BackendFailure::Failed, e.text());
        if (!removed)
            return failure(BackendFailure::NoEntry, "no entry");
        return {};
    }

private:
    static std::expected<core::SecretString, BackendError> secret_of(SecretItem* item)
    {
        if (secret_item_get_locked(item))
            return failure(BackendFailure::Failed, "the keyring collection is locked");
        SecretValue* value = secret_item_get_secret(item);
        if (!value)
            return failure(BackendFailure::Failed, "the keyring item came back without its secret");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::expected<core::SecretString, BackendError> result;
        if (!g_utf8_validate(bytes, static_cast<gssize>(length), nullptr))
            result = failure(BackendFailure::Failed, "the stored secret is not UTF-8 text");
        else
            result = core::SecretString(std::string_view(bytes, length));
        secret_value_unref(value);
        return result;
    }
};

} // namespace

std::shared_ptr<CredentialBackend> secret_service_backend()
{
    return std::make_shared<SecretServiceBackend>();
}

} // namespace credentials
