/*
 * Builds the network world for the system tests and drives the application's loop inside it. Start
 * brings up namespaces, proxy, servers and helper in that order and ends at the first failure with
 * its text. The address service's handler and the test share the hold state under one mutex, which
 * lets a test keep an answer back. On the application's side each wait goes through RunUntil, on
 * which Await and LoadSaved rest, so work queued on the loop advances while one of them is
 * running.
 */
#include "tunnel_world.h"

#include <gtest/gtest.h>

namespace trelk::e2e {

const char* TunnelWorld::StatusServiceHost() { return TRELK_IPCHECK_STATUS_HOST; }

std::string TunnelWorld::Start() {
  if (auto made = network.Make(); !made.empty()) return made;
  // Both addresses must exist before the servers below are started on them.
  if (!network.AddFarAddress(kWebAddress) || !network.AddFarAddress(kServiceAddress))
    return "could not add the far side's server addresses";
  // The four service names lead to one address, so a single server stands in for them all.
  network.SetFarHosts({{kWebName, kWebAddress},
                       {TRELK_IPCHECK_LOCATION_HOST, kServiceAddress},
                       {TRELK_IPCHECK_PLAIN_HOST, kServiceAddress},
                       {TRELK_IPCHECK_BARE_HOST, kServiceAddress},
                       {TRELK_IPCHECK_STATUS_HOST, kServiceAddress}});
  if (auto started = proxy.Start(); !started.empty()) return started;
  web.emplace(network.far(), kWebAddress, 80, [](const HttpRequest&) { return std::string(kPage); });
  if (!web->error().empty()) return web->error();
  // The exit address is where the request came from, as the real service tells it.
  addressService.emplace(network.far(), kServiceAddress, 80, [this](const HttpRequest& request) {
    {
      std::unique_lock lock(hold.mutex);
      // Copies held, so a request that passes straight through is never reported as waiting.
      hold.waiting = hold.held;
      // Returns at once when nothing is held. Otherwise the mutex is free during the wait, so the
      // test can look and release; after a minute the answer goes out even if still held.
      hold.released.wait_for(lock, std::chrono::minutes(1), [&] { return !hold.held; });
      hold.waiting = false;
    }
    return Json{
        {"status", "success"}, {"query", request.peer}, {"city", kExitCity}, {"country", kExitCountry}}
        .dump();
  });
  if (!addressService->error().empty()) return addressService->error();
  helper.emplace(folder.path(), network.client());
  if (!helper->Serving()) return "the helper did not start:\n" + helper->Log();
  return {};
}

void TunnelWorld::HoldAnswers() {
  std::lock_guard lock(hold.mutex);
  hold.held = true;
}

void TunnelWorld::ReleaseAnswers() {
  {
    // Changed under the mutex, so the handler can't miss the change between testing held and going
    // to sleep. The block ends before the notification, so the woken handler needn't wait for this
    // lock.
    std::lock_guard lock(hold.mutex);
    hold.held = false;
  }
  hold.released.notify_all();
}

bool TunnelWorld::AnswerWaits() const {
  std::lock_guard lock(hold.mutex);
  return hold.waiting;
}

profiles::ProxyConfig TunnelWorld::Proxy() const {
  return profiles::ProxyConfig{profiles::ProxyKind::socks5, TunnelNamespaces::kProxyAddress, FarProxy::kPort,
                               proxy.username(), proxy.password()};
}

ApplicationTunnel::ApplicationTunnel(const std::filesystem::path& socket) {
  // The JSON is joined from plain text, so both constants must stay free of characters that need
  // escaping. The same two values identify the application to the helper below.
  info = *bundle::InfoPlist::parse(std::string(R"({"CFBundleIdentifier": ")") + kBundle +
                                   R"(", "AppGroupID": ")" + kAppGroup + "\"}");
  backend = std::make_unique<vpn::HelperVPNBackend>(
      loop,
      vpn::HelperConnection::Options{
          .socketPath = socket.string(), .application = kBundle, .appGroup = kAppGroup},
      notify);
  // Takes the back end just made, and the service then takes these preferences; the order of the
  // three steps can't change.
  preferences.emplace(loop, *backend, center);
  service = tunnel::SystemTunnelService::make({loop, *preferences, center, notify, info}, Logger("manager"));
}

// Loggers of every category write to the one systemLog, which is what Lines() reads.
logging::TrelkLogger ApplicationTunnel::Logger(const char* category) const {
  return logging::TrelkLogger(logging::makeLogHandler(category, logging::Level::debug, kBundle, systemLog));
}

std::string ApplicationTunnel::Lines() const {
  std::string text;
  for (const auto& line : systemLog->lines()) text += line.category + ": " + line.line + "\n";
  return text;
}

std::shared_ptr<vpn::NETunnelProviderManager> ApplicationTunnel::LoadSaved() {
  // Shared with the handler, which may come after a wait that gave up.
  using Saved = std::shared_ptr<vpn::NETunnelProviderManager>;
  // An empty optional means no answer yet, a null pointer an answer without a usable
  // configuration. A timeout, a load error and an empty list all return null in the end.
  auto saved = std::make_shared<std::optional<Saved>>();
  vpn::NETunnelProviderManager::loadAllFromPreferences(*preferences, [saved](auto loaded) {
    *saved = loaded && !loaded->empty() ? loaded->front() : nullptr;
  });
  RunUntil(loop, [&] { return saved->has_value(); });
  return saved->value_or(nullptr);
}

void TunnelWorld::ExpectThePageThroughTheProxy() {
  // The server keeps its earlier requests, so this call's own begin at this index and the check
  // can be repeated.
  const std::size_t before = web->Requests().size();
  // By name, the engine answers the lookup with a fake address and hands the name to the proxy.
  const std::vector<std::string> hosts = {kWebAddress, kWebName};
  for (const auto& host : hosts) {
    std::string body;
    EXPECT_EQ(Curl(network.client(), "http://" + host + "/", &body), 0) << host << "\n" << helper->Log();
    EXPECT_EQ(body, kPage) << host;
  }
  const auto served = web->Requests();
  // Must stop here on a mismatch, since the loop below indexes by these counts.
  ASSERT_EQ(served.size(), before + hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(served[before + i].host, hosts[i]);
    EXPECT_EQ(served[before + i].peer, FarProxy::kExternalAddress) << "the page is reached through the proxy";
  }
}

bool RunUntil(runtime::EventLoopExecutor& loop, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool held = false;
  runtime::Timer next;
  std::function<void()> look = [&] {
    // The condition is looked at before the deadline, so one that comes true late still counts at
    // the last look. It must not run the loop itself.
    held = condition();
    if (held || std::chrono::steady_clock::now() > deadline) {
      loop.stop();
      return;
    }
    // Keeps the timer so that it can be cancelled: the callback refers to locals of this function
    // and must not fire after the return.
    next = loop.postAfter(std::chrono::milliseconds(20), [&] { look(); });
  };
  loop.post([&] { look(); });
  loop.run();
  next.cancel();
  return held;
}

namespace detail {
// The flag is shared because the task may end after Await has given up on it.
runtime::Task<void> flagged(runtime::Task<void> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}
}  // namespace detail

// A void task has no result to hand back, so false here means only that it did not end in time.
bool Await(runtime::EventLoopExecutor& loop, runtime::Task<void> task) {
  auto done = std::make_shared<bool>(false);
  runtime::spawn(loop, detail::flagged(std::move(task), done));
  return RunUntil(loop, [&] { return *done; });
}

}  // namespace trelk::e2e
