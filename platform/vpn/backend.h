// What keeps the VPN configurations and runs the tunnel: the privileged helper, or a fake in tests.
// The configuration objects of network_extension.h talk to it; it promises no thread for its
// completions, and calls each one once.
#ifndef TRELK_VPN_BACKEND_H
#define TRELK_VPN_BACKEND_H

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "plist/value.h"
#include "vpn/helper_protocol.h"

namespace trelk::vpn {

using foundation::NSError;
using helper::ConfigurationRecord;

template <class T>
using Completion = std::move_only_function<void(std::expected<T, NSError>)>;
using StatusListener = std::function<void(const std::string& identifier, std::int64_t status)>;

class VPNBackend {
 public:
  virtual ~VPNBackend() = default;

  // The application's saved configurations in saved order, each with its status.
  virtual void loadAll(Completion<std::vector<ConfigurationRecord>> done) = 0;
  // Stores a configuration; one without identifier is new. Gives it back as stored.
  virtual void save(ConfigurationRecord configuration, Completion<ConfigurationRecord> done) = 0;
  virtual void load(std::string identifier, Completion<ConfigurationRecord> done) = 0;
  virtual void remove(std::string identifier, Completion<void> done) = 0;

  // `done` tells whether the start was accepted; progress comes as status changes.
  virtual void start(const std::string& identifier, Completion<void> done) = 0;
  virtual void stop(const std::string& identifier) = 0;
  // `reply` gets the answer, no data when there is no answer, or why the message was not sent.
  virtual void sendProviderMessage(const std::string& identifier, plist::Data message,
                                   Completion<std::optional<plist::Data>> reply) = 0;

  // Where status changes go; one listener, set before use.
  virtual void setStatusListener(StatusListener listener) = 0;
};

}  // namespace trelk::vpn

#endif
