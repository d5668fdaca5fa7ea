/*
 * Tests the check from its budget arithmetic up to whole requests and their exact reply texts. The
 * first tests call the helpers directly; the later ones go through check with services given by
 * the test. The network cases stay on the loopback address, with either a port that refuses
 * connections or a scripted server in the proxy's place.
 */
#include "check.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <limits>

#include "ipcheck/testing/stand_ins.h"

namespace trelk {
namespace {

using namespace std::chrono_literals;

TEST(CheckBudget, DefaultsAndSaturates) {
  struct Case {
    std::int64_t timeout;
    flow::Duration want;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // 9223372036 and 9223372037 sit on the two sides of the saturation bound: the first still
  // converts exactly, the second would overflow a 64-bit count of nanoseconds.
  const std::vector<Case> cases = {
      {0, 40s},
      {-1, 40s},
      {std::numeric_limits<std::int64_t>::min(), 40s},
      {5, 5s},
      {9223372036, 9223372036s},  // the longest whole number of seconds the clock holds
      {9223372037, flow::Duration::max()},
      {kMax, flow::Duration::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(checkBudget(c.timeout), c.want) << c.timeout;
}

TEST(EncodeResult, KeysInOrderEachOnlyWithAValue) {
  ipcheck::Info info;
  info.Address = "203.0.113.7";
  info.City = "Amsterdam";
  struct Case {
    CheckResult result;
    std::string want;
  };
  // Whole strings are compared, so key order counts too. A false UDP verdict is still written,
  // because only a missing one is left out.
  const std::vector<Case> cases = {
      {{info, true, "", ""}, R"({"ip":{"address":"203.0.113.7","city":"Amsterdam"},"udp":true})"},
      {{info, std::nullopt, "", ""}, R"({"ip":{"address":"203.0.113.7","city":"Amsterdam"}})"},
      {{std::nullopt, false, "ip_check_failed", "x: HTTP 503"},
       R"({"udp":false,"error":"ip_check_failed","errorDetail":"x: HTTP 503"})"},
      {{std::nullopt, std::nullopt, "invalid_proxy", "unknown proxy type: \"gopher\""},
       R"({"error":"invalid_proxy","errorDetail":"unknown proxy type: \"gopher\""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeResult(c.result), c.want);
}

TEST(EncodeResult, TextThatCannotBeEncodedGivesMarshalFailed) {
  // The byte 0xff cannot occur in UTF-8, so dumping the detail throws and the reply is built anew.
  const std::string reply = encodeResult({std::nullopt, false, "ip_check_failed", "refused: 403 \xff"});
  const nlohmann::json decoded = nlohmann::json::parse(reply);
  // Two keys only: the new reply holds the code and the exception's text, and the "udp" value of
  // the failed one is gone.
  EXPECT_EQ(decoded.size(), 2u) << reply;
  EXPECT_EQ(decoded.at("error"), "marshal_failed");
  EXPECT_NE(decoded.at("errorDetail").get<std::string>().find("invalid UTF-8 byte"), std::string::npos)
      << reply;
  EXPECT_EQ(makeErrorJSON("marshal_failed", "\xff"), "");  // the one reply that is no object
}

TEST(Check, RequestErrors) {
  struct Case {
    std::optional<std::string_view> request;
    std::string reply;
  };
  // The requests fail at successive stages: no request, decoding, then the proxy settings. In the
  // second, byte 19 is the closing quote of "extra", which starts at byte 13. In the fourth the
  // proxy is left out, so its port is still 0.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"error":"invalid_config","errorDetail":"config is required"})"},
      {R"({"proxy":{},"extra":1})",
       R"j({"error":"invalid_config","errorDetail":"invalid configuration at byte 19: an unknown key in the )j"
       R"j(top-level object (expected \"proxy\", \"proxy_dial_hosts\" or \"timeout\")"})j"},
      {R"({"timeout":5} {})",
       R"({"error":"invalid_config","errorDetail":"unexpected data after the JSON value"})"},
      {R"({"proxy_dial_hosts":["127.0.0.1"]})",
       R"({"error":"invalid_proxy","errorDetail":"the proxy port is out of range: 0"})"},
      {R"({"proxy":{"kind":"https","port":443},"proxy_dial_hosts":["127.0.0.1"]})",
       R"({"error":"invalid_proxy","errorDetail":"https: the proxy host is required to verify its certificate"})"},
      {R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":[]})",
       R"({"error":"invalid_proxy","errorDetail":"the proxy has no address to dial"})"},
  };
  for (const Case& c : cases) {
    // An empty service list is enough, since each of these requests is answered before the check
    // starts.
    EXPECT_EQ(check(c.request, {}), c.reply) << c.request.value_or("NULL");
  }
}

// A bound port that nobody listens on.
class DeadPort {
 public:
  DeadPort() {
    // The socket is bound but not listening, so a connection to it is refused; holding it open
    // keeps the port from being given to another program meanwhile.
    socket_.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port, which port() then reads back.
    socket_.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  // Declared before socket_, which is constructed from it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
};

TEST(Check, ADeadProxyFailsEveryServiceAndTheProbe) {
  DeadPort dead;
  const std::string candidate = "127.0.0.1:" + std::to_string(dead.port());
  // Both services fail at the proxy, and the expected detail names the URL of the second, so the
  // last failure is the one reported.
  const std::vector<ipcheck::Service> services = {
      ipcheck::plainTextService("first", "https://localhost:9/ip"),
      ipcheck::statusJSONService("last", "http://127.0.0.1:9/json")};
  struct Case {
    const char* kind;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"socks5",
       R"({"udp":false,"error":"ip_check_failed","errorDetail":"GET http://127.0.0.1:9/json: socks5: )"
       R"(could not connect to the proxy: dial tcp )" +
           candidate + R"(: Connection refused"})"},
      {"http", R"({"udp":false,"error":"ip_check_failed","errorDetail":"GET http://127.0.0.1:9/json: http: )"
               R"(could not connect to the proxy: dial tcp )" +
                   candidate + R"(: Connection refused"})"},
  };
  for (const Case& c : cases) {
    const std::string request = std::string(R"({"proxy":{"kind":")") + c.kind + R"(","port":)" +
                                std::to_string(dead.port()) + R"(},"proxy_dial_hosts":["127.0.0.1"]})";
    EXPECT_EQ(check(request, services), c.reply);
  }
}

TEST(Check, AnUnencodableFailureGivesMarshalFailed) {
  // A CONNECT proxy whose refusal carries a byte that is not UTF-8.
  ipcheck::testing::ScriptedServer proxy;
  // The bad byte sits in the reason phrase, which has to reach the error detail for the encoding
  // to fail.
  proxy.SetReply("HTTP/1.1 403 Forbidden \xff\r\nContent-Length: 0\r\n\r\n");
  const std::string request = R"({"proxy":{"kind":"http","port":)" + std::to_string(proxy.port()) +
                              R"(},"proxy_dial_hosts":["127.0.0.1"]})";
  const std::string reply = check(request, {ipcheck::statusJSONService("only", "http://127.0.0.1:9/json")});
  const nlohmann::json decoded = nlohmann::json::parse(reply);
  EXPECT_EQ(decoded.at("error"), "marshal_failed") << reply;
  // The "marshal_failed" reply replaces the whole result, so no verdict survives in it.
  EXPECT_FALSE(decoded.contains("udp"));
  // One service leads to one request at the proxy: the refusal is not retried, and the UDP probe
  // adds no request.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

}  // namespace
}  // namespace trelk
