// The Secret Service through libsecret: one schema with the attributes "service" and "account".
#include <libsecret/secret.h>

#include "platform/credential_store.h"

namespace tarnwell::platform {
namespace {

// Static, so the pointer stays valid for the whole process. With SECRET_SCHEMA_NONE the schema
// name takes part in matching, so changing it would leave entries already stored unfound.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.tarnwell.Desktop.RefreshToken",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Takes ownership of the error: the message is copied before the free, and a null error gives
// "unknown error".
base::Error takeError(GError* error, const char* what) {
  std::string text = std::string(what) + ": " + (error != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return base::Error::New(std::move(text));
}

// Holds no state. Each method passes the same schema and the same two attributes, ended by a null,
// so all three address the same entry.
class SecretServiceStore : public CredentialStore {
 public:
  base::Result<std::string> Get(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                                service.c_str(), "account", account.c_str(),
                                                nullptr);
    // A null secret alone is ambiguous: a failed lookup also sets error, while a missing entry
    // leaves it null. Hence this test comes first.
    if (error != nullptr) return base::Fail(takeError(error, "secret service lookup"));
    if (secret == nullptr) return base::Fail(ErrCredentialNotFound);
    std::string value(secret);
    // libsecret's own function, which clears the memory before releasing it; value is a separate
    // copy.
    secret_password_free(secret);
    return value;
  }

  base::Status Set(const std::string& service, const std::string& account,
                   const std::string& secret) override {
    GError* error = nullptr;
    std::string label = "Tarnwell Desktop (" + account + ")";
    // An entry with the same attributes is replaced. The label is for display and plays no part in
    // lookups.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &error, "service",
                                             service.c_str(), "account", account.c_str(), nullptr);
    if (!ok || error != nullptr) return base::Fail(takeError(error, "secret service store"));
    return base::Ok();
  }

  base::Status Delete(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service",
                                                  service.c_str(), "account", account.c_str(),
                                                  nullptr);
    if (error != nullptr) return base::Fail(takeError(error, "secret service clear"));
    // False without an error means that nothing matched.
    if (!removed) return base::Fail(ErrCredentialNotFound);
    return base::Ok();
  }
};

}  // namespace

std::unique_ptr<CredentialStore> NewSecretServiceStore() {
  return std::make_unique<SecretServiceStore>();
}

std::unique_ptr<CredentialStore> NewSystemCredentialStore() { return NewSecretServiceStore(); }

}  // namespace tarnwell::platform
