/*
 * Puts the NetworkExtension-style manager and connection objects on top of a VPNBackend. A call
 * goes to the back end at once; its completion is posted to the main executor, where it updates
 * the objects and runs the caller's handler. The preferences and the managers share one State,
 * while connections and pending completions refer to it weakly. State keeps one living connection
 * object for each saved identifier, so that status changes from the back end, a load or a save all
 * reach the same object and are announced through the notification center.
 */
#include "vpn/network_extension.h"

#include <utility>

#include "values/localized.h"

namespace trelk::vpn {

// Managers own it too, so it can outlive the VPNPreferences that made it. The executor, back end
// and notification center are held by reference and have to outlive it.
struct VPNPreferences::State : std::enable_shared_from_this<VPNPreferences::State> {
  State(runtime::Executor& m, VPNBackend& b, foundation::NotificationCenter& c)
      : main(m), backend(b), center(c) {}

  runtime::Executor& main;
  VPNBackend& backend;
  foundation::NotificationCenter& center;
  // Main executor only.
  std::map<std::string, std::weak_ptr<NETunnelProviderSession>, std::less<>> connections;

  // The one connection object of a saved configuration; `status` refreshes a living one.
  std::shared_ptr<NETunnelProviderSession> connection(const std::string& identifier, std::int64_t status) {
    // Looking up an unknown identifier adds an empty entry, whose lock fails just as that of a
    // dead connection does; both go on to make a new one.
    if (auto living = connections[identifier].lock()) {
      updateStatus(*living, status);
      return living;
    }
    std::shared_ptr<NETunnelProviderSession> made(
        new NETunnelProviderSession(weak_from_this(), identifier, status));
    // Kept weakly, so the map does not hold a connection that no one else uses.
    connections[identifier] = made;
    return made;
  }

  void updateStatus(NEVPNConnection& connection, std::int64_t status) {
    // A repeated status posts nothing: two reports of the same value in a row give one
    // notification. The new value is stored before posting, so an observer that reads the
    // connection sees it.
    if (connection.status_ == status) return;
    connection.status_ = status;
    center.post(NEVPNStatusDidChangeNotification, &connection);
  }

  void statusChanged(const std::string& identifier, std::int64_t status) {
    auto found = connections.find(identifier);
    // No connection object was made for this identifier, so there is no one to tell; one made
    // later takes its status from the loaded or saved record.
    if (found == connections.end()) return;
    if (auto living = found->second.lock()) {
      updateStatus(*living, status);
    } else {
      connections.erase(found);
    }
  }

