// The application's end of the helper socket: one connection on the main executor, and the VPN
// back end over it. Nothing here waits: connecting, sending and the replies go through the
// executor's descriptor watches and timers.
#ifndef TRELK_VPN_HELPER_CLIENT_H
#define TRELK_VPN_HELPER_CLIENT_H

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "notify/notify.h"
#include "runtime/executor.h"
#include "vpn/backend.h"
#include "vpn/helper_protocol.h"

namespace trelk::vpn {

// The socket named by $TRELK_TUNNELD_SOCKET, else the default path.
std::string helperSocketPath();

// Executor thread only.
class HelperConnection {
 public:
  struct Options {
    std::string socketPath;
    std::string application;              // the bundle identifier
    std::optional<std::string> appGroup;  // names the tunnel-log notification
    // How long a call waits for its reply; the hello's, which ends the connection, included.
    std::chrono::milliseconds replyTimeout = helper::kReplyTimeout;
    // When set, a connection that has sent nothing for this long sends a ping, so that the helper
    // keeps it open for its events.
    std::optional<std::chrono::milliseconds> keepAlive = std::nullopt;
  };
  using Reply = std::expected<helper::Json, NSError>;
  using ReplyHandler = std::move_only_function<void(Reply)>;
  using EventHandler = std::function<void(const helper::Message&)>;
  using OpenHandler = std::move_only_function<void(std::expected<void, NSError>)>;

  // Connects and says hello. `opened` runs once, on the executor and never inside this call: when
  // the helper has answered with its identity, or with helperErrorUnreachable when nothing
  // listens, the helper's error when it refuses, helperErrorTimedOut when it does not answer in
  // time. Calls may be made at once; they go out after the hello. `events` runs for every event.
  HelperConnection(runtime::Executor& executor, Options options, EventHandler events = {},
                   OpenHandler opened = {});
  // Handlers of calls still waiting are released uncalled.
  ~HelperConnection();
  HelperConnection(const HelperConnection&) = delete;
  HelperConnection& operator=(const HelperConnection&) = delete;

  // `done` runs once, on the executor and never inside this call: with the reply's object, the
  // helper's error, helperErrorTimedOut after the reply time-out, or the connection's end.
  void call(std::string_view operation, helper::Json arguments, ReplyHandler done);

  // The extension identity the helper serves, from its hello; empty until then.
  const std::string& identity() const { return identity_; }
  // Once closed, every call fails with why the connection ended.
  bool closed() const { return closed_; }

 private:
  struct Pending {
    ReplyHandler done;
    runtime::Timer timeout;
  };

  void connect();
  void onHello(Reply reply);
  void flush();
  void onReadable();
  void dispatch(const std::string& line);
  // Hands `reply` to the call `id`, if it still waits.
  void answer(std::uint64_t id, Reply reply);
  // Closes the socket and fails every waiting call with `error`, each once.
  void end(NSError error);
  void armKeepAlive();

  runtime::Executor& executor_;
  Options options_;
  EventHandler events_;
  OpenHandler opened_;
  int fd_ = -1;
  runtime::FdWatch readable_;
  runtime::FdWatch writable_;
  helper::LineReader reader_;
  std::vector<char> buffer_;
  std::string output_;  // lines not yet sent, from outputSent_ on
  std::size_t outputSent_ = 0;
  runtime::TimePoint lastSent_;
  runtime::Timer keepAliveTimer_;
  std::string identity_;
  bool closed_ = false;
  std::optional<NSError> endError_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Pending> pending_;
  // Cleared on destruction: handlers may destroy the connection, and whoever called them looks
  // here before touching it again.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The VPN back end over the helper, on the main executor: every completion comes there. Connects
// on first use and again after the connection ends; keeps a connection open with pings while it
// lasts, for the status events.
class HelperVPNBackend final : public VPNBackend {
 public:
  // Notifications the helper sends are posted on `notify`.
  HelperVPNBackend(runtime::Executor& main, HelperConnection::Options options,
                   notify::NotifyCenter& notify = notify::NotifyCenter::shared());
  ~HelperVPNBackend() override;

  void loadAll(Completion<std::vector<ConfigurationRecord>> done) override;
  void save(ConfigurationRecord configuration, Completion<ConfigurationRecord> done) override;
  void load(std::string identifier, Completion<ConfigurationRecord> done) override;
  void remove(std::string identifier, Completion<void> done) override;
  void start(const std::string& identifier, Completion<void> done) override;
  void stop(const std::string& identifier) override;
  void sendProviderMessage(const std::string& identifier, plist::Data message,
                           Completion<std::optional<plist::Data>> reply) override;
  void setStatusListener(StatusListener listener) override { listener_ = std::move(listener); }

 private:
  HelperConnection& connection();
  void onEvent(const helper::Message& message);

  runtime::Executor& main_;
  HelperConnection::Options options_;
  notify::NotifyCenter& notify_;
  std::unique_ptr<HelperConnection> connection_;
  StatusListener listener_;
};

}  // namespace trelk::vpn

#endif
