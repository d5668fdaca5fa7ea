/*
 * Runs the service against a fake VPN backend and an executor stepped by hand, so a test decides
 * when a platform answer arrives. The fixture starts a collector on the status stream, and helpers
 * spawn a task, drain the executor and return the result if the task ended. A fake answer can come
 * at once, be held back or be made to fail, which lets the tests look at the service in the middle
 * of an operation. Checks read the backend's records, the streams, the mirror and the recorded log
 * lines.
 */
#include "tunnel/system_tunnel_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/recording_log.h"
#include "runtime/manual_executor.h"
#include "vpn/fake_backend.h"

namespace trelk::tunnel {
namespace {

using logging::LogType;
using vpn::FakeVPNBackend;

// Has to equal the name the service derives from the AppGroupID given in SetUp, otherwise a post
// reaches nobody.
constexpr std::string_view kLogNotification = "group.net.example.trelk.tunnel-log";

// Takes the stream by value so that the coroutine frame owns it; the loop ends when the source is
// finished.
template <class T>
runtime::Task<void> collect(runtime::Stream<T> stream, std::shared_ptr<std::vector<T>> into) {
  while (true) {
    auto value = co_await stream.next();
    if (!value) co_return;
    into->push_back(*value);
  }
}

// Results live in shared boxes: a task still suspended when its test ends writes nowhere.
template <class T>
using Box = std::shared_ptr<std::optional<T>>;

// Fills the box when the task ends, so an empty box means the task is still suspended.
template <class T>
runtime::Task<void> into(runtime::Task<T> task, Box<T> out) {
  *out = co_await std::move(task);
}

// Only schedules the task. The caller has to drain the executor before the box can hold anything.
template <class T>
Box<T> spawnInto(runtime::Executor& main, runtime::Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  runtime::spawn(main, into(std::move(task), out));
  return out;
}

// The counterpart of into for tasks without a value, which have nothing to put in a box.
runtime::Task<void> intoFlag(runtime::Task<void> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

// The identifier is fixed, so two calls with the same host and port compare equal.
TunnelConfiguration configuration(std::string host, std::int64_t port) {
  return TunnelConfiguration{
      *values::Uuid::parse("5E7D0000-0000-4000-8000-00000000A1A1"),
      profiles::ProxyConfig{profiles::ProxyKind::socks5, std::move(host), port, "user", "secret"}};
}

// Describes a configuration as the system would have stored it. Identifier and status stay empty
// here; seed returns the identifier and takes the status as a separate argument.
vpn::ConfigurationRecord savedRecord(const TunnelConfiguration& tunnel, std::string name) {
  return vpn::ConfigurationRecord{
      .identifier = std::nullopt,
      .localizedDescription = std::move(name),
      .enabled = true,
      .protocol = vpn::helper::ProtocolRecord{.tunnelProvider = true,
                                              .providerBundleIdentifier = "net.example.trelk.tunnel",
                                              .serverAddress = tunnel.serverAddress(),
                                              .providerConfiguration = *tunnel.providerConfiguration()},
      .status = std::nullopt};
}

// Everything that varies derives from seq, so entry(42) equals a record 42 that went through JSON
// and back.
TunnelLogEntry entry(std::uint64_t seq) {
  return TunnelLogEntry{.version = tunnelLogVersion,
                        .seq = seq,
                        .session = *values::Uuid::parse("11111111-2222-4333-8444-555555555555"),
                        .recordedAt = values::Date(seq),
                        .event = {TunnelLogEvent::Stopped{0}}};
}

plist::Data bytes(std::string_view text) { return plist::Data(text.begin(), text.end()); }

// Builds the reply from the same type the service parses, so the test does not spell out the wire
// format. An empty list is a valid reply with no new records.
plist::Data replyWith(std::vector<std::uint64_t> seqs) {
  TunnelLogRead read;
  for (auto seq : seqs) read.entries.push_back(entry(seq));
  return bytes(read.toJson().dump());
}

class SystemTunnelServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    makeService(R"({"CFBundleIdentifier": "net.example.trelk", "AppGroupID": "group.net.example.trelk"})");
  }

