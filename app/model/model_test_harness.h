// For the model's tests: one model over the VPN fakes, the real tunnel service, a given storage and a
// checker whose checks end when the test says so, on a manual executor.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checker/core_checker.h"
#include "logging/recording_log.h"
#include "model/trelk_model.h"
#include "runtime/future.h"
#include "runtime/manual_executor.h"
#include "tunnel/system_tunnel_service.h"
#include "vpn/fake_backend.h"

namespace trelk::model::testing {

inline const values::Uuid homeID = *values::Uuid::parse("11111111-1111-4111-8111-111111111111");
inline const values::Uuid workID = *values::Uuid::parse("22222222-2222-4222-8222-222222222222");
inline const values::Uuid bareID = *values::Uuid::parse("33333333-3333-4333-8333-333333333333");
inline constexpr std::string_view kPassword = "s3cret-pw";
inline constexpr std::string_view kAppGroup = "group.net.example.trelk";

inline profiles::ProxyConfig proxy(std::string host) {
  return profiles::ProxyConfig{profiles::ProxyKind::socks5, std::move(host), 1080, "alice",
                               std::string(kPassword)};
}

inline profiles::Profile profile(values::Uuid id, std::string name,
                                 std::optional<profiles::ProxyConfig> config, double created) {
  profiles::Profile p;
  p.id = id;
  p.name = std::move(name);
  p.proxy = std::move(config);
  p.createdAt = values::Date(created);
  return p;
}

inline tunnel::TunnelConfiguration configurationOf(const profiles::Profile& p) {
  return {p.id, p.proxy->normalized()};
}

inline runtime::Task<void> flagWhenDone(runtime::Task<void> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

inline vpn::ConfigurationRecord savedRecord(const tunnel::TunnelConfiguration& tunnel) {
  return vpn::ConfigurationRecord{
      .identifier = std::nullopt,
      .localizedDescription = "Home",
      .enabled = true,
      .protocol = vpn::helper::ProtocolRecord{.tunnelProvider = true,
                                              .providerBundleIdentifier = "net.example.trelk.tunnel",
                                              .serverAddress = tunnel.serverAddress(),
                                              .providerConfiguration = *tunnel.providerConfiguration()},
      .status = std::nullopt};
}

// Records every proxy it is asked to check; each check waits until the test finishes it.
class ScriptedChecker final : public checker::ProxyChecker {
 public:
  explicit ScriptedChecker(runtime::Executor& main) : main_(main) {}

  runtime::Task<checker::CheckOutcome> check(profiles::ProxyConfig proxy) override {
    checked.push_back(std::move(proxy));
    auto [promise, future] = runtime::makePromise<checker::CheckOutcome>(main_);
    pending_.push_back(std::move(promise));
    auto outcome = co_await std::move(future);
    if (!outcome) co_return std::unexpected(profiles::IPCheckError::cancelled);
    co_return *std::move(outcome);
  }

  // Ends the index-th check with `outcome`; it goes on when the executor next runs.
  void finish(std::size_t index, checker::CheckOutcome outcome) {
    pending_.at(index).resolve(std::move(outcome));
  }

  std::vector<profiles::ProxyConfig> checked;

 private:
  runtime::Executor& main_;
  std::vector<runtime::Promise<checker::CheckOutcome>> pending_;
};

// A wall clock one millisecond later at every reading, as real time moves between two readings;
// it starts long after the creation times of the test profiles.
class SteppingClock final : public runtime::Clock {
 public:
  runtime::WallTime now() const override {
    return std::chrono::sys_days(std::chrono::year(2026) / 1 / 1) + std::chrono::milliseconds(++reads_);
  }

 private:
  mutable std::int64_t reads_ = 0;
};

class ModelHarness {
 public:
  // `wallClock` stamps states and checks; the executor's own clock when none is given.
  explicit ModelHarness(std::shared_ptr<profiles::LibraryStorage> storage,
                        const runtime::Clock* wallClock = nullptr)
      : libraryStorage(std::move(storage)) {
    info = *bundle::InfoPlist::parse(
        std::string(R"({"CFBundleIdentifier": "net.example.trelk", "AppGroupID": ")") +
        std::string(kAppGroup) + "\"}");
    // The tunnel's log answers every request with `logReply`.
    backend.setProviderAnswerer([this](const plist::Data&) {
      const std::string reply = logReply.toJson().dump();
      return std::optional<plist::Data>(plist::Data(reply.begin(), reply.end()));
    });
    checker = std::make_shared<ScriptedChecker>(main);
    service = tunnel::SystemTunnelService::make(
        {main, preferences, center, notify, info},
        logging::TrelkLogger(
            logging::makeLogHandler("manager", logging::Level::debug, "net.example.trelk", systemLog)));
    model = TrelkModel::make({main, wallClock != nullptr ? *wallClock : main.clock(), libraryStorage, service,
                              checker, tunnel::TunnelTimeouts{}},
                             logging::TrelkLogger(logging::makeLogHandler("model", logging::Level::debug,
                                                                          "net.example.trelk", systemLog)));
  }

  ModelHarness(const ModelHarness&) = delete;
  ModelHarness& operator=(const ModelHarness&) = delete;
  ~ModelHarness() {
    for (const auto& line : systemLog->lines()) {
      EXPECT_EQ(line.line.find(kPassword), std::string::npos) << line;
    }
  }

  // Awaits `task` on the main executor; true once it has ended.
  bool run(runtime::Task<void> task) {
    auto done = std::make_shared<bool>(false);
    runtime::spawn(main, flagWhenDone(std::move(task), done));
    main.runUntilIdle();
    return *done;
  }

  void prepare() { ASSERT_TRUE(run(model->prepare())); }

  // A VPN configuration that an earlier run saved, in the given status.
  std::string seed(const tunnel::TunnelConfiguration& c, std::int64_t status) {
    return backend.seed(savedRecord(c), status);
  }

  std::string configurationID() const { return *backend.configurations().front().identifier; }

  void setStatus(std::int64_t status) {
    backend.setStatus(configurationID(), status);
    main.runUntilIdle();
  }

  // The tunnel appended records: it answers with `reply` and tells the application.
  void tunnelLogged(tunnel::TunnelLogRead reply) {
    logReply = std::move(reply);
    notify.post(*tunnel::tunnelLogNotificationName(kAppGroup));
    main.runUntilIdle();
  }

  bool logged(logging::LogType type, std::string_view text) const {
    for (const auto& line : systemLog->lines()) {
      if (line.category == "model" && line.type == type && line.line == text) return true;
    }
    return false;
  }

  int countLines(std::string_view prefix) const {
    int n = 0;
    for (const auto& line : systemLog->lines()) {
      if (line.category == "model" && line.line.starts_with(prefix)) ++n;
    }
    return n;
  }

  // Whatever suspended tasks hold must outlive the executor that destroys them.
  vpn::FakeVPNBackend backend;
  foundation::NotificationCenter center;
  notify::NotifyCenter notify;
  std::shared_ptr<logging::RecordingLog> systemLog = std::make_shared<logging::RecordingLog>();
  bundle::InfoPlist info;
  tunnel::TunnelLogRead logReply;
  std::shared_ptr<profiles::LibraryStorage> libraryStorage;
  std::shared_ptr<ScriptedChecker> checker;
  runtime::ManualExecutor main;
  vpn::VPNPreferences preferences{main, backend, center};
  std::shared_ptr<tunnel::SystemTunnelService> service;
  std::shared_ptr<TrelkModel> model;
};

}  // namespace trelk::model::testing
