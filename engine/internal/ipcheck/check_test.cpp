#include "ipcheck/check.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <thread>

#include "flow/clock.h"
#include "ipcheck/testing/stand_ins.h"
#include "log/log.h"
#include "proxyaddr/addresses.h"
#include "socks5/dialer.h"

namespace trelk::ipcheck {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Reply;
using testing::StandIns;

// Both the scripted replies and the wanted records are made from this one value, so a mismatch
// points at the parsing or the choice of service.
const testing::ExitAddress kExit{"203.0.113.7", "Amsterdam", "Netherlands", "NL", 52.3759, 4.8975};

// A proxy client that can carry UDP and answers the probe as told, recording what it was given.
class ProbingUpstream final : public flow::Upstream, public flow::UDPProber {
 public:
  explicit ProbingUpstream(std::optional<bool> answer) : answer_(answer) {}
  std::string Description() const override { return inner_.Description(); }
  asio::awaitable<flow::Result<std::unique_ptr<flow::Stream>>> DialTCP(flow::Context ctx,
                                                                       flow::Target target) override {
    co_return co_await inner_.DialTCP(std::move(ctx), std::move(target));
  }
  asio::awaitable<flow::Result<std::unique_ptr<flow::PacketSession>>> DialUDP(flow::Context ctx) override {
    co_return co_await inner_.DialUDP(std::move(ctx));
  }
  bool MayCarryUDP() const override { return true; }
  asio::awaitable<std::optional<bool>> ProbeUDP(flow::Context, flow::Duration perAttempt) override {
    // Kept so that a test can tell both how often the probe ran and which bound it was handed.
    probedWith.push_back(perAttempt);
    co_return answer_;
  }

  std::vector<flow::Duration> probedWith;

 private:
  const std::optional<bool> answer_;
  testing::LoopbackUpstream inner_;
};

class CheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standIns_ = new StandIns();
    // Set before any check runs, because each lookup builds its trust store anew through
    // httpClientFor.
    setenv("SSL_CERT_FILE", standIns_->authority().c_str(), 1);
  }
  static void TearDownTestSuite() { delete standIns_; }

  Result Run(std::shared_ptr<flow::Upstream> upstream, std::vector<Service> services,
             flow::Duration budget = 40s, flow::Duration perAttempt = 10s) {
    // Stays empty if the coroutine does not finish, and value() below then throws instead of
    // passing off a default Result as an outcome.
    std::optional<Result> out;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          // The captures by reference hold because io_.run() returns after the coroutine has
          // ended, while this frame is still alive.
          out = co_await run(upstream, std::move(services), budget, perAttempt);
        },
        asio::detached);
    io_.run();
    // An io_context that has run out of work stays stopped; without the restart, the next Run in
    // the same test would return at once with nothing in out.
    io_.restart();
    return std::move(out).value();
  }

  std::size_t Asked(std::size_t i) const { return standIns_->Requests(i).size() - before_[i]; }

  // Asked counts the requests from here on.
  void Mark() {
    for (std::size_t i = 0; i < StandIns::kCount; ++i) before_[i] = standIns_->Requests(i).size();
  }
  void SetUp() override { Mark(); }

  static inline StandIns* standIns_;
  std::size_t before_[StandIns::kCount] = {};
  asio::io_context io_;
  // Built with false, it may not carry UDP, so tests that use it expect a UDP verdict of false
  // rather than unknown.
  std::shared_ptr<testing::LoopbackUpstream> loopback_ = std::make_shared<testing::LoopbackUpstream>(false);
};