  void makeService(std::string_view infoJson) {
    // The service refers to info, so the old one is released before info is overwritten.
    service.reset();
    info = *bundle::InfoPlist::parse(infoJson);
    service =
        SystemTunnelService::make({main, preferences, center, notify, info},
                                  logging::TrelkLogger(logging::makeLogHandler(
                                      "manager", logging::Level::debug, "net.example.trelk", systemLog)));
    // A new vector for each service, so values from an earlier one do not mix in.
    statuses = std::make_shared<std::vector<TunnelStatus>>();
    runtime::spawn(main, collect(std::move(service->statuses()), statuses));
  }

  template <class T>
  std::optional<T> run(runtime::Task<T> task) {
    auto out = spawnInto(main, std::move(task));
    main.runUntilIdle();
    return *out;
  }

  // True when the task ran to its end, false when it is still suspended.
  bool runVoid(runtime::Task<void> task) {
    auto done = std::make_shared<bool>(false);
    runtime::spawn(main, intoFlag(std::move(task), done));
    main.runUntilIdle();
    return *done;
  }

  // The service's start, run to its end.
  std::expected<void, vpn::NSError> start() {
    auto started = run(service->start());
    // Turns a start that hangs into an error of its own, so that the callers can check one
    // expected.
    if (!started) return std::unexpected(vpn::NSError{"test", 0, "the start did not end"});
    return *started;
  }

  // A failed ASSERT leaves this helper but not the calling test. When the backend has a connected
  // tunnel, set an answerer first, or load waits for the log reply.
  void load() {
    auto loaded = run(service->load());
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(*loaded) << loaded->error();
  }

  // Moves the stream out of the service, so it can be used once per service. Draining here puts
  // the collector in place before the test goes on.
  std::shared_ptr<std::vector<LogUpdate>> collectLogUpdates() {
    auto updates = std::make_shared<std::vector<LogUpdate>>();
    runtime::spawn(main, collect(std::move(service->logUpdates()), updates));
    main.runUntilIdle();
    return updates;
  }

  // Matches type, text and category exactly. The service's notice lines are recorded as
  // LogType::standard.
  bool logged(LogType type, std::string_view line) const {
    for (const auto& l : systemLog->lines()) {
      if (l.type == type && l.line == line && l.category == "manager") return true;
    }
    return false;
  }

  // Requests the tunnel was sent, as text.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& m : backend.messages()) out.emplace_back(m.message.begin(), m.message.end());
    return out;
  }

  // Tasks still suspended at the end die with the executor, and may hold the service until then:
  // what the service uses is declared before the executor, so it outlives them.
  FakeVPNBackend backend;
  // The service keeps references to these objects, which is why they are members and not locals of
  // makeService.
  foundation::NotificationCenter center;
  notify::NotifyCenter notify;
  std::shared_ptr<logging::RecordingLog> systemLog = std::make_shared<logging::RecordingLog>();
  bundle::InfoPlist info;
  runtime::ManualExecutor main;
  // Built from main, backend and center, so it has to be declared after all three.
  vpn::VPNPreferences preferences{main, backend, center};
  std::shared_ptr<SystemTunnelService> service;
  std::shared_ptr<std::vector<TunnelStatus>> statuses;
};

TEST_F(SystemTunnelServiceTest, LoadWithoutSavedConfigurationHoldsAFreshOneThatIsUnavailable) {
  load();
  EXPECT_EQ(service->currentStatus(), TunnelStatus::unavailable);
  EXPECT_EQ(service->storedConfiguration(), std::nullopt);
  EXPECT_EQ(*statuses, std::vector<TunnelStatus>{TunnelStatus::unavailable});
  EXPECT_TRUE(logged(LogType::debug, "status -> unavailable"));
  // The status of a manager that was not saved is 0, the invalid state, so load skips the log
  // fetch and ends without an answerer.
  EXPECT_TRUE(logged(LogType::standard, "profile loaded, status 0"));
  // The log notification is registered even though no configuration was saved.
  EXPECT_GE(service->logToken(), 0);
}

