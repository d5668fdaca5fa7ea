/*
 * Exercises the configuration objects, their connections and provider messages against a fake back
 * end, with every completion under the test's control. A call only queues its answer on the manual
 * executor. Tests therefore make the call, run the executor until idle, and only then read what
 * the handler stored. The same fixture back end is used to seed saved configurations, inject
 * failures and status changes, and inspect what reached it.
 */
#include "vpn/network_extension.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "runtime/manual_executor.h"
#include "vpn/fake_backend.h"

namespace trelk::vpn {
namespace {

class NetworkExtensionTest : public testing::Test {
 protected:
  // The identifier stays empty because seed returns the one the record is stored under, and the
  // status is passed to seed separately.
  ConfigurationRecord providerRecord(std::string name) {
    return ConfigurationRecord{
        .identifier = std::nullopt,
        .localizedDescription = std::move(name),
        .enabled = true,
        .protocol = helper::ProtocolRecord{.tunnelProvider = true,
                                           .providerBundleIdentifier = "net.example.app.tunnel",
                                           .serverAddress = "proxy.example:1080",
                                           .providerConfiguration = plist::Dictionary{}},
        .status = std::nullopt};
  }

  // The handler writes to a local by reference, so the executor must be drained before this
  // returns. A failed load records a test failure and gives an empty vector.
  std::vector<std::shared_ptr<NETunnelProviderManager>> loadAll() {
    std::optional<std::expected<std::vector<std::shared_ptr<NETunnelProviderManager>>, NSError>> result;
    NETunnelProviderManager::loadAllFromPreferences(preferences, [&](auto r) { result = std::move(r); });
    EXPECT_FALSE(result) << "completions come on the main executor, not inside the call";
    main.runUntilIdle();
    EXPECT_TRUE(result && *result);
    return result && *result ? **result : std::vector<std::shared_ptr<NETunnelProviderManager>>{};
  }

  // Declaration order matters: preferences is built from the three members above it, so it must be
  // constructed after them and is destroyed before them.
  runtime::ManualExecutor main;
  FakeVPNBackend backend;
  foundation::NotificationCenter center;
  VPNPreferences preferences{main, backend, center};
};

TEST_F(NetworkExtensionTest, LoadsSavedConfigurationsInOrderWithTheirProperties) {
  backend.seed(providerRecord("First"), NEVPNStatusConnected);
  auto other = providerRecord("Second");
  // Clearing this flag is what should make the loaded protocol something other than a
  // NETunnelProviderProtocol.
  other.protocol->tunnelProvider = false;
  backend.seed(other);

  auto managers = loadAll();
  ASSERT_EQ(managers.size(), 2u);
  EXPECT_EQ(managers[0]->localizedDescription(), "First");
  EXPECT_TRUE(managers[0]->isEnabled());
  EXPECT_EQ(managers[0]->connection()->status(), NEVPNStatusConnected);
  auto* provider = dynamic_cast<NETunnelProviderProtocol*>(managers[0]->protocolConfiguration().get());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->providerBundleIdentifier(), "net.example.app.tunnel");
  EXPECT_EQ(provider->serverAddress(), "proxy.example:1080");
  EXPECT_EQ(dynamic_cast<NETunnelProviderProtocol*>(managers[1]->protocolConfiguration().get()), nullptr);
}

TEST_F(NetworkExtensionTest, StatusChangesArePostedWithTheSharedConnectionAsObject) {
  const auto id = backend.seed(providerRecord("First"));
  auto first = loadAll();
  auto second = loadAll();
  // This compares pointers, not contents. Observers are registered for one connection object, so a
  // second load must not replace it.
  ASSERT_EQ(first[0]->connection(), second[0]->connection()) << "one connection object per configuration";

  std::vector<std::int64_t> seen;
  auto observer = center.addObserver(
      NEVPNStatusDidChangeNotification, first[0]->connection().get(), main,
      [&](const foundation::Notification&) { seen.push_back(first[0]->connection()->status()); });
  backend.setStatus(id, NEVPNStatusConnecting);
  backend.setStatus(id, NEVPNStatusConnecting);  // unchanged: no notification
  backend.setStatus(id, NEVPNStatusConnected);
  main.runUntilIdle();
  // Three calls make two changes, and both notifications are still queued when the last status is
  // set. The handler reads status() on delivery, so it sees 3 and 3, not 2 and 3.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{NEVPNStatusConnected, NEVPNStatusConnected}))
      << "each notification reads the status current when it is delivered";
  EXPECT_EQ(first[0]->connection()->status(), NEVPNStatusConnected);
  center.removeObserver(observer);
}

TEST_F(NetworkExtensionTest, AnUnsavedConfigurationHasStatusZeroAndCannotStart) {
  auto manager = NETunnelProviderManager::make(preferences);
  EXPECT_EQ(manager->connection()->status(), NEVPNStatusInvalid);
  // The outer optional tells whether the handler has run, the inner one whether it was given an
  // error.
  std::optional<std::optional<NSError>> started;
  manager->connection()->startVPNTunnel([&](std::optional<NSError> e) { started = std::move(e); });
  EXPECT_FALSE(started) << "answered on the main executor, not inside the call";
  main.runUntilIdle();
  ASSERT_TRUE(started && *started);
  EXPECT_EQ((*started)->domain, "NEVPNErrorDomain");
  EXPECT_EQ((*started)->code, NEVPNErrorConfigurationInvalid);
  // The refusal comes before the back end is asked to start anything.
  EXPECT_EQ(backend.startCalls(), 0);
}

TEST_F(NetworkExtensionTest, SavingANewConfigurationBindsItToItsStoredConnection) {
  auto manager = NETunnelProviderManager::make(preferences);
  auto protocol = std::make_shared<NETunnelProviderProtocol>();
  protocol->setProviderConfiguration(
      plist::Dictionary{{"configuration", plist::Value::data(std::string_view("{}"))}});
  manager->setProtocolConfiguration(protocol);
  manager->setLocalizedDescription("Work");
  manager->setEnabled(true);

  std::optional<std::optional<NSError>> saved;
  manager->saveToPreferences([&](std::optional<NSError> e) { saved = std::move(e); });
  main.runUntilIdle();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, std::nullopt);
  ASSERT_EQ(backend.configurations().size(), 1u);
  EXPECT_EQ(backend.configurations()[0].localizedDescription, "Work");
  // The connection is fetched from the manager again after the save, since an unsaved
  // configuration has one of its own and a saved one shares its connection.
  EXPECT_EQ(manager->connection()->status(), NEVPNStatusDisconnected);

