/*
 * Reads, writes and deletes secrets in the desktop's Secret Service through libsecret's blocking
 * calls, and asks the session bus whether that service can answer. The three entry operations name
 * an item by the same schema and the same two attributes, so what one stores the others find.
 * KeyringSecretStore adds its service name and passes the call on. Failures arrive as a GError,
 * which take_error frees and converts.
 */
#include <libsecret/secret.h>

#include <string.h>

#include "runtime/secrets/secret_store.h"

namespace velumi::runtime {

namespace {

// The attribute list ends at the null name. The schema is static, so the returned pointer stays
// valid for the whole process.
const SecretSchema* velumi_schema() {
  static const SecretSchema schema = {
      "org.velumi.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of a GError and turns it into our error with the store's
// own message.
Error take_error(GError* error) {
  // The message is copied before the GError that owns it is freed. A null error or message gets a
  // fixed text.
  Error out(error != nullptr && error->message != nullptr ? std::string(error->message)
                                                          : std::string("credential store failure"));
  // Clears the local pointer only; the caller's pointer is left dangling and must not be used
  // again.
  g_clear_error(&error);
  return out;
}

}  // namespace

namespace secrets {

bool keyring_present() {
  static constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // Owned now, or startable by the bus on the first call.
  auto ask = [&](const char* method, GVariant* arguments) -> GVariant* {
    // Waits at most 5000 ms for the bus. A failed query gives null, which the callers below read
    // as "no".
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, arguments, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // GLib expects a null error at the start of a call, so it is reset here before `ask` runs a
    // second time.
    g_clear_error(&error);
    return reply;
  };
  bool present = false;
  if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", kSecretServiceName))) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    present = has_owner;
    g_variant_unref(owned);
  }
  if (!present) {
    if (GVariant* names = ask("ListActivatableNames", nullptr)) {
      GVariantIter* iter = nullptr;
      // The "&s" format lends a pointer into `names`, so the string is valid only until `names` is
      // released.
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &iter);
      while (!present && g_variant_iter_next(iter, "&s", &name)) present = g_strcmp0(name, kSecretServiceName) == 0;
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  g_object_unref(bus);
  return present;
}

Result<std::optional<SecretText>> get_secret(std::string_view service, std::string_view key) {
  // A string_view need not end in a zero byte, but the C interface needs one, hence the copies.
  std::string service_z(service), key_z(key);
  GError* error = nullptr;
  gchar* password = secret_password_lookup_sync(velumi_schema(), nullptr, &error, "service", service_z.c_str(),
                                                "account", key_z.c_str(), nullptr);
  if (error != nullptr) {
    if (password != nullptr) secret_password_free(password);
    return fail(take_error(error));
  }
  // Null without an error means that no entry matched, which is a success with no value.
  if (password == nullptr) return std::optional<SecretText>();
  SecretText value{std::string_view(password)};
  secret_password_free(password);  // wipes the buffer before freeing it
  return std::optional<SecretText>(std::move(value));
}

Result<void> set_secret(std::string_view service, std::string_view key, std::string_view value) {
  std::string service_z(service), key_z(key), value_z(value);
  std::string label = "velumi: " + key_z;
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(velumi_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                               value_z.c_str(), nullptr, &error, "service", service_z.c_str(),
                                               "account", key_z.c_str(), nullptr);
  // Wiped before the results are checked, so that the error returns leave no copy of the value
  // here either.
  SecretText::wipe(value_z);
  if (error != nullptr) return fail(take_error(error));
  // Covers a store call that returned false without setting an error.
  if (!stored) return fail("the credential store refused the entry");
  return {};
}

Result<void> delete_secret(std::string_view service, std::string_view key) {
  std::string service_z(service), key_z(key);
  GError* error = nullptr;
  // Returns false without an error when nothing matched: that is a success.
  secret_password_clear_sync(velumi_schema(), nullptr, &error, "service", service_z.c_str(), "account",
                             key_z.c_str(), nullptr);
  if (error != nullptr) return fail(take_error(error));
  return {};
}

}  // namespace secrets

Result<std::optional<SecretText>> KeyringSecretStore::get(std::string_view key) {
  return secrets::get_secret(service_, key);
}
Result<void> KeyringSecretStore::set(std::string_view key, std::string_view value) {
  return secrets::set_secret(service_, key, value);
}
Result<void> KeyringSecretStore::remove(std::string_view key) { return secrets::delete_secret(service_, key); }

}  // namespace velumi::runtime