TEST_F(SystemTunnelServiceTest, LoadKeepsTheFirstOfTwoSavedConfigurations) {
  const auto first = configuration("first.example", 1080);
  const auto firstID = backend.seed(savedRecord(first, "First"), vpn::NEVPNStatusConnected);
  backend.seed(savedRecord(configuration("second.example", 1081), "Second"), vpn::NEVPNStatusDisconnected);
  // The tunnel is connected, so load sends a log request; an immediate empty reply lets it finish.
  backend.setProviderAnswerer([](const plist::Data&) { return replyWith({}); });
  load();
  EXPECT_EQ(service->storedConfiguration(), first);
  EXPECT_EQ(service->currentStatus(), TunnelStatus::on);
  EXPECT_EQ(*statuses, std::vector<TunnelStatus>{TunnelStatus::on});
  EXPECT_TRUE(logged(LogType::standard, "profile loaded, status 3"));

  ASSERT_TRUE(start());
  main.runUntilIdle();
  ASSERT_EQ(backend.startCalls(), 1);
  // Both loaded configurations could be started, so the changed status of the first shows which
  // one the service holds.
  EXPECT_EQ(backend.status(firstID), vpn::NEVPNStatusConnecting) << "start goes to the first one";
}

TEST_F(SystemTunnelServiceTest, AFailedLoadChangesNothingAndRaisesThePlatformError) {
  const vpn::NSError failure{"NEVPNErrorDomain", 5, "preferences unreadable"};
  backend.failNext(FakeVPNBackend::Operation::loadAll, failure);
  auto loaded = run(service->load());
  ASSERT_TRUE(loaded);
  ASSERT_FALSE(*loaded);
  EXPECT_EQ(loaded->error(), failure);
  // The error is returned before the first publish and before the registration, hence no status
  // and a token of -1.
  EXPECT_TRUE(statuses->empty());
  EXPECT_EQ(service->logToken(), -1);
  EXPECT_FALSE(start()) << "nothing is held";
}

TEST_F(SystemTunnelServiceTest, StartBeforeLoadRaisesTheConfigurationInvalidError) {
  auto started = start();
  ASSERT_FALSE(started);
  // The service makes this error itself, in the platform's domain; no start call reaches the
  // backend.
  EXPECT_EQ(started.error().domain, "NEVPNErrorDomain");
  EXPECT_EQ(started.error().code, 1);
  EXPECT_EQ(backend.startCalls(), 0);
  service->stop();  // nothing held: nothing happens
  EXPECT_EQ(backend.stopCalls(), 0);
}

TEST_F(SystemTunnelServiceTest, AStartTheConnectionRefusesRaisesItsError) {
  backend.seed(savedRecord(configuration("p.example", 1080), "P"));
  load();
  const vpn::NSError refused{"NEVPNErrorDomain", 2, "The VPN configuration is disabled."};
  // Fails the next start alone, and the service has to hand on that very error unchanged.
  backend.failNext(FakeVPNBackend::Operation::start, refused);
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), refused);
}

TEST_F(SystemTunnelServiceTest, StatusChangesAreStreamedInOrder) {
  const auto id = backend.seed(savedRecord(configuration("p.example", 1080), "P"));
  load();
  for (auto status : {vpn::NEVPNStatusConnecting, vpn::NEVPNStatusConnected, vpn::NEVPNStatusDisconnecting,
                      vpn::NEVPNStatusDisconnected, std::int64_t{9}}) {
    backend.setStatus(id, status);
    // The observer reads the status when it runs, so each change is delivered before the next one
    // is set.
    main.runUntilIdle();
  }
  // Six values from five changes: the first off is what load publishes. The unknown number 9 maps
  // to unavailable.
  EXPECT_EQ(*statuses, (std::vector<TunnelStatus>{TunnelStatus::off, TunnelStatus::connecting,
                                                  TunnelStatus::on, TunnelStatus::disconnecting,
                                                  TunnelStatus::off, TunnelStatus::unavailable}));
}