  std::optional<std::optional<NSError>> started;
  manager->connection()->startVPNTunnel([&](std::optional<NSError> e) { started = std::move(e); });
  main.runUntilIdle();
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, std::nullopt);
  // Success from the start handler means only that the start is under way, so the status is 2
  // here, not 3.
  EXPECT_EQ(manager->connection()->status(), NEVPNStatusConnecting);
}

TEST_F(NetworkExtensionTest, AFailedSaveReportsTheErrorAndStaysUnsaved) {
  auto manager = NETunnelProviderManager::make(preferences);
  const NSError refused{"NEVPNErrorDomain", 5, "permission denied"};
  // Must be armed before the save, since it applies to the next operation of that kind.
  backend.failNext(FakeVPNBackend::Operation::save, refused);
  std::optional<std::optional<NSError>> saved;
  manager->saveToPreferences([&](std::optional<NSError> e) { saved = std::move(e); });
  main.runUntilIdle();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, refused);
  EXPECT_TRUE(backend.configurations().empty());
  EXPECT_EQ(manager->connection()->status(), NEVPNStatusInvalid);
}

TEST_F(NetworkExtensionTest, ALateProviderReplyArrivesOnTheMainExecutor) {
  backend.seed(providerRecord("First"), NEVPNStatusConnected);
  auto managers = loadAll();
  // connection() returns the base type, and sendProviderMessage exists only on the session.
  auto* session = dynamic_cast<NETunnelProviderSession*>(managers[0]->connection().get());
  ASSERT_NE(session, nullptr);

  // Three layers: whether the handler ran, whether the message could be sent, and whether the
  // reply carries data.
  std::optional<std::expected<std::optional<plist::Data>, NSError>> reply;
  session->sendProviderMessage(plist::Data{'h', 'i'}, [&](auto r) { reply = std::move(r); });
  // This run delivers the message to the back end, which holds it unanswered until answer is
  // called with its index.
  main.runUntilIdle();
  EXPECT_FALSE(reply) << "no answer yet";
  ASSERT_EQ(backend.messages().size(), 1u);
  EXPECT_EQ(backend.messages()[0].message, (plist::Data{'h', 'i'}));
  backend.answer(0, plist::Data{'o', 'k'});
  // Answering only queues the reply; the handler needs another run of the executor.
  EXPECT_FALSE(reply);
  main.runUntilIdle();
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, (plist::Data{'o', 'k'}));
}

}  // namespace
}  // namespace trelk::vpn
