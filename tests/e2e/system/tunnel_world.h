// The world around the application's tunnel in the system tests: the client namespace with the
// helper running its tunnel, danted on the far side and a web page beyond it; and the application's
// main loop, run by the test until what it waits for has happened.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bundle/info_plist.h"
#include "foundation/notification_center.h"
#include "logging/logger.h"
#include "logging/recording_log.h"
#include "notify/notify.h"
#include "peers.h"
#include "profiles/proxy_config.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"
#include "tunnel/system_tunnel_service.h"
#include "tunnel_fixture.h"
#include "vpn/helper_client.h"
#include "vpn/network_extension.h"

namespace trelk::e2e {

class TunnelWorld {
 public:
  // The page beyond the proxy, by address and by a name only the far side knows.
  static constexpr const char* kWebAddress = "10.82.0.1";
  static constexpr const char* kWebName = "www.far.test";
  static constexpr const char* kPage = "the far side's page\n";
  // Where the far side's names of the address-information services lead: the status service's
  // stand-in answers over HTTP; nothing answers HTTPS, so the services asked before it fail at once.
  static constexpr const char* kServiceAddress = "10.82.0.2";
  static const char* StatusServiceHost();
  // What the stand-in tells of every exit address besides the address itself.
  static constexpr const char* kExitCity = "Farburg";
  static constexpr const char* kExitCountry = "Farland";

  // Empty once everything is up; otherwise what is not.
  std::string Start();

  // danted's address with its login.
  profiles::ProxyConfig Proxy() const;

  // Fails the test unless curl in the client namespace gets the page through the proxy, by address
  // and by the name that only the far side knows.
  void ExpectThePageThroughTheProxy();

  // While held, the address service's stand-in keeps each answer back until it is released, a
  // minute at most.
  void HoldAnswers();
  void ReleaseAnswers();
  // Whether a request waits for its answer.
  bool AnswerWaits() const;

  // Before the servers, which wait for it.
  struct Hold {
    mutable std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    bool waiting = false;
  } hold;
  testpeers::TempDir folder;
  TunnelNamespaces network{"sy"};
  FarProxy proxy{network, folder.path()};
  std::optional<HttpServer> web;
  std::optional<HttpServer> addressService;
  std::optional<TunneldProcess> helper;
};

// The application's side as the application makes it: its identity, the VPN preferences over the
// helper's socket and the tunnel service over them, on a main loop that the test's thread runs.
// Members go in reverse order, so nothing that a task or the back end may still reach is gone
// before them.
struct ApplicationTunnel {
  static constexpr const char* kBundle = "net.example.trelk";
  static constexpr const char* kAppGroup = "group.net.example.trelk";

  explicit ApplicationTunnel(const std::filesystem::path& socket);

  // A logger of the category into the recorded lines.
  logging::TrelkLogger Logger(const char* category) const;
  // Every recorded line, for failure messages.
  std::string Lines() const;
  // The first saved configuration, loaded afresh from the helper; none when there is none.
  std::shared_ptr<vpn::NETunnelProviderManager> LoadSaved();

  foundation::NotificationCenter center;
  notify::NotifyCenter notify;
  std::shared_ptr<logging::RecordingLog> systemLog = std::make_shared<logging::RecordingLog>();
  bundle::InfoPlist info;
  runtime::EventLoopExecutor loop;
  std::unique_ptr<vpn::HelperVPNBackend> backend;
  std::optional<vpn::VPNPreferences> preferences;
  std::shared_ptr<tunnel::SystemTunnelService> service;
};

// Runs the loop on this thread until `condition` holds, looking at least every 20 ms, at most
// about a minute (a bound, not a measurement). Whether it held.
bool RunUntil(runtime::EventLoopExecutor& loop, const std::function<bool()>& condition);

namespace detail {
template <class T>
runtime::Task<void> into(runtime::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(task);
}
runtime::Task<void> flagged(runtime::Task<void> task, std::shared_ptr<bool> done);
}  // namespace detail

// Runs `task` on the loop to its end: its result, or none when it did not end in time.
template <class T>
std::optional<T> Await(runtime::EventLoopExecutor& loop, runtime::Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  runtime::spawn(loop, detail::into(std::move(task), out));
  RunUntil(loop, [&] { return out->has_value(); });
  return *out;
}
bool Await(runtime::EventLoopExecutor& loop, runtime::Task<void> task);

}  // namespace trelk::e2e