TEST_F(SystemTunnelServiceTest, ASecondLoadReplacesTheObserverAndRegistersTheNotificationOnce) {
  const auto id = backend.seed(savedRecord(configuration("p.example", 1080), "P"), vpn::NEVPNStatusConnected);
  backend.setProviderAnswerer([](const plist::Data&) { return replyWith({}); });
  load();
  const int token = service->logToken();
  load();
  EXPECT_EQ(service->logToken(), token);
  EXPECT_EQ(backend.messages().size(), 2u) << "each load fetches the log";

  // Clears the shared vector in place, so the running collector goes on writing to it.
  statuses->clear();
  backend.setStatus(id, vpn::NEVPNStatusDisconnecting);
  main.runUntilIdle();
  // An observer left over from the first load would publish the same change a second time.
  EXPECT_EQ(*statuses, std::vector<TunnelStatus>{TunnelStatus::disconnecting}) << "one observer, not two";

  backend.setStatus(id, vpn::NEVPNStatusConnected);
  notify.post(kLogNotification);
  main.runUntilIdle();
  // Two messages came from the loads and one from this post; a second registration would have made
  // it four.
  EXPECT_EQ(backend.messages().size(), 3u) << "one registration, one fetch per notification";
}

TEST_F(SystemTunnelServiceTest, WithoutAnAppGroupNothingIsRegisteredUntilALaterLoadFindsOne) {
  makeService(R"({"CFBundleIdentifier": "net.example.trelk"})");
  load();
  EXPECT_EQ(service->logToken(), -1);
  // Changes the object the service refers to, so the next load reads the new app group without a
  // new service. This works because a missing group leaves the token at -1.
  info = *bundle::InfoPlist::parse(R"({"AppGroupID": "group.net.example.trelk"})");
  load();
  EXPECT_GE(service->logToken(), 0);
}

TEST_F(SystemTunnelServiceTest, ANotificationWhileDisconnectedSendsNoRequestButSignals) {
  backend.seed(savedRecord(configuration("p.example", 1080), "P"), vpn::NEVPNStatusDisconnected);
  load();
  auto updates = collectLogUpdates();
  notify.post(kLogNotification);
  main.runUntilIdle();
  // Covers the load as well as the notification: neither asks a tunnel that is down.
  EXPECT_TRUE(backend.messages().empty());
  // The signal does not depend on the fetch, which returned early here.
  EXPECT_EQ(updates->size(), 1u);
}

TEST_F(SystemTunnelServiceTest, FetchesAskAfterTheNewestMirroredRecordAndMergeTheReply) {
  const auto id =
      backend.seed(savedRecord(configuration("p.example", 1080), "P"), vpn::NEVPNStatusConnecting);
  // No answerer is set, so the request stays open and the test can look at load while it waits.
  auto loaded = spawnInto(main, service->load());
  main.runUntilIdle();
  ASSERT_EQ(requests(), std::vector<std::string>{"{}"}) << "an empty mirror sends no \"after\"";
  EXPECT_FALSE(*loaded) << "load waits for its fetch";
  // Answers the message at index 0. The mirror goes from empty to records 40 and 41, so the next
  // request asks after 41.
  backend.answer(0, replyWith({40, 41}));
  main.runUntilIdle();
  ASSERT_TRUE(*loaded);
  EXPECT_TRUE(**loaded);
  EXPECT_EQ(service->logMirror().newestSeq(), 41u);
  EXPECT_TRUE(logged(LogType::standard, "profile loaded, status 2"));

  auto updates = collectLogUpdates();
  backend.setStatus(id, vpn::NEVPNStatusReasserting);
  notify.post(kLogNotification);
  main.runUntilIdle();
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1], R"({"after":41})");
  // The fetch still waits for its answer; an earlier signal would make the listener read a mirror
  // without the new records.
  EXPECT_TRUE(updates->empty()) << "the signal follows the fetch";
  // Record 41 is sent again on purpose. The mirror ends with 40, 41 and 42, and a read after 41
  // gives 42 alone.
  backend.answer(1, replyWith({41, 42}));
  main.runUntilIdle();
  EXPECT_EQ(updates->size(), 1u);
  EXPECT_EQ(service->readLog(41).entries, std::vector<TunnelLogEntry>{entry(42)});
  EXPECT_EQ(service->readLog(std::nullopt).entries.size(), 3u) << "the overlap is not added twice";
}