TEST_F(CheckTest, TheFirstServiceThatAnswersGivesTheAddress) {
  Info location;
  location.Address = kExit.address;
  location.Hostname = "exit.example.net";
  location.City = kExit.city;
  location.Region = "North Holland";
  location.Country = kExit.country;
  location.CountryCode = kExit.countryCode;
  location.Postal = "1012";
  location.Latitude = kExit.latitude;
  location.Longitude = kExit.longitude;
  location.Timezone = "Europe/Amsterdam";
  location.ISP = "Example Net";
  location.ASN = "AS64500";
  // The plain text services give an address and nothing else, so the other fields must stay as a
  // default Info has them.
  Info text;
  text.Address = kExit.address;
  Info status;
  status.Address = kExit.address;
  status.City = kExit.city;
  status.Region = "North Holland";
  status.Country = kExit.country;
  status.CountryCode = kExit.countryCode;
  status.Postal = "1012";
  status.Timezone = "Europe/Amsterdam";
  status.ISP = "Example Net";
  status.Organization = "Example Org";
  status.ASN = "AS64500 Example Net";

  const std::string fail503 = Reply(503, "busy");
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // of the four stand-ins
    Info want;
    std::vector<std::size_t> asked;  // requests each stand-in got
  };
  // Each row makes the services before the answering one fail in a different way: by status, by a
  // body that does not parse, or by a redirect, which counts as a failure because it is not
  // followed. The asked counts also prove that no service after the answering one is contacted.
  const std::vector<Case> cases = {
      {"the first",
       {Reply(200, StandIns::Body(0, kExit)), Reply(200, StandIns::Body(1, kExit)),
        Reply(200, StandIns::Body(2, kExit)), Reply(200, StandIns::Body(3, kExit))},
       location,
       {1, 0, 0, 0}},
      {"after a 503", {fail503, Reply(200, "203.0.113.7\n"), fail503, fail503}, text, {1, 1, 0, 0}},
      {"after a blank line",
       {fail503, Reply(200, "\n"), Reply(200, "203.0.113.7"), fail503},
       text,
       {1, 1, 1, 0}},
      {"after a redirect",
       {Reply(301, "", "Location: https://localhost/\r\n"), fail503, fail503,
        Reply(200, StandIns::Body(3, kExit))},
       status,
       {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    for (std::size_t i = 0; i < StandIns::kCount; ++i) standIns_->SetReply(i, c.replies[i]);
    const Result got = Run(loopback_, standIns_->Services());
    ASSERT_TRUE(got.IP) << (got.Err ? got.Err->Message() : "");
    EXPECT_EQ(*got.IP, c.want);
    EXPECT_FALSE(got.Err);  // earlier failures leave no trace
    EXPECT_EQ(got.UDP, false);
    for (std::size_t i = 0; i < StandIns::kCount; ++i) EXPECT_EQ(Asked(i), c.asked[i]) << "stand-in " << i;
  }
}

// In each row all four services fail, and the expected text belongs to the fourth alone. The rows
// vary where that last failure arises: in the parser, in the status check of tryService, or in
// reading the reply head, whose error carries the GET and URL prefix.
TEST_F(CheckTest, WhenAllFailTheErrorIsTheLastServicesOwn) {
  struct Case {
    std::vector<std::string> replies;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{Reply(301, ""), Reply(200, "\n"), Reply(200, "<html/>"), Reply(200, R"({"status":"fail"})")},
       R"(status-stand-in: status "fail")"},
      {{Reply(200, "{}"), Reply(200, "x"), Reply(200, "x"), Reply(503, "busy")}, "status-stand-in: HTTP 503"},
      {{Reply(200, "{}"), Reply(200, "x"), Reply(200, "x"), Reply(301, "", "Location: /elsewhere\r\n")},
       "status-stand-in: HTTP 301"},
      {{Reply(200, "{}"), Reply(200, "x"), Reply(200, "x"), "garbage\r\n\r\n"},
       "GET " + standIns_->Services()[3].URL + ": malformed HTTP status line \"garbage\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    for (std::size_t i = 0; i < StandIns::kCount; ++i) standIns_->SetReply(i, c.replies[i]);
    const Result got = Run(loopback_, standIns_->Services());
    EXPECT_FALSE(got.IP);
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err->Message(), c.error);
    EXPECT_EQ(got.UDP, false);  // the UDP verdict stands on its own
  }
}

TEST_F(CheckTest, TheBudgetEndsTheLookupBetweenAttempts) {
  struct Case {
    const char* name;
    flow::Duration budget, perAttempt;
    std::size_t last;  // the last service asked; its attempt is the one the budget ends
  };
  const std::vector<Case> cases = {
      // The first attempt ends by its own bound, the second by the budget; no third is started.
      {"two of four", 500ms, 300ms, 1},
      // Three attempts end by their own bound, the fourth starts and ends with the budget.
      {"all four", 1400ms, 400ms, 3},
  };
  // No reply is scripted, so each attempt hangs until a deadline ends it.
  for (std::size_t i = 0; i < StandIns::kCount; ++i) standIns_->SetReply(i, std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    // The time moves only once the service of the running attempt has its request, by as much as
    // ends that attempt: by its own bound, and the last one by what is left of the budget.
    flow::VirtualTime time;
    // Run blocks this thread until the check is over, so the time has to be moved from another
    // one.
    std::thread clock([&] {
      for (std::size_t i = 0; i <= c.last; ++i) {
        EXPECT_TRUE(Eventually([&] { return Asked(i) == 1; })) << "service " << i << " was not asked";
        time.Advance(i < c.last ? c.perAttempt : c.budget - c.perAttempt * static_cast<int>(c.last));
      }
    });
    const Result got = Run(loopback_, standIns_->Services(), c.budget, c.perAttempt);
    clock.join();
    EXPECT_FALSE(got.IP);
    ASSERT_TRUE(got.Err);
    // The error has the URL of the attempt that the budget broke off, which shows that the
    // service's failure is preferred to the bare context error.
    EXPECT_EQ(got.Err->Message(), "GET " + standIns_->Services()[c.last].URL + ": context deadline exceeded");
    for (std::size_t i = 0; i < StandIns::kCount; ++i) EXPECT_EQ(Asked(i), i <= c.last ? 1u : 0u) << i;
  }
}

