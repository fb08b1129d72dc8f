#include "platform/gtk/keychain.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace korvanel::platform::gtk {

namespace {

// Items are matched by their two attributes alone, so an item written by another
// Secret Service client with the same service and account is the same item.
const SecretSchema* schema() {
    static const SecretSchema value = {
        "com.korvanel.sync.Password",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &value;
}

std::string take_message(GError*& error) {
    std::string text = error && error->message ? error->message : "secret service failure";
    g_clear_error(&error);
    return text;
}

}  // namespace

Result<std::optional<std::string>> SecretKeychain::get(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
    if (error) {
        if (value) secret_value_unref(value);
        return fail(take_message(error));
    }
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
}

Status SecretKeychain::set(const std::string& service, const std::string& account, const std::string& secret) {
    // Stored as bytes with their length, so that the text comes back byte for byte even
    // when it holds a NUL.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = fmt::format("{} ({})", account, service);
    GError* error = nullptr;
    gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        nullptr, &error, "service", service.c_str(), "account",
                                                        account.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored || error) return fail(take_message(error));
    return ok();
}

Result<bool> SecretKeychain::remove(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                  account.c_str(), nullptr);
    if (error) return fail(take_message(error));
    return removed != FALSE;
}

}  // namespace korvanel::platform::gtk
