// Generic-password items in the desktop's keyring, in the shape the profile records expect of a
// keychain: search, add, update and delete with numeric status codes, and a text for each code.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelk::keychain {

// The result code of a keychain call. The values are the platform's own, so that a KeychainError
// carries the same number wherever the application runs.
using Status = std::int32_t;

inline constexpr Status errSecSuccess = 0;
inline constexpr Status errSecParam = -50;                     // a query or attribute that is not valid
inline constexpr Status errSecInternalComponent = -2070;       // the keyring failed in another way
inline constexpr Status errSecNotAvailable = -25291;           // no keyring could be reached in time
inline constexpr Status errSecAuthFailed = -25293;             // the keyring refused this caller
inline constexpr Status errSecNoSuchKeychain = -25294;         // no default keyring to add items to
inline constexpr Status errSecDuplicateItem = -25299;          // add: the item already exists
inline constexpr Status errSecItemNotFound = -25300;           // no item matches
inline constexpr Status errSecInteractionNotAllowed = -25308;  // locked; unlocking needs the user
inline constexpr Status errSecDecode = -26275;                 // the keyring's answer could not be read

// The text for a status code; none for a code this layer does not know.
std::optional<std::string> errorMessage(Status status);

// Whether an item is synchronised to the user's other devices. `any` matches both kinds and is
// valid in searches, updates and deletes only; an added item is one or the other.
enum class Synchronizable { no, yes, any };

// When the item's data may be read. The keyring unlocks with the user's session, so after the
// first unlock is what every item here gets; it is kept on the item as an attribute.
enum class Accessibility { afterFirstUnlock };

// Which generic-password items a call addresses: every item of the service, or the one account.
struct Query {
  std::string service;
  std::optional<std::string> account;
  Synchronizable synchronizable = Synchronizable::no;
};

enum class MatchLimit { one, all };

// The item's data is the secret: the keyring keeps it encrypted at rest and hands it over an
// encrypted session, and nothing of it is written to a file of ours.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // The data of the matching items, in the keyring's order; at most one for MatchLimit::one.
  // errSecItemNotFound when nothing matches.
  virtual std::expected<std::vector<std::string>, Status> copyMatching(const Query& query,
                                                                       MatchLimit limit) = 0;
  // One new item with the query's service, account and synchronizable flag (account required,
  // `any` refused). errSecDuplicateItem when such an item exists.
  virtual Status add(const Query& attributes, std::string_view data, Accessibility accessibility) = 0;
  // Replaces the data of every matching item and nothing else. errSecItemNotFound when none matches.
  virtual Status update(const Query& query, std::string_view data) = 0;
  // Deletes every matching item. errSecItemNotFound when none matches.
  virtual Status remove(const Query& query) = 0;
};

// The keyring of the desktop session: the Secret Service on the session bus, through libsecret.
// Items carry our own schema with the attributes service, account, synchronizable and accessible.
// A call never prompts: a locked keyring gives errSecInteractionNotAllowed. Every call is bounded:
// a service that does not answer within `callLimit` gives errSecNotAvailable.
class SecretServiceKeychain final : public Keychain {
 public:
  static constexpr std::chrono::milliseconds defaultCallLimit{10'000};

  explicit SecretServiceKeychain(std::chrono::milliseconds callLimit = defaultCallLimit);

  std::expected<std::vector<std::string>, Status> copyMatching(const Query& query, MatchLimit limit) override;
  Status add(const Query& attributes, std::string_view data, Accessibility accessibility) override;
  Status update(const Query& query, std::string_view data) override;
  Status remove(const Query& query) override;

 private:
  std::chrono::milliseconds callLimit_;
};

// The libsecret schema name of our items, for tools that inspect the keyring.
inline constexpr std::string_view schemaName = "org.trelk.proxy.GenericPassword";

}  // namespace trelk::keychain
