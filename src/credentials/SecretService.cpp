// The credential backend over the freedesktop Secret Service (libsecret 0.20): items in the default
// collection with the attributes "service" and "user"; the schema name is not matched, so items
// that other clients stored with the same two attributes (secret-tool) are found too.
//
// Reads search for the items' paths and unlock rather than use secret_password_lookup_sync: on a
// locked collection without a prompter the lookup answers NULL without an error, exactly like a
// missing entry, which would make a locked keyring look empty. Here an item that is still locked,
// or that came back without a secret, is a failure and never "no entry".
#include "credentials/Credentials.h"

#include <glib.h>
// The item-path calls (search, unlock and secret by object path) are declared only under this name.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <utility>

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

// A NULL-terminated list of D-Bus object paths, as the service's path calls give them.
struct Paths {
    gchar** paths = nullptr;
    Paths() = default;
    Paths(Paths&& other) noexcept
        : paths(std::exchange(other.paths, nullptr))
    {
    }
    Paths& operator=(Paths&& other) noexcept
    {
        std::swap(paths, other.paths);
        return *this;
    }
    ~Paths() { g_strfreev(paths); }
    bool empty() const { return paths == nullptr || paths[0] == nullptr; }
};

class SecretServiceBackend final : public CredentialBackend {
public:
    std::expected<core::SecretString, BackendError> read(std::string_view user) override
    {
        if (auto bad = check_entry(user))
            return std::unexpected(*bad);
        ErrorHolder e;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error);
        if (!service)
            return failure(BackendFailure::Failed, e.text());
        auto result = read_on(service, user);
        g_object_unref(service);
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
    // Two calls to the service: the search for the items' paths, then the secret of the first. No
    // item objects are built (each would fetch all its properties first). An item found only in a
    // locked collection is unlocked first; one that stays locked is a failure, never "no entry".
    static std::expected<core::SecretString, BackendError> read_on(SecretService* service, std::string_view user)
    {
        ErrorHolder e;
        Attributes attributes(user);
        Paths unlocked;
        Paths locked;
        if (!secret_service_search_for_dbus_paths_sync(
                service, schema(), attributes.table, nullptr, &unlocked.paths, &locked.paths, &e.error))
            return failure(BackendFailure::Failed, e.text());
        if (unlocked.empty() && locked.empty())
            return failure(BackendFailure::NoEntry, "no entry");
        if (unlocked.empty())
            return read_unlocking(service, attributes);
        SecretValue* value = secret_service_get_secret_for_dbus_path_sync(service, unlocked.paths[0], nullptr, &e.error);
        if (e.error) {
            if (value)
                secret_value_unref(value);
            return failure(BackendFailure::Failed, e.text());
        }
        return secret_of(value);
    }

    // An entry only in a locked collection: the item search that unlocks it first.
    static std::expected<core::SecretString, BackendError> read_unlocking(SecretService* service, Attributes& attributes)
    {
        ErrorHolder e;
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
        GList* items = secret_service_search_sync(service, schema(), attributes.table, flags, nullptr, &e.error);
        std::expected<core::SecretString, BackendError> result = failure(BackendFailure::NoEntry, "no entry");
        if (e.error)
            result = failure(BackendFailure::Failed, e.text());
        else if (items) {
            auto* item = static_cast<SecretItem*>(items->data);
            if (secret_item_get_locked(item))
                result = failure(BackendFailure::Failed, "the keyring collection is locked");
            else
                result = secret_of(secret_item_get_secret(item));
        }
        g_list_free_full(items, g_object_unref);
        return result;
    }

    static std::expected<core::SecretString, BackendError> secret_of(SecretValue* value)
    {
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