// One way a log fetch can go wrong, with the type and text of the line it should leave in the log.
struct BadReplyCase {
  std::string name;
  bool refuse;                       // the session refuses to send
  std::optional<std::string> reply;  // the reply data, none for no answer
  LogType type;
  std::string line;
};

class SystemTunnelServiceBadReplyTest : public SystemTunnelServiceTest,
                                        public testing::WithParamInterface<BadReplyCase> {};

TEST_P(SystemTunnelServiceBadReplyTest, LeavesTheMirrorAsItWasAndLogs) {
  backend.seed(savedRecord(configuration("p.example", 1080), "P"), vpn::NEVPNStatusConnected);
  // The first fetch succeeds and puts record 1 in the mirror, so that an unwanted change by the
  // bad reply would show.
  backend.setProviderAnswerer([](const plist::Data&) { return replyWith({1}); });
  load();
  ASSERT_EQ(service->logMirror().newestSeq(), 1u);
  // Without an answerer the next request stays open, and each case can give its own reply.
  backend.setProviderAnswerer({});
  const auto& c = GetParam();
  if (c.refuse)
    backend.failNext(FakeVPNBackend::Operation::providerMessage, {"NEVPNErrorDomain", 3, "no session"});
  auto updates = collectLogUpdates();
  notify.post(kLogNotification);
  main.runUntilIdle();
  // A refused message has ended with its error already, so there is nothing to answer. In the
  // other cases the load's message has index 0 and this one index 1.
  if (!c.refuse) {
    ASSERT_EQ(backend.messages().size(), 2u);
    backend.answer(1, c.reply ? std::optional<plist::Data>(bytes(*c.reply)) : std::nullopt);
    main.runUntilIdle();
  }
  EXPECT_EQ(service->logMirror().entries(), std::vector<TunnelLogEntry>{entry(1)});
  EXPECT_TRUE(logged(c.type, c.line)) << c.line;
  EXPECT_EQ(updates->size(), 1u) << "the signal follows a failed fetch too";
}