  // Brings a back end completion onto the main executor; dropped once the preferences are gone.
  template <class Work>
  static void onMain(const std::weak_ptr<State>& weak, Work work) {
    auto state = weak.lock();
    if (!state) return;
    // The queued work holds State weakly and locks it again when it runs, since the last owner may
    // go in between. If either lock fails the work is dropped, and a handler inside it is not
    // called.
    state->main.post([weak, work = std::move(work)]() mutable {
      if (auto living = weak.lock()) work(*living);
    });
  }
};

namespace {

NSError vpnError(std::int64_t code, std::string description) {
  return NSError{std::string(NEVPNErrorDomain), code, std::move(description)};
}

// Given for a connection that has no saved configuration or whose State is gone.
NSError invalidConfiguration() {
  return vpnError(NEVPNErrorConfigurationInvalid,
                  values::localized("VpnConfiguration", "The VPN configuration is invalid."));
}

}  // namespace

VPNPreferences::VPNPreferences(runtime::Executor& main, VPNBackend& backend,
                               foundation::NotificationCenter& center)
    : state_(std::make_shared<State>(main, backend, center)) {
  std::weak_ptr<State> weak = state_;
  backend.setStatusListener([weak](const std::string& identifier, std::int64_t status) {
    // The identifier and the status are captured by value, because the listener's arguments need
    // not last until the main executor gets to the work.
    State::onMain(weak, [identifier, status](State& state) { state.statusChanged(identifier, status); });
  });
}

// Managers may keep State alive after this, so the weak pointer in the listener would not be
// enough to end the status updates.
VPNPreferences::~VPNPreferences() { state_->backend.setStatusListener({}); }

void NEVPNConnection::startVPNTunnel(StartHandler handler) {
  auto state = state_.lock();
  // Without State there is no executor to post to, so the handler runs directly inside this call.
  // A missing identifier, below, is reported through the executor like a back end result.
  if (!state) return handler(invalidConfiguration());
  if (!identifier_) {
    state->main.post([handler = std::move(handler)]() mutable { handler(invalidConfiguration()); });
    return;
  }
  // Captured weakly so that a pending start does not keep State alive.
  std::weak_ptr<VPNPreferences::State> weak = state;
  state->backend.start(
      *identifier_, [weak, handler = std::move(handler)](std::expected<void, NSError> result) mutable {
        VPNPreferences::State::onMain(
            weak, [handler = std::move(handler), result = std::move(result)](VPNPreferences::State&) mutable {
              // Turns the result around for the handler: success becomes an empty optional,
              // failure the error.
              handler(result ? std::nullopt : std::optional<NSError>(std::move(result.error())));
            });
      });
}

void NEVPNConnection::stopVPNTunnel() {
  auto state = state_.lock();
  // There is no handler to report to, so a stop without a saved configuration does nothing.
  if (!state || !identifier_) return;
  state->backend.stop(*identifier_);
}

// Takes the same three paths as startVPNTunnel. The handler can tell three outcomes apart: an
// error, a reply, and success with an empty optional when the provider gave no answer.
void NETunnelProviderSession::sendProviderMessage(plist::Data message, ResponseHandler handler) {
  auto state = state_.lock();
  if (!state) return handler(std::unexpected(invalidConfiguration()));
  if (!identifier_) {
    state->main.post(
        [handler = std::move(handler)]() mutable { handler(std::unexpected(invalidConfiguration())); });
    return;
  }
  std::weak_ptr<VPNPreferences::State> weak = state;
  state->backend.sendProviderMessage(
      *identifier_, std::move(message),
      [weak, handler = std::move(handler)](std::expected<std::optional<plist::Data>, NSError> reply) mutable {
        VPNPreferences::State::onMain(
            weak, [handler = std::move(handler), reply = std::move(reply)](VPNPreferences::State&) mutable {
              handler(std::move(reply));
            });
      });
}

// The parameter is moved from, so the connection is built from the member state_, which has to be
// declared before connection_. This first connection has no identifier and is not in State's map;
// starting it fails as invalid until a save or load replaces it.
NETunnelProviderManager::NETunnelProviderManager(std::shared_ptr<VPNPreferences::State> state)
    : state_(std::move(state)),
      connection_(new NETunnelProviderSession(state_, std::nullopt, NEVPNStatusInvalid)) {}

std::shared_ptr<NETunnelProviderManager> NETunnelProviderManager::make(VPNPreferences& preferences) {
  return std::make_shared<NETunnelProviderManager>(preferences.state());
}

void NETunnelProviderManager::loadAllFromPreferences(VPNPreferences& preferences, LoadAllHandler handler) {
  std::weak_ptr<VPNPreferences::State> weak = preferences.state();
  preferences.state()->backend.loadAll(
      [weak, handler = std::move(handler)](
          std::expected<std::vector<ConfigurationRecord>, NSError> result) mutable {
        VPNPreferences::State::onMain(weak, [handler = std::move(handler), result = std::move(result)](
                                                VPNPreferences::State& state) mutable {
          if (!result) {
            handler(std::unexpected(std::move(result.error())));
            return;
          }
          std::vector<std::shared_ptr<NETunnelProviderManager>> managers;
          for (const auto& record : *result) {
            // Each load makes new managers, but adopt takes the connection from State's map, so
            // two loads give different managers that share one living connection per
            // configuration.
            auto manager = std::make_shared<NETunnelProviderManager>(state.shared_from_this());
            manager->adopt(record);
            managers.push_back(std::move(manager));
          }
          handler(std::move(managers));
        });
      });
}

void NETunnelProviderManager::saveToPreferences(ErrorHandler handler) {
  std::weak_ptr<VPNPreferences::State> weak = state_;
  // record() is a snapshot, so changes made after this call are not part of the save. `self` keeps
  // the manager, and through it State, alive until the reply, so the handler still runs if the
  // caller has let go of both.
  state_->backend.save(record(), [weak, self = shared_from_this(), handler = std::move(handler)](
                                     std::expected<ConfigurationRecord, NSError> result) mutable {
    VPNPreferences::State::onMain(weak, [self = std::move(self), handler = std::move(handler),
                                         result = std::move(result)](VPNPreferences::State&) mutable {
      if (!result) {
        handler(std::move(result.error()));
        return;
      }
      // Only the identity and the status come back: the object keeps what the caller set.
      if (result->identifier) {
        // After a first save this replaces the unsaved connection, so a caller should fetch the
        // connection again; the old object gets no status updates. A later save finds the same
        // living connection and only refreshes its status.
        self->identifier_ = result->identifier;
        self->connection_ =
            self->state_->connection(*result->identifier, result->status.value_or(NEVPNStatusDisconnected));
      }
      handler(std::nullopt);
    });
  });
}

void NETunnelProviderManager::loadFromPreferences(ErrorHandler handler) {
  // Nothing is stored under an unsaved manager, so loading it is an error, whereas removing it
  // succeeds.
  if (!identifier_) {
    state_->main.post([handler = std::move(handler)]() mutable {
      handler(vpnError(NEVPNErrorConfigurationUnknown,
                       values::localized("VpnConfiguration", "The VPN configuration has not been saved.")));
    });
    return;
  }
  std::weak_ptr<VPNPreferences::State> weak = state_;
  state_->backend.load(*identifier_, [weak, self = shared_from_this(), handler = std::move(handler)](
                                         std::expected<ConfigurationRecord, NSError> result) mutable {
    VPNPreferences::State::onMain(weak, [self = std::move(self), handler = std::move(handler),
                                         result = std::move(result)](VPNPreferences::State&) mutable {
      if (!result) {
        handler(std::move(result.error()));
        return;
      }
      // Overwrites the manager's fields with the stored ones, so edits that were not saved are
      // lost. After a failure they stay as they were.
      self->adopt(*result);
      handler(std::nullopt);
    });
  });
}

void NETunnelProviderManager::removeFromPreferences(ErrorHandler handler) {
  if (!identifier_) {
    state_->main.post([handler = std::move(handler)]() mutable { handler(std::nullopt); });
    return;
  }
  std::weak_ptr<VPNPreferences::State> weak = state_;
  // The manager is not captured, because the reply changes nothing in it.
  state_->backend.remove(
      *identifier_, [weak, handler = std::move(handler)](std::expected<void, NSError> result) mutable {
        VPNPreferences::State::onMain(
            weak, [handler = std::move(handler), result = std::move(result)](VPNPreferences::State&) mutable {
              handler(result ? std::nullopt : std::optional<NSError>(std::move(result.error())));
            });
      });
}

ConfigurationRecord NETunnelProviderManager::record() const {
  ConfigurationRecord out;
  out.identifier = identifier_;
  out.localizedDescription = localizedDescription_;
  out.enabled = enabled_;
  if (protocol_) {
    helper::ProtocolRecord protocol;
    protocol.serverAddress = protocol_->serverAddress();
    // The dynamic type of the protocol object decides the record's type. Any protocol other than a
    // tunnel provider one keeps just its server address.
    if (auto* provider = dynamic_cast<const NETunnelProviderProtocol*>(protocol_.get())) {
      protocol.tunnelProvider = true;
      protocol.providerBundleIdentifier = provider->providerBundleIdentifier();
      protocol.providerConfiguration = provider->providerConfiguration();
    } else {
      protocol.tunnelProvider = false;
    }
    out.protocol = std::move(protocol);
  }
  return out;
}

void NETunnelProviderManager::adopt(const ConfigurationRecord& record) {
  identifier_ = record.identifier;
  localizedDescription_ = record.localizedDescription;
  enabled_ = record.enabled;
  // Cleared first, so that a record without a protocol leaves none behind. Otherwise a new object
  // is made, and a protocol object the caller still holds keeps its old values.
  protocol_.reset();
  if (record.protocol) {
    if (record.protocol->tunnelProvider) {
      auto provider = std::make_shared<NETunnelProviderProtocol>();
      provider->setProviderBundleIdentifier(record.protocol->providerBundleIdentifier);
      provider->setProviderConfiguration(record.protocol->providerConfiguration);
      protocol_ = provider;
    } else {
      protocol_ = std::make_shared<NEVPNProtocol>();
    }
    protocol_->setServerAddress(record.protocol->serverAddress);
  }
  // Without an identifier the present connection stays. With one, a record that has no status
  // counts as disconnected, and a living connection that had another status is changed and
  // announces it.
  if (record.identifier) {
    connection_ = state_->connection(*record.identifier, record.status.value_or(NEVPNStatusDisconnected));
  }
}

}  // namespace trelk::vpn
