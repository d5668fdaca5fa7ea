// The real helper stopped and started again on the same state: its tunnel log numbers on from the
// last record of the run before, so an application that holds a position from then reads every
// record of the new run.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "trelk-tunneld/test_support.h"
#include "tunnel/tunnel_log.h"
#include "tunnel_fixture.h"
#include "vpn/helper_protocol.h"

namespace {

namespace helper = trelk::vpn::helper;
using helper::Json;
using trelk::tunneld::testing::LineClient;

constexpr const char* kApplication = "net.example.restart";

// One greeted connection; lines that are not the awaited reply are kept in `seen`.
class Connection {
 public:
  explicit Connection(const std::filesystem::path& socket) : client_(socket) {
    EXPECT_TRUE(client_.connected());
    const Json hello = Ask(helper::op::hello, {{"protocol", 1}, {"application", kApplication}});
    EXPECT_TRUE(hello.value("ok", false)) << hello;
  }

  Json Ask(std::string_view operation, Json arguments = Json::object()) {
    return trelk::tunneld::testing::Ask(client_, ++id_, operation, std::move(arguments), seen);
  }

  // A start that fails at once: the helper records it, and the status goes back to disconnected.
  void FailedStart(const std::string& identifier) {
    const Json started = Ask(helper::op::start, {{"identifier", identifier}});
    ASSERT_TRUE(started.value("ok", false)) << started;
    const Json disconnected = helper::statusEvent(identifier, 1);
    while (std::find(seen.begin(), seen.end(), disconnected) == seen.end()) {
      const auto line = client_.ReadLine();
      ASSERT_TRUE(line) << "no disconnected status";
      seen.push_back(Json::parse(*line));
    }
    seen.clear();
  }

  trelk::tunnel::TunnelLogRead FetchLog(const std::string& identifier, std::optional<std::uint64_t> after) {
    const std::string request = trelk::tunnel::TunnelLogMessage::Request{after}.encode();
    const Json reply =
        Ask(helper::op::providerMessage,
            {{"identifier", identifier},
             {"message", helper::base64Encode(trelk::plist::Data(request.begin(), request.end()))}});
    const auto bytes = helper::base64Decode(reply.value("reply", ""));
    EXPECT_TRUE(bytes) << reply;
    if (!bytes) return {};
    auto read = trelk::tunnel::TunnelLogRead::read(std::string(bytes->begin(), bytes->end()));
    EXPECT_TRUE(read) << read.error();
    return read.value_or(trelk::tunnel::TunnelLogRead{});
  }

  std::vector<Json> seen;

 private:
  LineClient client_;
  std::uint64_t id_ = 0;
};

// A configuration whose proxy port is out of range: every start of it fails at the configuration,
// before the tunnel touches the network.
Json FailingConfiguration() {
  const std::string inner = Json{
      {"profileID", "5E7D0000-0000-4000-8000-00000000B2B2"},
      {"config",
       {{"kind", "socks5"},
        {"host", trelk::e2e::TunnelNamespaces::kProxyAddress},
        {"port", 0},
        {"username", "user1"},
        {"password",
         "restart-secret"}}}}.dump();
  helper::ProtocolRecord protocol;
  protocol.providerBundleIdentifier = std::string(kApplication) + ".tunnel";
  protocol.providerConfiguration = trelk::plist::Dictionary{
      {"configuration", trelk::plist::Value::data(trelk::plist::Data(inner.begin(), inner.end()))}};
  helper::ConfigurationRecord record;
  record.localizedDescription = "Restart";
  record.enabled = true;
  record.protocol = protocol;
  return record.toJson();
}

std::vector<std::uint64_t> Seqs(const trelk::tunnel::TunnelLogRead& read) {
  std::vector<std::uint64_t> seqs;
  for (const auto& entry : read.entries) seqs.push_back(entry.seq);
  return seqs;
}

TEST(TunneldRestartTest, TheLogNumbersOnSoAnOldPositionMissesNoNewRecord) {
  if (const auto missing = trelk::e2e::MissingPrivileges(); !missing.empty()) GTEST_SKIP() << missing;
  trelk::testpeers::TempDir folder;
  trelk::e2e::TunnelNamespaces network("tr");
  ASSERT_EQ(network.Make(), "");

  std::optional<trelk::e2e::TunneldProcess> tunneld;
  tunneld.emplace(folder.path(), network.client());
  ASSERT_TRUE(tunneld->Serving()) << tunneld->Log();
  std::string identifier;
  {
    Connection app(tunneld->Socket());
    const Json saved = app.Ask(helper::op::save, {{"configuration", FailingConfiguration()}});
    ASSERT_TRUE(saved.value("ok", false)) << saved;
    identifier = saved["configuration"].value("identifier", "");
    for (int i = 0; i < 3; ++i) app.FailedStart(identifier);
    ASSERT_EQ(Seqs(app.FetchLog(identifier, std::nullopt)), (std::vector<std::uint64_t>{1, 2, 3}));
  }
  ASSERT_EQ(tunneld->Stop(), 0) << tunneld->Log();

  // The application keeps its position, 3, while the helper starts again.
  tunneld.emplace(folder.path(), network.client());
  ASSERT_TRUE(tunneld->Serving()) << tunneld->Log();
  Connection app(tunneld->Socket());
  const auto nothingYet = app.FetchLog(identifier, 3);
  EXPECT_TRUE(nothingYet.entries.empty());
  EXPECT_FALSE(nothingYet.hasGap);
  EXPECT_FALSE(nothingYet.wasReset);
  // More records than the position: a log that started over at 1 would hide its first three.
  for (int i = 0; i < 4; ++i) app.FailedStart(identifier);

  const auto fromOldPosition = app.FetchLog(identifier, 3);
  EXPECT_EQ(Seqs(fromOldPosition), (std::vector<std::uint64_t>{4, 5, 6, 7})) << tunneld->Log();
  EXPECT_FALSE(fromOldPosition.hasGap);
  EXPECT_FALSE(fromOldPosition.wasReset);
  for (const auto& entry : fromOldPosition.entries)
    EXPECT_TRUE(std::holds_alternative<trelk::tunnel::TunnelLogEvent::Failed>(entry.event.payload)) << entry;

  const auto fromNothing = app.FetchLog(identifier, std::nullopt);
  EXPECT_EQ(Seqs(fromNothing), (std::vector<std::uint64_t>{4, 5, 6, 7}));
  EXPECT_TRUE(fromNothing.hasGap) << "the run before kept its records in memory";
  EXPECT_TRUE(app.FetchLog(identifier, 8).wasReset) << "a position this numbering never reached";
}

}  // namespace