TEST_F(CheckTest, NoServiceAsked) {
  // With no services the lookup ends without an error or an address, and run supplies the message
  // itself.
  Result none = Run(loopback_, {});
  ASSERT_TRUE(none.Err);
  EXPECT_EQ(none.Err->Message(), "no IP service responded");

  // A spent budget asks none and reports its own end.
  Result spent = Run(loopback_, standIns_->Services(), 0s);
  EXPECT_FALSE(spent.IP);
  ASSERT_TRUE(spent.Err);
  // There is no GET prefix here: the context is done before the first service, so the error comes
  // straight from it and not from a request.
  EXPECT_EQ(spent.Err->Message(), "context deadline exceeded");
  for (std::size_t i = 0; i < StandIns::kCount; ++i) EXPECT_EQ(Asked(i), 0u);
}

TEST_F(CheckTest, TheUDPVerdictComesFromTheUpstream) {
  standIns_->Answer(kExit);
  for (const std::optional<bool> answer :
       {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    auto prober = std::make_shared<ProbingUpstream>(answer);
    const Result got = Run(prober, standIns_->Services(), 40s, 7s);
    EXPECT_EQ(got.UDP, answer);
    // Exactly one probe, given the 7 s bound of an attempt and not the 40 s budget.
    EXPECT_EQ(prober->probedWith, std::vector<flow::Duration>{7s});
    ASSERT_TRUE(got.IP);
    EXPECT_EQ(got.IP->Address, kExit.address);
  }
  // One that may carry UDP but cannot probe it: unknown.
  EXPECT_EQ(Run(std::make_shared<testing::LoopbackUpstream>(true), standIns_->Services()).UDP, std::nullopt);
}

TEST_F(CheckTest, ASOCKS5ProbeCutOffByTheBudgetIsUnknown) {
  testing::ScriptedServer silentProxy;  // accepts and never answers the greeting
  silentProxy.SetReply(std::nullopt);
  const std::string candidate = "127.0.0.1:" + std::to_string(silentProxy.port());
  auto dialer = std::make_shared<socks5::Dialer>(
      proxyaddr::Addresses::Bind(*proxyaddr::Addresses::New({candidate})), candidate, "", "");
  // Without services the lookup ends at once, so the probe alone uses up the budget. The 300 ms
  // budget is far below the 10 s bound, so it is the budget that ends the wait for the greeting.
  const Result got = Run(dialer, {}, 300ms, 10s);
  EXPECT_EQ(got.UDP, std::nullopt);
}

TEST_F(CheckTest, LogsWhatItChecksWithoutThePassword) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetSink(1, [&](int, std::string_view text) {
    std::lock_guard lock(mu);
    lines.emplace_back(text);
  });
  const std::string candidate = "127.0.0.1:9";
  auto dialer = std::make_shared<socks5::Dialer>(
      proxyaddr::Addresses::Bind(*proxyaddr::Addresses::New({candidate})), candidate, "alice", "s3cret-pa55");
  (void)Run(dialer, {}, 40s, 10s);
  // The sink refers to lines and mu, which are locals, so it is taken down before lines is read
  // without the lock and before both go out of scope.
  log::Reset();
  ASSERT_FALSE(lines.empty());
  // The first line is written before anything is dialled, so its text does not depend on how the
  // probe ends.
  EXPECT_EQ(lines[0], "check via socks5://alice@127.0.0.1:9, 0 services, budget 40s, 10s per attempt");
  for (const std::string& line : lines) EXPECT_EQ(line.find("s3cret-pa55"), std::string::npos) << line;
}

}  // namespace
}  // namespace trelk::ipcheck
