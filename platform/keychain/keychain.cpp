/*
 * Stores keychain items in the desktop's Secret Service through libsecret, turning each query into
 * string attributes and each failure into a keychain status. An operation checks its query, starts
 * a time limit, opens a service connection, searches, and then reads, stores or changes items
 * under that one limit. Locked items and collections end an operation with a status rather than a
 * prompt. Update and remove share one loop over the matches, while add first searches to make sure
 * that nothing matches yet. Owning pointers release the GLib objects on every return path.
 */
#include "keychain/keychain.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

#include "values/localized.h"

namespace trelk::keychain {
namespace {

// These names are stored with each item and used to find it again, so changing one would leave
// existing items unmatched.
constexpr const char* serviceAttribute = "service";
constexpr const char* accountAttribute = "account";
constexpr const char* synchronizableAttribute = "synchronizable";
constexpr const char* accessibleAttribute = "accessible";

// A static, so the returned pointer stays valid for the whole process. The list of attributes ends
// with the null name, and without flags the schema name takes part in matching too.
const SecretSchema* schema() {
  static const SecretSchema value = {
      .name = schemaName.data(),
      .flags = SECRET_SCHEMA_NONE,
      .attributes = {{serviceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {accountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {synchronizableAttribute, SECRET_SCHEMA_ATTRIBUTE_BOOLEAN},
                     {accessibleAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      .reserved = 0,
      .reserved1 = nullptr,
      .reserved2 = nullptr,
      .reserved3 = nullptr,
      .reserved4 = nullptr,
      .reserved5 = nullptr,
      .reserved6 = nullptr,
      .reserved7 = nullptr,
  };
  return &value;
}

// The switch has no default, so a compiler can warn when a new enumerator lacks a case; the last
// return covers values outside the enumeration.
const char* accessibleValue(Accessibility accessibility) {
  switch (accessibility) {
    case Accessibility::afterFirstUnlock:
      return "after-first-unlock";
  }
  return "after-first-unlock";
}

// unique_ptr skips its deleter for a null pointer. That matters here and in the deleters below, as
// these release functions do not accept null.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The items a search found, released together.
struct ItemList {
  // Owns both the list nodes and one reference to each item, hence no copying: a copy would
  // release them twice. Null is GLib's empty list.
  GList* items = nullptr;
  ItemList() = default;
  explicit ItemList(GList* list) : items(list) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Cancels the calls of one operation once `limit` has passed, so that a service that hangs, or a
// prompt that nobody answers, cannot hold the caller for ever.
class CallBound {
 public:
  explicit CallBound(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), watchdog_([this, limit] {
          std::unique_lock lock(mutex_);
          // The predicate keeps a spurious wake-up from ending the wait early. The wait gives
          // false only if the limit passes with `done_` still false, and only then are the calls
          // cancelled.
          if (!finished_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        }) {}
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;
  // Setting the flag under the lock means the watchdog cannot miss it between its check and its
  // wait. The join must come before the unref, since the watchdog may be using the cancellable at
  // that moment.
  ~CallBound() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_one();
    watchdog_.join();
    g_object_unref(cancellable_);
  }

  // Every call of an operation takes this same object, so the limit covers their sum: with 5
  // seconds, an opening that takes 4 leaves 1 for the search and the rest.
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  // Declared last so that it starts last: members are initialised in order of declaration, and the
  // thread uses all of those above at once.
  std::thread watchdog_;
};

// What a failed libsecret or D-Bus call means as a keychain status. The error's own message is
// dropped: the status and its text are what callers show.
Status statusFor(const GError* error) {
  // A call can report failure without filling in an error, as when an action in forEachItem
  // returns false and leaves it null.
  if (error == nullptr) return errSecInternalComponent;
  // Only the watchdog cancels these calls, so a cancellation means that the time ran out.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return errSecNotAvailable;
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return errSecInteractionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return errSecItemNotFound;
      case SECRET_ERROR_ALREADY_EXISTS:
        return errSecDuplicateItem;
      case SECRET_ERROR_PROTOCOL:
        return errSecDecode;
      default:
        return errSecInternalComponent;
    }
  }
  // These two must be tested before the general D-Bus check below, which would report a refusal as
  // a missing service.
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED)) {
    return errSecAuthFailed;
  }
  // The service was reached and answered with an error that has no code of its own here, so this
  // must not fall through to the general I/O case, which means unreachable.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR)) return errSecInternalComponent;
  // Everything else on the way to the service: no bus, nobody owning the name, no reply.
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return errSecNotAvailable;
  return errSecInternalComponent;
}

// With the length given, g_utf8_validate also refuses a NUL inside the text. attributesFor relies
// on that: it passes C strings, which would otherwise be cut short at the NUL.
bool validText(const std::string& text) {
  return !text.empty() && g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

bool validQuery(const Query& query) {
  return validText(query.service) && (!query.account || validText(*query.account));
}

AttributesPtr attributesFor(const Query& query) {
  // The table frees its keys and values with g_free, so everything put into it must be a g_strdup
  // copy, even the constant names.
  AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup(serviceAttribute), g_strdup(query.service.c_str()));
  if (query.account) {
    g_hash_table_insert(table.get(), g_strdup(accountAttribute), g_strdup(query.account->c_str()));
  }
  // An attribute left out matches any value, so `any` finds both kinds of item, just as a query
  // without an account finds every account of the service. The Boolean is written as "true" or
  // "false", the form libsecret uses.
  if (query.synchronizable != Synchronizable::any) {
    g_hash_table_insert(table.get(), g_strdup(synchronizableAttribute),
                        g_strdup(query.synchronizable == Synchronizable::yes ? "true" : "false"));
  }
  return table;
}

// A connection of our own for one operation: a service that restarted between two operations is
// simply found again, and a stale session never outlives the call.
std::expected<GObjectPtr<SecretService>, Status> openService(const CallBound& bound) {
  GError* raw = nullptr;
  // The null bus name selects the default service. The session is opened here, within the time
  // limit, because secrets are transferred through it.
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                    bound.cancellable(), &raw);
  ErrorPtr error(raw);
  if (service == nullptr) return std::unexpected(statusFor(error.get()));
  return GObjectPtr<SecretService>(service);
}

// The matching items, without prompting: locked items are found but hold no secret.
std::expected<std::unique_ptr<ItemList>, Status> search(SecretService* service, const Query& query,
                                                        MatchLimit limit, bool loadSecrets,
                                                        GCancellable* cancellable) {
  const AttributesPtr attributes = attributesFor(query);
  // The unlock flag is never set, which is what keeps a search from prompting. Without the flag
  // for all matches, the service returns one at most.
  int flags = SECRET_SEARCH_NONE;
  if (limit == MatchLimit::all) flags |= SECRET_SEARCH_ALL;
  if (loadSecrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GError* raw = nullptr;
  GList* found = secret_service_search_sync(service, schema(), attributes.get(),
                                            static_cast<SecretSearchFlags>(flags), cancellable, &raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(statusFor(error.get()));
  auto items = std::make_unique<ItemList>(found);
  // libsecret reports no match as a null list without an error. Turning it into a status means
  // that a successful search always holds at least one item, and add can tell "not found" from a
  // real failure.
  if (items->items == nullptr) return std::unexpected(errSecItemNotFound);
  return items;
}

// The explicit length keeps NUL bytes in the data, which need not be text. The value holds its own
// copy, so `data` need not outlive the call.
ValuePtr secretValue(std::string_view data) {
  return ValuePtr(
      secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream"));
}

// Runs the action on every matching item within one bounded call; a locked item stops it.
template <class Action>
Status forEachItem(std::chrono::milliseconds callLimit, const Query& query, const Action& action) {
  // Checked before the connection is opened, so a bad query gives errSecParam even when no service
  // is running.
  if (!validQuery(query)) return errSecParam;
  const CallBound bound(callLimit);
  auto service = openService(bound);
  if (!service) return service.error();
  auto items = search(service->get(), query, MatchLimit::all, /*loadSecrets=*/false, bound.cancellable());
  if (!items) return items.error();

  // There is no rollback. With three matches and the second one locked, the first is already
  // changed, the third is untouched, and the caller gets errSecInteractionNotAllowed.
  for (GList* node = (*items)->items; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) return errSecInteractionNotAllowed;
    GError* raw = nullptr;
    const bool done = action(item, bound.cancellable(), &raw);
    ErrorPtr error(raw);
    if (!done) return statusFor(error.get());
  }
  return errSecSuccess;
}

}  // namespace

// A status outside this list gives none, so callers need a text of their own for that case. A new
// status needs a case here to be shown with its own message.
std::optional<std::string> errorMessage(Status status) {
  switch (status) {
    case errSecSuccess:
      return values::localized("Keychain", "No error.");
    case errSecParam:
      return values::localized("Keychain", "One or more parameters passed to the keyring were not valid.");
    case errSecInternalComponent:
      return values::localized("Keychain", "The keyring service failed.");
    case errSecNotAvailable:
      return values::localized(
          "Keychain",
          "No keyring is available: the Secret Service cannot be reached or did not answer in time.");
    case errSecAuthFailed:
      return values::localized("Keychain", "The keyring refused access.");
    case errSecNoSuchKeychain:
      return values::localized("Keychain", "The keyring has no default collection to keep items in.");
    case errSecDuplicateItem:
      return values::localized("Keychain", "The item already exists in the keyring.");
    case errSecItemNotFound:
      return values::localized("Keychain", "The item could not be found in the keyring.");
    case errSecInteractionNotAllowed:
      return values::localized("Keychain", "The keyring is locked, and unlocking it needs the user.");
    case errSecDecode:
      return values::localized("Keychain", "The keyring's answer could not be read.");
    default:
      return std::nullopt;
  }
}

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds callLimit) : callLimit_(callLimit) {}

std::expected<std::vector<std::string>, Status> SecretServiceKeychain::copyMatching(const Query& query,
                                                                                    MatchLimit limit) {
  if (!validQuery(query)) return std::unexpected(errSecParam);
  const CallBound bound(callLimit_);
  auto service = openService(bound);
  if (!service) return std::unexpected(service.error());
  auto items = search(service->get(), query, limit, /*loadSecrets=*/true, bound.cancellable());
  if (!items) return std::unexpected(items.error());

  // The result is all or nothing: one item without a loaded secret drops the data gathered before
  // it. On success there is at least one entry, as the search has already turned an empty match
  // into an error.
  std::vector<std::string> data;
  for (GList* node = (*items)->items; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    const ValuePtr value(secret_item_get_secret(item));
    if (!value) return std::unexpected(errSecInteractionNotAllowed);  // locked: no secret was loaded
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Copied with its length before `value` is released at the end of this round, so NUL bytes
    // survive and nothing points into freed memory.
    data.emplace_back(bytes, length);
    if (limit == MatchLimit::one) break;
  }
  return data;
}

Status SecretServiceKeychain::add(const Query& attributes, std::string_view data,
                                  Accessibility accessibility) {
  // A new item needs its full identity. Without an account, or with `any`, the attribute would be
  // missing from the stored item and later exact queries would not find it.
  if (!validQuery(attributes) || !attributes.account || attributes.synchronizable == Synchronizable::any) {
    return errSecParam;
  }
  const CallBound bound(callLimit_);
  auto service = openService(bound);
  if (!service) return service.error();

  // The service's own store replaces an item with the same attributes; an add must not.
  auto existing =
      search(service->get(), attributes, MatchLimit::one, /*loadSecrets=*/false, bound.cancellable());
  // The attributes searched do not include the accessibility, so an item that differs only in that
  // is still a duplicate.
  if (existing) return errSecDuplicateItem;
  // Here "not found" is the good outcome; any other error means it is unknown whether the item
  // exists, so nothing is stored.
  if (existing.error() != errSecItemNotFound) return existing.error();

  GError* raw = nullptr;
  const GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, bound.cancellable(), &raw));
  ErrorPtr error(raw);
  if (error) return statusFor(error.get());
  // Null without an error means that the default alias points to no collection.
  if (!collection) return errSecNoSuchKeychain;
  // Storing into a locked collection would ask the user to unlock it; callers must never wait on that.
  if (secret_collection_get_locked(collection.get())) return errSecInteractionNotAllowed;

