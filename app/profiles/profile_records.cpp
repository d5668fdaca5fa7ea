/*
 * Stores opaque profile data in the keychain and turns keychain status codes into results. Each
 * operation builds its query with baseQuery; reads and removals then widen the synchronisation
 * flag to any, while write keeps the definite one. A not-found status is an ordinary outcome here:
 * an empty result for a read, success for a removal, and the signal to add for a write. Other
 * failures reach the caller as a KeychainError with the code unchanged.
 */
#include "profiles/profile_records.h"

#include "values/localized.h"

namespace trelk::profiles {

std::string KeychainError::description() const {
  const auto message = keychain::errorMessage(status_);
  // The fallback is itself a translated template that fills %1 of the outer one: -1234 becomes
  // "status -1234" first and is then placed in the sentence.
  return values::arguments(values::localized("KeychainError", "Could not access the keyring: %1"),
                           {message ? *message
                                    : values::arguments(values::localized("KeychainError", "status %1"),
                                                        {std::to_string(status_)})});
}

std::ostream& operator<<(std::ostream& out, const KeychainError& error) {
  return out << "KeychainError(" << error.status() << ")";
}

KeychainProfileRecords::KeychainProfileRecords(std::shared_ptr<keychain::Keychain> keychain,
                                               std::string service, bool synchronizable)
    : keychain_(std::move(keychain)), service_(std::move(service)), synchronizable_(synchronizable) {}

keychain::Query KeychainProfileRecords::baseQuery(const std::optional<values::Uuid>& id) const {
  return keychain::Query{
      .service = service_,
      .account = id ? std::optional<std::string>(id->string()) : std::nullopt,
      .synchronizable = synchronizable_ ? keychain::Synchronizable::yes : keychain::Synchronizable::no};
}

std::expected<std::vector<std::string>, KeychainError> KeychainProfileRecords::all() {
  keychain::Query query = baseQuery(std::nullopt);
  query.synchronizable = keychain::Synchronizable::any;
  auto found = keychain_->copyMatching(query, keychain::MatchLimit::all);
  if (found) return *std::move(found);
  if (found.error() == keychain::errSecItemNotFound) return std::vector<std::string>{};
  return std::unexpected(KeychainError(found.error()));
}

std::expected<std::optional<std::string>, KeychainError> KeychainProfileRecords::record(
    const values::Uuid& id) {
  keychain::Query query = baseQuery(id);
  query.synchronizable = keychain::Synchronizable::any;
  auto found = keychain_->copyMatching(query, keychain::MatchLimit::one);
  if (found) {
    // An empty match list is treated like not found, which also keeps front() from being called on
    // an empty vector.
    if (found->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(found->front()));
  }
  if (found.error() == keychain::errSecItemNotFound) return std::optional<std::string>();
  return std::unexpected(KeychainError(found.error()));
}

std::expected<void, KeychainError> KeychainProfileRecords::write(std::string_view data,
                                                                 const values::Uuid& id) {
  // Keeps this object's own yes or no flag. With any, the update could hit a record of the other
  // kind instead of leaving it alone.
  const keychain::Query query = baseQuery(id);
  const keychain::Status updated = keychain_->update(query, data);
  if (updated == keychain::errSecSuccess) return {};
  // Only a missing record leads on to the add. A failed add is returned as it is and not retried
  // as an update.
  if (updated != keychain::errSecItemNotFound) return std::unexpected(KeychainError(updated));
  const keychain::Status added = keychain_->add(query, data, keychain::Accessibility::afterFirstUnlock);
  if (added != keychain::errSecSuccess) return std::unexpected(KeychainError(added));
  return {};
}

std::expected<void, KeychainError> KeychainProfileRecords::remove(const values::Uuid& id) {
  return removeMatching(id);
}

std::expected<void, KeychainError> KeychainProfileRecords::removeAll() {
  return removeMatching(std::nullopt);
}

std::expected<void, KeychainError> KeychainProfileRecords::removeMatching(
    const std::optional<values::Uuid>& id) {
  keychain::Query query = baseQuery(id);
  // Covers both kinds of record, so a removal leaves no local copy behind that a later read would
  // find.
  query.synchronizable = keychain::Synchronizable::any;
  const keychain::Status status = keychain_->remove(query);
  if (status == keychain::errSecSuccess || status == keychain::errSecItemNotFound) return {};
  return std::unexpected(KeychainError(status));
}

}  // namespace trelk::profiles
