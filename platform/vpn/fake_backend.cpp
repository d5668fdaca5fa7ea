/*
 * Plays the VPN back end in memory for tests, answering inside the call wherever it can. Each
 * operation except stop first looks for a scripted failure, then works on the saved list and a
 * separate status map; the two are joined by identifier, and a status is put into a record only as
 * it is handed out. Held completions are moved out of the fake's state before they run, so that
 * they can call back into it.
 */
#include "vpn/fake_backend.h"

#include <algorithm>
#include <utility>

namespace trelk::vpn {

namespace {

NSError unknownConfiguration() {
  return NSError{std::string(helper::kVPNErrorDomain), helper::vpnErrorConfigurationUnknown,
                 "The VPN configuration does not exist."};
}

}  // namespace

// Dropping the identifier makes store() treat the record as new, whatever the caller filled in.
// The wanted status then overwrites the 1 that store() gives, without telling the listener.
std::string FakeVPNBackend::seed(ConfigurationRecord configuration, std::int64_t status) {
  configuration.identifier.reset();
  configuration.status.reset();
  const auto stored = store(std::move(configuration));
  statuses_[*stored.identifier] = status;
  return *stored.identifier;
}

// The copy carries no status, since store() clears it before saving; status() has it.
std::optional<ConfigurationRecord> FakeVPNBackend::configuration(const std::string& identifier) const {
  for (const auto& record : saved_) {
    if (record.identifier == identifier) return record;
  }
  return std::nullopt;
}

// One failure is kept for each operation: a second failNext before the call replaces the first.
void FakeVPNBackend::failNext(Operation operation, NSError error) { failures_[operation] = std::move(error); }

std::optional<NSError> FakeVPNBackend::takeFailure(Operation operation) {
  auto found = failures_.find(operation);
  if (found == failures_.end()) return std::nullopt;
  NSError error = std::move(found->second);
  failures_.erase(found);
  return error;
}

// Points into saved_, so the result holds only until a record is added or removed.
ConfigurationRecord* FakeVPNBackend::find(const std::string& identifier) {
  for (auto& record : saved_) {
    if (record.identifier == identifier) return &record;
  }
  return nullptr;
}

// A new record gets the next number and status 1; a known one is overwritten and keeps its status.
// After "configuration-1" comes "configuration-2" even when the first was removed, as the counter
// never goes back.
ConfigurationRecord FakeVPNBackend::store(ConfigurationRecord configuration) {
  configuration.status.reset();
  if (configuration.identifier) {
    if (auto* existing = find(*configuration.identifier)) {
      *existing = configuration;
    } else {
      saved_.push_back(configuration);
    }
  } else {
    configuration.identifier = "configuration-" + std::to_string(nextIdentifier_++);
    saved_.push_back(configuration);
    statuses_[*configuration.identifier] = 1;
  }
  configuration.status = statuses_[*configuration.identifier];
  return configuration;
}

void FakeVPNBackend::approve() {
  if (!pendingSave_) return;
  // The save is taken out and marked approved before `done` runs, so a save made from that handler
  // goes straight through.
  auto [configuration, done] = std::move(*pendingSave_);
  pendingSave_.reset();
  approved_ = true;
  done(store(std::move(configuration)));
}

// approved_ stays false, so the next save waits again.
void FakeVPNBackend::deny(NSError error) {
  if (!pendingSave_) return;
  auto done = std::move(pendingSave_->second);
  pendingSave_.reset();
  done(std::unexpected(std::move(error)));
}

// The map is written first, so a listener that asks status() sees the new value.
void FakeVPNBackend::setStatus(const std::string& identifier, std::int64_t status) {
  statuses_[identifier] = status;
  if (listener_) listener_(identifier, status);
}

std::int64_t FakeVPNBackend::status(const std::string& identifier) const {
  auto found = statuses_.find(identifier);
  return found == statuses_.end() ? 0 : found->second;
}

void FakeVPNBackend::answer(std::size_t index, std::optional<plist::Data> reply) {
  // The entry stays with an empty handler, so indexes keep their meaning and a second answer does
  // nothing; at() throws for an index out of range. The handler runs from a local because it may
  // send another message and so move the vector's elements.
  auto handler = std::exchange(messages_.at(index).reply, {});
  if (handler) handler(std::move(reply));
}

void FakeVPNBackend::loadAll(Completion<std::vector<ConfigurationRecord>> done) {
  if (auto failure = takeFailure(Operation::loadAll)) return done(std::unexpected(std::move(*failure)));
  std::vector<ConfigurationRecord> out = saved_;
  for (auto& record : out) record.status = statuses_[*record.identifier];
  done(std::move(out));
}

void FakeVPNBackend::save(ConfigurationRecord configuration, Completion<ConfigurationRecord> done) {
  if (auto failure = takeFailure(Operation::save)) return done(std::unexpected(std::move(*failure)));
  if (approvalRequired_ && !approved_) {
    pendingSave_.emplace(std::move(configuration), std::move(done));
    return;
  }
  // Without this check store() would append a record under an identifier it never gave out.
  if (configuration.identifier && find(*configuration.identifier) == nullptr) {
    return done(std::unexpected(unknownConfiguration()));
  }
  done(store(std::move(configuration)));
}

void FakeVPNBackend::load(std::string identifier, Completion<ConfigurationRecord> done) {
  if (auto failure = takeFailure(Operation::load)) return done(std::unexpected(std::move(*failure)));
  auto* record = find(identifier);
  if (record == nullptr) return done(std::unexpected(unknownConfiguration()));
  ConfigurationRecord out = *record;
  out.status = statuses_[identifier];
  done(std::move(out));
}

void FakeVPNBackend::remove(std::string identifier, Completion<void> done) {
  if (auto failure = takeFailure(Operation::remove)) return done(std::unexpected(std::move(*failure)));
  const auto before = saved_.size();
  std::erase_if(saved_, [&](const ConfigurationRecord& r) { return r.identifier == identifier; });
  if (saved_.size() == before) return done(std::unexpected(unknownConfiguration()));
  // status() gives 0 for it from here on; the listener is not told.
  statuses_.erase(identifier);
  done({});
}

void FakeVPNBackend::start(const std::string& identifier, Completion<void> done) {
  // Counted before any refusal, so startCalls() includes the starts that fail.
  ++startCalls_;
  if (auto failure = takeFailure(Operation::start)) return done(std::unexpected(std::move(*failure)));
  auto* record = find(identifier);
  if (record == nullptr) return done(std::unexpected(unknownConfiguration()));
  if (!record->enabled) {
    return done(
        std::unexpected(NSError{std::string(helper::kVPNErrorDomain), helper::vpnErrorConfigurationDisabled,
                                "The VPN configuration is disabled."}));
  }
  // The listener hears of the change before `done` reports the start accepted, both inside this
  // call.
  setStatus(identifier, 2);
  done({});
}

void FakeVPNBackend::stop(const std::string& identifier) {
  ++stopCalls_;
  // An unknown identifier is counted but otherwise ignored, as stop has no completion to report
  // it.
  if (find(identifier) != nullptr) setStatus(identifier, 1);
}

void FakeVPNBackend::sendProviderMessage(const std::string& identifier, plist::Data message,
                                         Completion<std::optional<plist::Data>> reply) {
  if (auto failure = takeFailure(Operation::providerMessage))
    return reply(std::unexpected(std::move(*failure)));
  if (find(identifier) == nullptr) return reply(std::unexpected(unknownConfiguration()));
  // The message is copied because answerer_ still reads it below.
  messages_.push_back({identifier, message, std::move(reply)});
  if (answerer_) answer(messages_.size() - 1, answerer_(message));
}

}  // namespace trelk::vpn
