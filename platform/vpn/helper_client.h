// The application's end of the helper socket: one connection with its reader thread, and the VPN
// back end over it.
#ifndef TRELK_VPN_HELPER_CLIENT_H
#define TRELK_VPN_HELPER_CLIENT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/error.h"
#include "notify/notify.h"
#include "vpn/backend.h"
#include "vpn/helper_protocol.h"

namespace trelk::vpn {

// The socket named by $TRELK_TUNNELD_SOCKET, else the default path.
std::string helperSocketPath();

class HelperConnection {
 public:
  struct Options {
    std::string socketPath;
    std::string application;              // the bundle identifier
    std::optional<std::string> appGroup;  // names the tunnel-log notification
    std::chrono::milliseconds replyTimeout = helper::kReplyTimeout;
  };
  using Reply = std::expected<helper::Json, NSError>;
  using ReplyHandler = std::move_only_function<void(Reply)>;
  // Events and the end of the connection, on the reader thread.
  using EventHandler = std::function<void(const helper::Message&)>;

  // Connects and says hello; waits for the answer at most `replyTimeout`. Fails with
  // helperErrorUnreachable when nothing listens, with the helper's error when it refuses.
  static std::expected<std::unique_ptr<HelperConnection>, NSError> open(Options options, EventHandler events);

  ~HelperConnection();
  HelperConnection(const HelperConnection&) = delete;
  HelperConnection& operator=(const HelperConnection&) = delete;

  // Any thread. `done` runs once, on the reader thread: with the reply's object, the helper's
  // error, a time-out, or the connection's end.
  void call(std::string_view operation, helper::Json arguments, ReplyHandler done);
  // Any thread; waits for the reply at most the reply time-out.
  Reply callAndWait(std::string_view operation, helper::Json arguments);

  // The extension identity the helper serves, from its hello.
  const std::string& identity() const { return identity_; }
  bool closed() const;

 private:
  HelperConnection(int fd, Options options, EventHandler events);
  void readLoop();
  void failAll(const NSError& error);
  void dispatch(const std::string& line);

  int fd_;
  int wakeFd_;
  Options options_;
  EventHandler events_;
  std::string identity_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::optional<NSError> endError_;  // why the connection ended, for calls made afterwards
  std::uint64_t nextId_ = 1;
  struct Pending {
    ReplyHandler done;
    std::chrono::steady_clock::time_point deadline;
  };
  std::map<std::uint64_t, Pending> pending_;
  std::mutex writeMutex_;
  std::thread reader_;
};

// The VPN back end over the helper. Connects on first use and again after the connection ends.
class HelperVPNBackend final : public VPNBackend {
 public:
  // Notifications the helper sends are posted on `notify`.
  HelperVPNBackend(HelperConnection::Options options,
                   notify::NotifyCenter& notify = notify::NotifyCenter::shared());
  ~HelperVPNBackend() override;

  void loadAll(Completion<std::vector<ConfigurationRecord>> done) override;
  void save(ConfigurationRecord configuration, Completion<ConfigurationRecord> done) override;
  void load(std::string identifier, Completion<ConfigurationRecord> done) override;
  void remove(std::string identifier, Completion<void> done) override;
  std::expected<void, NSError> start(const std::string& identifier) override;
  void stop(const std::string& identifier) override;
  std::expected<void, NSError> sendProviderMessage(const std::string& identifier, plist::Data message,
                                                   ReplyHandler reply) override;
  void setStatusListener(StatusListener listener) override;

 private:
  std::expected<HelperConnection*, NSError> connection();
  void onEvent(const helper::Message& message);

  HelperConnection::Options options_;
  notify::NotifyCenter& notify_;
  std::mutex mutex_;  // guards connection_
  std::unique_ptr<HelperConnection> connection_;
  // Apart from mutex_: the reader thread reports events while a closing connection is joined under it.
  std::mutex listenerMutex_;
  std::shared_ptr<StatusListener> listener_;
};

}  // namespace trelk::vpn

#endif
