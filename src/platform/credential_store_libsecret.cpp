/*
 * Implements CredentialStore over libsecret's Secret Service. Each public call copies its
 * arguments into a lambda that call_within runs under the time limit. That lambda's stop_token
 * becomes a GCancellable through CallCancellable, and every blocking libsecret call receives it,
 * so a requested stop cancels the work in progress. Each operation connects, finds or creates
 * items by the schema's "service" and "account" attributes, and refuses locked items and keyrings
 * instead of unlocking them. The unique_ptr deleters release every GLib object on each return
 * path.
 */
#include "platform/credential_store_libsecret.hpp"

#include <libsecret/secret.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/call_within.hpp"

namespace quarvel {
namespace {

constexpr const char* kSchemaName = "com.quarvel.derudav.Credential";
constexpr const char* kItemLabel = "Quarvel session";
constexpr const char* kLocked = "secret service: the keyring is locked";

// Built once as a function-local static; `built{}` leaves the unused attribute slots zeroed, which
// ends the schema's attribute list after the two names.
const SecretSchema& credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema built{};
    built.name = kSchemaName;
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return schema;
}

// Deleters that let unique_ptr release each GLib and libsecret type with its own unref or free
// function.
struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Owns a search result: each element holds a reference that g_list_free_full drops with the list,
// an empty list included. Copying is deleted so the list is freed once.
struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Builds "secret service: WHAT: MESSAGE", or just "secret service: WHAT" when libsecret failed
// without setting an error.
std::unexpected<std::string> glib_failure(std::string_view what, const ErrorPtr& error) {
  std::string text = "secret service: " + std::string(what);
  if (error) text += ": " + std::string(error->message);
  return fail(std::move(text));
}

// A GCancellable that is cancelled when the bounded call gives up on us.
class CallCancellable {
 public:
  // If a stop was already requested, std::stop_callback runs the lambda inside this constructor,
  // so the cancellable starts out cancelled and the first libsecret call fails at once.
  explicit CallCancellable(std::stop_token stop)
      : cancellable_(g_cancellable_new()),
        on_stop_(std::move(stop), [raw = cancellable_.get()] { g_cancellable_cancel(raw); }) {}
  GCancellable* get() const { return cancellable_.get(); }

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::stop_callback<std::function<void()>> on_stop_;  // declared last: unregistered first
};

// Keys and values are g_strdup copies freed by the table, so the table does not depend on the
// caller's strings.
TablePtr attributes(const std::string& service, const std::string& account) {
  TablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account.c_str()));
  return table;
}

Result<GObjectPtr<SecretService>> connect(GCancellable* cancellable) {
  GError* raw = nullptr;
  // SECRET_SERVICE_OPEN_SESSION opens the session that secret transfer needs; the GError is taken
  // into ErrorPtr before the check so it is freed on both paths.
  GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw));
  ErrorPtr error(raw);
  if (!service) return glib_failure("cannot connect", error);
  return service;
}

// Every item of ours for this (service, account), locked ones included; never unlocks.
Status find_items(SecretService* service, const std::string& name, const std::string& account,
                  GCancellable* cancellable, ItemList& out) {
  GError* raw = nullptr;
  auto table = attributes(name, account);
  out.items =
      secret_service_search_sync(service, &credential_schema(), table.get(), SECRET_SEARCH_ALL, cancellable, &raw);
  ErrorPtr error(raw);
  // Only the error tells failure apart, because a null list is a valid empty result.
  if (error) return glib_failure("search failed", error);
  return {};
}

