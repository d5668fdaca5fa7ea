// The helper on its Unix socket: one Asio thread serves every connection and the helper's state;
// the tunnel's blocking work runs on a thread of its own whose reports are posted back.
#pragma once

#include <sys/types.h>

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "trelk-tunneld/helper.h"
#include "trelk-tunneld/packet_tunnel.h"

namespace trelk::tunneld {

// Runs the packet tunnel's start and stop one after the other on its own thread.
class TunnelThread final : public TunnelControl, private TunnelReports {
 public:
  TunnelThread(asio::io_context& io, PacketTunnelSettings settings);
  // Takes a running tunnel down before the thread ends.
  ~TunnelThread() override;

  void Start(const values::Uuid& session, plist::Dictionary providerConfiguration) override;
  void Stop(StopReason reason) override;
  // Where the reports go, on the io_context's thread; set before the first start.
  void Attach(Helper& helper) { helper_ = &helper; }

 private:
  void TunnelStatusChanged(const values::Uuid& session, tunnel::TunnelStatus status) override;
  void TunnelRecorded(const values::Uuid& session, tunnel::TunnelLogEvent event) override;
  void Post(std::function<void(PacketTunnel&)> job);
  void Run();

  asio::io_context& io_;
  Helper* helper_ = nullptr;
  PacketTunnel tunnel_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(PacketTunnel&)>> jobs_;
  bool ending_ = false;
  std::thread thread_;
};

// A peer that reads nothing is cut off once this much waits for it.
inline constexpr std::size_t kMaxPendingBytes = 4 * vpn::helper::kMaxMessageBytes;

struct ServerSettings {
  std::filesystem::path socketPath;
  gid_t socketGroup = 0;  // the socket file is root's and this group's, 0660
  // A peer gets this long to say "hello"; a greeted one is closed after this long without a request.
  std::chrono::steady_clock::duration helloTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idleTimeout = vpn::helper::kIdleTimeout;
};

// Listens on the socket and serves each connection until the io_context stops, within the limits of
// connections per user and of all users but root.
std::expected<void, std::string> Serve(asio::io_context& io, Helper& helper, const ServerSettings& settings);

}  // namespace trelk::tunneld
