// For tests: a keychain that passes every call to a real one, except the operations told to answer
// with a given status instead, and counts the calls of each operation.
#pragma once

#include <memory>
#include <optional>

#include "keychain/keychain.h"

namespace trelk::keychain::testing {

class InjectingKeychain final : public Keychain {
 public:
  struct Calls {
    int copyMatching = 0;
    int add = 0;
    int update = 0;
    int remove = 0;
  };

  explicit InjectingKeychain(std::shared_ptr<Keychain> real) : real_(std::move(real)) {}

  std::optional<Status> copyMatchingStatus;
  std::optional<Status> addStatus;
  std::optional<Status> updateStatus;
  std::optional<Status> removeStatus;
  Calls calls;

  std::expected<std::vector<std::string>, Status> copyMatching(const Query& query,
                                                               MatchLimit limit) override {
    ++calls.copyMatching;
    if (copyMatchingStatus) return std::unexpected(*copyMatchingStatus);
    return real_->copyMatching(query, limit);
  }
  Status add(const Query& attributes, std::string_view data, Accessibility accessibility) override {
    ++calls.add;
    return addStatus ? *addStatus : real_->add(attributes, data, accessibility);
  }
  Status update(const Query& query, std::string_view data) override {
    ++calls.update;
    return updateStatus ? *updateStatus : real_->update(query, data);
  }
  Status remove(const Query& query) override {
    ++calls.remove;
    return removeStatus ? *removeStatus : real_->remove(query);
  }

 private:
  std::shared_ptr<Keychain> real_;
};

}  // namespace trelk::keychain::testing