// The replies fail at different stages: parsing the JSON, reading its keys, an answer without
// data, and sending. An answer without data is the one that is not logged as an error.
INSTANTIATE_TEST_SUITE_P(
    Replies, SystemTunnelServiceBadReplyTest,
    testing::Values(
        BadReplyCase{"NotJSON", false, "not json", LogType::error,
                     "could not fetch the tunnel log: the tunnel log reply is not valid JSON"},
        BadReplyCase{"MissingKeys", false, R"({"entries": []})", LogType::error,
                     "could not fetch the tunnel log: unreadable tunnel log reply: \"hasGap\": missing key"},
        BadReplyCase{"NoAnswer", false, std::nullopt, LogType::standard,
                     "tunnel did not answer the log request"},
        BadReplyCase{"Refused", true, std::nullopt, LogType::error,
                     "could not fetch the tunnel log: no session"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SystemTunnelServiceTest, ThreeQuickNotificationsLeaveOneSignalForABusyListener) {
  backend.seed(savedRecord(configuration("p.example", 1080), "P"), vpn::NEVPNStatusDisconnected);
  load();
  // The tunnel is disconnected, so all three fetches end without a request and each task goes on
  // to signal.
  for (int i = 0; i < 3; ++i) notify.post(kLogNotification);
  main.runUntilIdle();
  // The listener comes after the signals. The stream kept the newest, so one is left of three.
  auto updates = collectLogUpdates();
  EXPECT_EQ(updates->size(), 1u);
}

TEST_F(SystemTunnelServiceTest, SaveWritesTheConfigurationReloadsAndObservesIt) {
  load();
  const auto tunnel = configuration("2001:db8::1", 1080);
  auto saved = run(service->saveConfiguration(tunnel, "Work"));
  ASSERT_TRUE(saved && *saved);
  ASSERT_EQ(backend.configurations().size(), 1u);
  // The load held an unsaved manager and the save reused it, so the backend has one record and not
  // two.
  const auto& record = backend.configurations()[0];
  EXPECT_EQ(record.localizedDescription, "Work");
  EXPECT_TRUE(record.enabled);
  ASSERT_TRUE(record.protocol);
  EXPECT_TRUE(record.protocol->tunnelProvider);
  // The bundle identifier from SetUp with ".tunnel" added.
  EXPECT_EQ(record.protocol->providerBundleIdentifier, "net.example.trelk.tunnel");
  // Host and port are joined by a plain colon, without brackets around an IPv6 host.
  EXPECT_EQ(record.protocol->serverAddress, "2001:db8::1:1080");
  EXPECT_EQ(record.protocol->providerConfiguration, *tunnel.providerConfiguration());
  EXPECT_EQ(service->storedConfiguration(), tunnel);
  EXPECT_EQ(service->currentStatus(), TunnelStatus::off);

  // Drops the statuses seen so far, so the check below covers the start alone.
  statuses->clear();
  ASSERT_TRUE(start());
  main.runUntilIdle();
  EXPECT_EQ(*statuses, std::vector<TunnelStatus>{TunnelStatus::connecting}) << "the saved one is observed";
}

TEST_F(SystemTunnelServiceTest, AFirstSaveWaitsForTheUsersApproval) {
  backend.requireApprovalOnFirstSave();
  load();
  auto saved = spawnInto(main, service->saveConfiguration(configuration("p.example", 1080), "P"));
  // The save is now waiting for the user, and the box stays empty until the approval comes.
  main.runUntilIdle();
  EXPECT_TRUE(backend.approvalPending());
  EXPECT_FALSE(*saved);
  backend.approve();
  main.runUntilIdle();
  ASSERT_TRUE(*saved);
  EXPECT_TRUE(**saved);
  EXPECT_EQ(service->currentStatus(), TunnelStatus::off);
}

TEST_F(SystemTunnelServiceTest, AFailedSaveLeavesAFreshObjectUnheld) {
  const vpn::NSError denied{"NEVPNErrorDomain", 5, "permission denied"};
  backend.requireApprovalOnFirstSave();
  // There is no load first, so the service holds nothing and the save creates its own manager.
  auto saved = spawnInto(main, service->saveConfiguration(configuration("p.example", 1080), "P"));
  main.runUntilIdle();
  backend.deny(denied);
  main.runUntilIdle();
  ASSERT_TRUE(*saved);
  ASSERT_FALSE(**saved);
  EXPECT_EQ((*saved)->error(), denied);
  // The manager that failed to save was dropped, so the service looks as if it had never tried.
  EXPECT_EQ(service->currentStatus(), TunnelStatus::unavailable);
  EXPECT_EQ(service->storedConfiguration(), std::nullopt);
  auto started = start();
  ASSERT_FALSE(started);
  // Code 1 is the service's own answer when it holds no manager; the backend is not asked.
  EXPECT_EQ(started.error().code, 1) << "still nothing held";
}

TEST_F(SystemTunnelServiceTest, AFailedReloadAfterSaveKeepsTheNewPropertiesOnAHeldObject) {
  const auto first = configuration("old.example", 1080);
  backend.seed(savedRecord(first, "Old"));
  load();
  // Lets the save through and fails the reload that follows it.
  backend.failNext(FakeVPNBackend::Operation::load, {"NEVPNErrorDomain", 5, "unreadable"});
  const auto second = configuration("new.example", 1081);
  auto saved = run(service->saveConfiguration(second, "New"));
  ASSERT_TRUE(saved);
  ASSERT_FALSE(*saved);
  EXPECT_EQ(saved->error().localizedDescription, "unreadable");
  // The held manager was edited in place before the save, so it shows the new configuration
  // although the call returned an error.
  EXPECT_EQ(service->storedConfiguration(), second);
}

TEST_F(SystemTunnelServiceTest, ClearEmptiesTheProviderConfigurationAndKeepsTheRest) {
  backend.seed(savedRecord(configuration("p.example", 1080), "Work"));
  load();
  ASSERT_TRUE(runVoid(service->clearConfiguration()));
  // The dictionary is there but empty, and no configuration can be read from it.
  EXPECT_EQ(service->storedConfiguration(), std::nullopt);
  const auto& record = backend.configurations().at(0);
  EXPECT_EQ(record.protocol->providerConfiguration, plist::Dictionary{});
  // The service empties the existing protocol object instead of building a new one, so the address
  // survives.
  EXPECT_EQ(record.protocol->serverAddress, "p.example:1080");
  EXPECT_EQ(record.localizedDescription, "Work");
}

TEST_F(SystemTunnelServiceTest, AClearThatCannotSaveIsOnlyLogged) {
  backend.seed(savedRecord(configuration("p.example", 1080), "Work"));
  load();
  backend.failNext(FakeVPNBackend::Operation::save, {"NEVPNErrorDomain", 5, "read-only"});
  // The task has no result to carry an error, so it ends normally and the log line is the only
  // trace.
  ASSERT_TRUE(runVoid(service->clearConfiguration()));
  EXPECT_TRUE(logged(LogType::error, "could not clear the configuration: read-only"));
  EXPECT_EQ(service->storedConfiguration(), std::nullopt) << "the held object is emptied all the same";
}

TEST_F(SystemTunnelServiceTest, ClearWithNothingOrAnotherProtocolDoesNothing) {
  auto other = savedRecord(configuration("p.example", 1080), "Other");
  // A protocol that is no tunnel provider fails the service's cast, so clearing leaves it alone.
  other.protocol->tunnelProvider = false;
  // The first pass holds no manager at all; the second holds one with the other protocol.
  for (bool loaded : {false, true}) {
    if (loaded) {
      backend.seed(other);
      load();
    }
    // Load writes lines of its own; clearing them here makes the check below cover
    // clearConfiguration alone.
    systemLog->clear();
    EXPECT_TRUE(runVoid(service->clearConfiguration()));
    EXPECT_TRUE(systemLog->lines().empty()) << loaded;
  }
  EXPECT_EQ(backend.configurations().at(0).protocol->providerConfiguration,
            *configuration("p.example", 1080).providerConfiguration());
}

TEST_F(SystemTunnelServiceTest, RemoveDeletesEverySavedConfigurationAndDropsTheHeldOne) {
  backend.seed(savedRecord(configuration("a.example", 1080), "A"));
  backend.seed(savedRecord(configuration("b.example", 1080), "B"));
  // Load holds the first configuration only, so an empty backend at the end shows that removal
  // goes by the saved list.
  load();
  auto removed = run(service->removeConfiguration());
  ASSERT_TRUE(removed && *removed);
  EXPECT_TRUE(backend.configurations().empty());
  EXPECT_EQ(service->currentStatus(), TunnelStatus::unavailable);
  EXPECT_EQ(service->storedConfiguration(), std::nullopt);
  EXPECT_TRUE(logged(LogType::standard, "VPN configuration removed"));
  // With the manager dropped, start fails as it does before any load.
  EXPECT_FALSE(start());
}

// After the uninstall's removal the model must not read the mirror again: it would write its log
// cursor into settings that were just cleared.
TEST_F(SystemTunnelServiceTest, AfterTheRemovalNoLogNotificationSignalsNotEvenOneFetchedMeanwhile) {
  backend.seed(savedRecord(configuration("a.example", 1080), "A"), vpn::NEVPNStatusConnected);
  backend.setProviderAnswerer([](const plist::Data&) { return replyWith({1}); });
  load();
  // Leaves the next log request unanswered, so that the removal can happen while the fetch waits.
  backend.setProviderAnswerer({});
  auto updates = collectLogUpdates();
  notify.post(kLogNotification);
  main.runUntilIdle();
  ASSERT_EQ(backend.messages().size(), 2u) << "a fetch is under way";
  auto removed = run(service->removeConfiguration());
  ASSERT_TRUE(removed && *removed);
  // The waiting fetch resumes and ends, but the manager is gone by then, so its task returns
  // without a signal.
  backend.answer(1, replyWith({1, 2}));
  main.runUntilIdle();
  // This notification comes wholly after the removal: the fetch returns before sending anything,
  // and again nothing is signalled.
  notify.post(kLogNotification);
  main.runUntilIdle();
  EXPECT_EQ(backend.messages().size(), 2u) << "nothing more is asked";
  EXPECT_TRUE(updates->empty());
}

TEST_F(SystemTunnelServiceTest, RemoveWithNothingSavedStillLogs) {
  // Nothing was loaded. The removal reads the saved list itself, finds it empty and still
  // succeeds.
  auto removed = run(service->removeConfiguration());
  ASSERT_TRUE(removed && *removed);
  EXPECT_TRUE(logged(LogType::standard, "VPN configuration removed"));
}

TEST_F(SystemTunnelServiceTest, AFailedRemovalStopsThereAndKeepsTheHeldConfiguration) {
  const auto first = configuration("a.example", 1080);
  const auto firstID = backend.seed(savedRecord(first, "A"));
  backend.seed(savedRecord(configuration("b.example", 1080), "B"));
  load();
  // Fails the first removal, that of the held configuration, so both records are still in the
  // backend.
  backend.failNext(FakeVPNBackend::Operation::remove, {"NEVPNErrorDomain", 5, "busy"});
  auto removed = run(service->removeConfiguration());
  ASSERT_TRUE(removed);
  ASSERT_FALSE(*removed);
  EXPECT_EQ(removed->error().localizedDescription, "busy");
  EXPECT_EQ(backend.configurations().size(), 2u) << "the second is not tried";
  EXPECT_EQ(service->storedConfiguration(), first);
  // Checks that the status observer survived too, since it is dropped together with the manager
  // after a full success.
  statuses->clear();
  backend.setStatus(firstID, vpn::NEVPNStatusConnecting);
  main.runUntilIdle();
  EXPECT_EQ(*statuses, std::vector<TunnelStatus>{TunnelStatus::connecting}) << "still observed";
}

TEST_F(SystemTunnelServiceTest, DestroyingTheServiceEndsBothStreams) {
  load();
  std::optional<bool> ended;
  // The lambda has no captures and takes all it needs as parameters, which the coroutine frame
  // keeps; captures would stay in the lambda object.
  auto watch = [](runtime::Stream<LogUpdate> stream, std::optional<bool>* out) -> runtime::Task<void> {
    auto value = co_await stream.next();
    *out = !value.has_value();
  };
  runtime::spawn(main, watch(std::move(service->logUpdates()), &ended));
  main.runUntilIdle();
  // An empty optional shows that the watcher is still waiting, neither given a value nor ended.
  EXPECT_FALSE(ended);
  // The watcher holds the stream and not the service, so this drops the last owner and the
  // destructor runs.
  service.reset();
  main.runUntilIdle();
  EXPECT_EQ(ended, true);
  notify.post(kLogNotification);  // a notification after the service is gone does nothing
  main.runUntilIdle();
}

}  // namespace
}  // namespace trelk::tunnel