Result<std::optional<std::string>> read_now(const std::string& name, const std::string& account, std::stop_token stop) {
  CallCancellable cancellable(std::move(stop));
  auto service = connect(cancellable.get());
  if (!service) return fail(service.error());
  ItemList found;
  if (auto searched = find_items(service->get(), name, account, cancellable.get(), found); !searched) {
    return fail(searched.error());
  }
  // No stored credential is an empty optional, not an error.
  if (found.items == nullptr) return std::optional<std::string>();
  // When several items match, only the first one's secret is read.
  auto* item = static_cast<SecretItem*>(found.items->data);
  if (secret_item_get_locked(item)) return fail(kLocked);
  GError* raw = nullptr;
  // Loads the secret into the item; secret_item_get_secret then returns a new reference, which
  // ValuePtr releases.
  secret_item_load_secret_sync(item, cancellable.get(), &raw);
  ErrorPtr error(raw);
  if (error) return glib_failure("cannot read the secret", error);
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return fail("secret service: the item holds no secret");
  gsize length = 0;
  // The bytes come with their length and are copied with it, so the secret need not end in a NUL
  // and keeps every byte.
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::string(bytes, length));
}

Status write_now(const std::string& name, const std::string& account, const std::string& secret, std::stop_token stop) {
  CallCancellable cancellable(std::move(stop));
  auto service = connect(cancellable.get());
  if (!service) return fail(service.error());
  GError* raw = nullptr;
  // SECRET_COLLECTION_NONE opens the default collection without loading its items; a null result
  // without an error means there is no default keyring.
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable.get(), &raw));
  ErrorPtr error(raw);
  if (error) return glib_failure("cannot open the default keyring", error);
  if (!collection) return fail("secret service: there is no default keyring");
  // Storing into a locked keyring would ask the user to unlock it: refuse instead.
  if (secret_collection_get_locked(collection.get())) return fail(kLocked);
  // The length is passed explicitly, so every byte of the secret is stored, zero bytes included.
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  auto table = attributes(name, account);
  // SECRET_ITEM_CREATE_REPLACE replaces an item with the same attributes, so writing twice leaves
  // one item.
  GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), &credential_schema(), table.get(), kItemLabel,
                                                      value.get(), SECRET_ITEM_CREATE_REPLACE, cancellable.get(),
                                                      &raw));
  // raw is still null here, since a set error returned earlier; it now takes the create call's
  // error.
  error.reset(raw);
  if (error || !item) return glib_failure("cannot store the secret", error);
  return {};
}

Status remove_now(const std::string& name, const std::string& account, std::stop_token stop) {
  CallCancellable cancellable(std::move(stop));
  auto service = connect(cancellable.get());
  if (!service) return fail(service.error());
  ItemList found;
  if (auto searched = find_items(service->get(), name, account, cancellable.get(), found); !searched) {
    return fail(searched.error());
  }
  // An empty search succeeds, as a missing credential counts as removed. A locked item stops the
  // loop, and items deleted before it stay deleted.
  for (GList* at = found.items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) return fail(kLocked);
    GError* raw = nullptr;
    secret_item_delete_sync(item, cancellable.get(), &raw);
    ErrorPtr error(raw);
    if (error) return glib_failure("cannot remove the secret", error);
  }
  return {};
}

class LibsecretCredentialStore final : public CredentialStore {
 public:
  explicit LibsecretCredentialStore(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    using R = Result<std::optional<std::string>>;
    // The views are copied into owned strings captured by the lambda, so the work does not depend
    // on the caller's buffers.
    return call_within<R>(limit_, [name = std::string(service), account = std::string(account)](std::stop_token stop) {
      return read_now(name, account, std::move(stop));
    });
  }

  Status write(std::string_view service, std::string_view account, std::string_view secret) override {
    return call_within<Status>(
        limit_, [name = std::string(service), account = std::string(account), secret = std::string(secret)](
                    std::stop_token stop) { return write_now(name, account, secret, std::move(stop)); });
  }

  Status remove(std::string_view service, std::string_view account) override {
    return call_within<Status>(limit_,
                               [name = std::string(service), account = std::string(account)](std::stop_token stop) {
                                 return remove_now(name, account, std::move(stop));
                               });
  }

 private:
  // The time limit applies to each call separately.
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_libsecret_credential_store(std::chrono::milliseconds limit) {
  // No connection is made here; each operation connects when it runs.
  return std::make_shared<LibsecretCredentialStore>(limit);
}

}  // namespace quarvel