  const AttributesPtr table = attributesFor(attributes);
  // Added for storing only. Searches leave this attribute out, so they match an item whatever its
  // accessibility.
  g_hash_table_insert(table.get(), g_strdup(accessibleAttribute), g_strdup(accessibleValue(accessibility)));
  // The account is known to be present from the first check. Service "mail" and account "ann" give
  // the label "mail ann"; searches go by the attributes, not by this text.
  const std::string label = attributes.service + " " + *attributes.account;
  const ValuePtr value = secretValue(data);
  GError* storeRaw = nullptr;
  const gboolean stored =
      secret_service_store_sync(service->get(), schema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                label.c_str(), value.get(), bound.cancellable(), &storeRaw);
  ErrorPtr storeError(storeRaw);
  if (!stored) return statusFor(storeError.get());
  return errSecSuccess;
}

Status SecretServiceKeychain::update(const Query& query, std::string_view data) {
  // One value serves every matching item. The lambda may hold it by reference because forEachItem
  // runs the action before it returns.
  const ValuePtr value = secretValue(data);
  return forEachItem(callLimit_, query,
                     [&value](SecretItem* item, GCancellable* cancellable, GError** error) {
                       return secret_item_set_secret_sync(item, value.get(), cancellable, error);
                     });
}

// A query without an account deletes the items of every account of the service. When nothing
// matches, the result is errSecItemNotFound, not success.
Status SecretServiceKeychain::remove(const Query& query) {
  return forEachItem(callLimit_, query, [](SecretItem* item, GCancellable* cancellable, GError** error) {
    return secret_item_delete_sync(item, cancellable, error);
  });
}

}  // namespace trelk::keychain
