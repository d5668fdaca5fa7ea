// The start check's record: the engine's check runs through real proxies on loopback against
// stand-ins of the address services, and a check that finds the exit address gives the
// "startCheck" event that the helper appends to the tunnel log.
#include <gtest/gtest.h>

#include "check.h"
#include "ipcheck/testing/proxies.h"
#include "ipcheck/testing/stand_ins.h"
#include "trelk-tunneld/packet_tunnel.h"

namespace trelk::tunneld {
namespace {

using ipcheck::testing::StandIns;
using ipcheck::testing::TestProxies;
using tunnel::TunnelLogEvent;

const ipcheck::testing::ExitAddress kExit{"192.0.2.44", "Oslo", "Norway", "NO", 59.9139, 10.7522};
const values::Uuid kProfile = *values::Uuid::parse("5E7D0000-0000-4000-8000-00000000A1A1");
const values::Date kCheckedAt(787000000.5);

class StartCheckTest : public ipcheck::testing::CheckPeersSuite<kExit> {
 protected:
  // The engine's reply to the helper's start check through the proxy.
  static std::string Check(TestProxies::Kind kind) {
    return check(
        R"({"proxy":)" + proxies_->ProxyJSON(kind) + R"(,"proxy_dial_hosts":["127.0.0.1"],"timeout":40})",
        standIns_->Services());
  }
};

TEST_F(StartCheckTest, AFoundExitAddressGivesTheStartCheckRecord) {
  profiles::IPInfoResult info;
  info.address = kExit.address;
  info.hostname = "exit.example.net";
  info.city = kExit.city;
  info.region = "North Holland";
  info.country = kExit.country;
  info.countryCode = kExit.countryCode;
  info.postal = "1012";
  info.latitude = kExit.latitude;
  info.longitude = kExit.longitude;
  info.timezone = "Europe/Amsterdam";
  info.isp = "Example Net";
  info.asn = "AS64500";
  const std::string fingerprint(64, 'a');
  for (const TestProxies::Kind kind : {TestProxies::kDanted, TestProxies::kStunnel}) {
    SCOPED_TRACE(TestProxies::Name(kind));
    auto event = StartCheckEvent(Check(kind), kProfile, fingerprint, kCheckedAt);
    ASSERT_TRUE(event) << event.error();
    const profiles::ProxyCheck check{info, kCheckedAt, TestProxies::CarriesUDP(kind)};
    EXPECT_EQ(*event, (TunnelLogEvent{TunnelLogEvent::StartCheck{kProfile, fingerprint, check}}));

    // As the tunnel log writes and reads it.
    tunnel::TunnelLogEntry entry;
    entry.seq = 2;
    entry.session = kProfile;
    entry.recordedAt = kCheckedAt;
    entry.event = *event;
    const nlohmann::json json = entry.toJson();
    EXPECT_EQ(json.at("type"), "startCheck");
    EXPECT_EQ(json.at("body").at("check").at("info").at("address"), kExit.address);
    EXPECT_EQ(tunnel::TunnelLogEntry::fromJson(json), entry);
  }
}

TEST_F(StartCheckTest, AFailedCheckGivesNoRecordButItsReason) {
  for (std::size_t i = 0; i < StandIns::kCount; ++i)
    standIns_->SetReply(i, ipcheck::testing::Reply(503, "busy"));
  const auto event =
      StartCheckEvent(Check(TestProxies::kTinyproxy), kProfile, std::string(64, 'a'), kCheckedAt);
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error(), R"(failed: "ip_check_failed": "status-stand-in: HTTP 503")");

  for (const char* reply : {"", "[]", "{\"ip\""}) {
    EXPECT_EQ(StartCheckEvent(reply, kProfile, "", kCheckedAt).error(),
              "got an unreadable answer from the engine");
  }
  EXPECT_EQ(StartCheckEvent(R"({"udp":true})", kProfile, "", kCheckedAt).error(), "found no exit address");
}

}  // namespace
}  // namespace trelk::tunneld
