// What the model needs of the system's VPN machinery. Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "foundation/error.h"
#include "runtime/stream.h"
#include "runtime/task.h"
#include "tunnel/tunnel_configuration.h"
#include "tunnel/tunnel_log.h"
#include "tunnel/tunnel_status.h"

namespace trelk::tunnel {

using foundation::NSError;

// The empty signal that new tunnel-log records are in the mirror.
struct LogUpdate {
  friend bool operator==(const LogUpdate&, const LogUpdate&) = default;
};

class TunnelService {
 public:
  virtual ~TunnelService() = default;

  // One reader each; the reader may move the stream into its own task. Both end when the service
  // is destroyed.
  virtual runtime::Stream<TunnelStatus>& statuses() = 0;
  virtual runtime::Stream<LogUpdate>& logUpdates() = 0;
  virtual TunnelLogRead readLog(std::optional<std::uint64_t> after) const = 0;
  virtual TunnelStatus currentStatus() const = 0;
  virtual std::optional<TunnelConfiguration> storedConfiguration() const = 0;
  virtual runtime::Task<std::expected<void, NSError>> load() = 0;
  virtual runtime::Task<std::expected<void, NSError>> saveConfiguration(TunnelConfiguration configuration,
                                                                        std::string name) = 0;
  // Ends once the system has accepted or refused the start; progress comes as statuses.
  virtual runtime::Task<std::expected<void, NSError>> start() = 0;
  virtual void stop() = 0;
  // Never fails: failures are logged.
  virtual runtime::Task<void> clearConfiguration() = 0;
  virtual runtime::Task<std::expected<void, NSError>> removeConfiguration() = 0;
};

}  // namespace trelk::tunnel
