// An in-memory VPN back end for tests: saved configurations in a list, statuses the test sets, and
// failures, approvals and provider replies it scripts. Completions are called inside the call unless
// the test holds them (approval of a first save, provider replies without an answerer).
#ifndef TRELK_VPN_FAKE_BACKEND_H
#define TRELK_VPN_FAKE_BACKEND_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vpn/backend.h"

namespace trelk::vpn {

class FakeVPNBackend final : public VPNBackend {
 public:
  enum class Operation { loadAll, save, load, remove, start, providerMessage };

  struct ProviderMessage {
    std::string identifier;
    plist::Data message;
    Completion<std::optional<plist::Data>> reply;  // empty once answered
  };

  // Adds a saved configuration as if an earlier run had saved it; gives its identifier.
  std::string seed(ConfigurationRecord configuration, std::int64_t status = 1);
  const std::vector<ConfigurationRecord>& configurations() const { return saved_; }
  std::optional<ConfigurationRecord> configuration(const std::string& identifier) const;

  // The next call of `operation` fails with `error` (once).
  void failNext(Operation operation, NSError error);

  // The first save of a new configuration waits until approve() or deny(); later saves do not.
  void requireApprovalOnFirstSave() { approvalRequired_ = true; }
  bool approvalPending() const { return static_cast<bool>(pendingSave_); }
  void approve();
  void deny(NSError error);

  // Sets a status and reports it, as the tunnel moving would.
  void setStatus(const std::string& identifier, std::int64_t status);
  std::int64_t status(const std::string& identifier) const;

  // Answers provider messages at once; without one they wait in messages() for answer().
  void setProviderAnswerer(std::function<std::optional<plist::Data>(const plist::Data&)> answerer) {
    answerer_ = std::move(answerer);
  }
  const std::vector<ProviderMessage>& messages() const { return messages_; }
  void answer(std::size_t index, std::optional<plist::Data> reply);

  int startCalls() const { return startCalls_; }
  int stopCalls() const { return stopCalls_; }

  void loadAll(Completion<std::vector<ConfigurationRecord>> done) override;
  void save(ConfigurationRecord configuration, Completion<ConfigurationRecord> done) override;
  void load(std::string identifier, Completion<ConfigurationRecord> done) override;
  void remove(std::string identifier, Completion<void> done) override;
  // Refused when the configuration is unknown or disabled; otherwise the status goes to connecting.
  void start(const std::string& identifier, Completion<void> done) override;
  // The status goes to disconnected.
  void stop(const std::string& identifier) override;
  void sendProviderMessage(const std::string& identifier, plist::Data message,
                           Completion<std::optional<plist::Data>> reply) override;
  void setStatusListener(StatusListener listener) override { listener_ = std::move(listener); }

 private:
  std::optional<NSError> takeFailure(Operation operation);
  ConfigurationRecord* find(const std::string& identifier);
  ConfigurationRecord store(ConfigurationRecord configuration);

  std::vector<ConfigurationRecord> saved_;
  std::map<std::string, std::int64_t> statuses_;
  std::map<Operation, NSError> failures_;
  int nextIdentifier_ = 1;
  bool approvalRequired_ = false;
  bool approved_ = false;
  std::optional<std::pair<ConfigurationRecord, Completion<ConfigurationRecord>>> pendingSave_;
  std::function<std::optional<plist::Data>(const plist::Data&)> answerer_;
  std::vector<ProviderMessage> messages_;
  StatusListener listener_;
  int startCalls_ = 0;
  int stopCalls_ = 0;
};

}  // namespace trelk::vpn

#endif
