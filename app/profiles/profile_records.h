// The keychain records of profiles: one generic-password item per profile, named by the profile's
// identifier, holding the bytes of its JSON form. This layer knows nothing of profiles beyond that.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "keychain/keychain.h"
#include "values/uuid.h"

namespace trelk::profiles {

// A keychain call that failed, with the keychain's status code.
class KeychainError {
 public:
  explicit KeychainError(keychain::Status status) : status_(status) {}

  keychain::Status status() const { return status_; }
  // "Could not access the keyring: " and the keyring's text for the code, or "status " and the code
  // when there is no text for it.
  std::string description() const;

  friend bool operator==(const KeychainError&, const KeychainError&) = default;

 private:
  keychain::Status status_;
};

std::ostream& operator<<(std::ostream& out, const KeychainError& error);

class ProfileRecords {
 public:
  virtual ~ProfileRecords() = default;

  // The data of every profile record of the service, in the keychain's order; none is no error.
  virtual std::expected<std::vector<std::string>, KeychainError> all() = 0;
  // That record's data, or none when there is no such record.
  virtual std::expected<std::optional<std::string>, KeychainError> record(const values::Uuid& id) = 0;
  // Afterwards the record holds the data: an existing record is updated, a missing one added.
  virtual std::expected<void, KeychainError> write(std::string_view data, const values::Uuid& id) = 0;
  // Afterwards no record with that account exists; a record already gone counts as deleted.
  virtual std::expected<void, KeychainError> remove(const values::Uuid& id) = 0;
  // Afterwards the service holds no record at all, readable or not; none there counts as deleted.
  virtual std::expected<void, KeychainError> removeAll() = 0;
};

// Reading and deleting find a record whether or not it is synchronised; writing addresses the record
// with the `synchronizable` flag alone, and a record it adds is accessible after first unlock.
class KeychainProfileRecords final : public ProfileRecords {
 public:
  KeychainProfileRecords(std::shared_ptr<keychain::Keychain> keychain, std::string service,
                         bool synchronizable);

  const std::string& service() const { return service_; }
  bool synchronizable() const { return synchronizable_; }

  // The service, the `synchronizable` flag and, when an identifier is given, its upper-case text as
  // the account. Each operation starts from this query.
  keychain::Query baseQuery(const std::optional<values::Uuid>& id) const;

  std::expected<std::vector<std::string>, KeychainError> all() override;
  std::expected<std::optional<std::string>, KeychainError> record(const values::Uuid& id) override;
  std::expected<void, KeychainError> write(std::string_view data, const values::Uuid& id) override;
  std::expected<void, KeychainError> remove(const values::Uuid& id) override;
  std::expected<void, KeychainError> removeAll() override;

 private:
  std::expected<void, KeychainError> removeMatching(const std::optional<values::Uuid>& id);

  std::shared_ptr<keychain::Keychain> keychain_;
  std::string service_;
  bool synchronizable_;
};

}  // namespace trelk::profiles
