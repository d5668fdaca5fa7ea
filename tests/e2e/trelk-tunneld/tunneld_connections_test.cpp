// The helper as its own process with clients in processes of their own, as root and as members of
// a group made for the test: connections dropped at every point of a conversation, a user at its
// connection limit beside root and another member, and connections that go quiet.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "trelk-tunneld/connection_limits.h"
#include "trelk-tunneld/test_support.h"
#include "tunnel_fixture.h"
#include "vpn/helper_protocol.h"

namespace {

namespace fs = std::filesystem;
namespace helper = trelk::vpn::helper;
using helper::Json;
using ::testing::HasSubstr;
using trelk::testpeers::SystemUser;
using trelk::tunneld::testing::LineClient;

constexpr const char* kApplication = "net.example.e2e";

std::string Hello(std::uint64_t id) {
  return helper::encodeLine(
      helper::request(id, helper::op::hello, {{"protocol", 1}, {"application", kApplication}}));
}

std::string HelloReply(std::uint64_t id) {
  return helper::encodeLine(
      helper::okReply(id, {{"protocol", 1}, {"identifier", std::string(kApplication) + ".tunnel"}}));
}

// The parsed reply to a request, or null when none came.
Json Ask(LineClient& client, std::uint64_t id, std::string_view operation, Json arguments = Json::object()) {
  if (!client.Write(helper::encodeLine(helper::request(id, operation, std::move(arguments))))) return Json();
  const auto line = client.ReadLine();
  return line ? Json::parse(*line, nullptr, false) : Json();
}

bool Greet(LineClient& client) {
  return client.connected() && client.Write(Hello(1)) &&
         client.ReadLine().value_or("") + "\n" == HelloReply(1);
}

// What a client process says before it ends with a failure.
int Fail(const std::string& why) {
  std::fprintf(stderr, "client process %d: %s\n", getpid(), why.c_str());
  return 1;
}

// A user the clients run as: root, or a member of the test's group.
struct As {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Another process of the test, running `body` as `as` (root without one); it ends with what body
// gives.
class Child {
 public:
  explicit Child(const std::function<int()>& body, std::optional<As> as = std::nullopt) {
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ != 0) return;
    if (as) {
      const gid_t groups[] = {as->gid};
      if (setgroups(1, groups) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0) _exit(100);
    }
    _exit(body());
  }
  ~Child() {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Its exit status, or -1 when a signal ended it.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A hand-off between processes: one posts, the other waits for it.
class Handoff {
 public:
  Handoff() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Handoff() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  void Post() {
    const char byte = 1;
    (void)!write(fds_[1], &byte, 1);
  }
  // Whether it was posted within `wait`.
  bool Await(std::chrono::milliseconds wait = std::chrono::minutes(1)) {
    pollfd ready{fds_[0], POLLIN, 0};
    char byte;
    return poll(&ready, 1, static_cast<int>(wait.count())) == 1 && read(fds_[0], &byte, 1) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Whether a line is the refusal of a connection for a limit, naming `limit` connections.
bool RefusedForALimit(const std::optional<std::string>& line, std::size_t limit) {
  const Json reply = line ? Json::parse(*line, nullptr, false) : Json();
  return reply.is_object() && reply.value("id", 1) == 0 && !reply.value("ok", true) &&
         reply["error"].value("code", 0) == helper::helperErrorNotPermitted &&
         reply["error"].value("message", "").find(" " + std::to_string(limit) + " connections") !=
             std::string::npos;
}

class TunneldConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = trelk::e2e::MissingPrivileges(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(group_.ok()) << "could not create the group " << group_.name();
    ASSERT_EQ(network_.Make(), "");
  }

  void Serve(const std::vector<std::string>& options = {}) {
    helper_.emplace(folder_.path(), network_.client(), group_.name(), options);
    ASSERT_TRUE(helper_->Serving()) << helper_->Log();
  }

  // A new member of the test's group, removed with the fixture.
  As Member() {
    const SystemUser& user = users_.emplace_back(group_.name());
    EXPECT_TRUE(user.ok()) << "could not create the user " << user.name();
    return {user.uid(), group_.gid()};
  }

  fs::path Socket() const { return helper_->Socket(); }

  // The helper still runs and answers root's hello on a new connection.
  void ExpectServing() {
    LineClient root(Socket());
    EXPECT_TRUE(Greet(root)) << helper_->Log();
    EXPECT_THAT(helper_->Log(), ::testing::Not(HasSubstr("Sanitizer")));
  }

  trelk::testpeers::TempDir folder_;
  trelk::testpeers::SystemGroup group_;
  std::deque<SystemUser> users_;
  trelk::e2e::TunnelNamespaces network_{"tc"};
  std::optional<trelk::e2e::TunneldProcess> helper_;
};

// Drops its connection after every number of bytes of the hello's reply, none and all of it
// included, and halfway through its own hello; then the same around a reply too long for one
// write of the helper's.
int DropAtEveryPoint(const fs::path& socket, int cycles) {
  const std::string hello = Hello(1), reply = HelloReply(1);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const std::size_t upTo = static_cast<std::size_t>(cycle) % (reply.size() + 2);
    LineClient client(socket);
    if (!client.connected()) return Fail("could not connect in cycle " + std::to_string(cycle));
    if (upTo > reply.size()) {
      client.Write(hello.substr(0, hello.size() / 2));
      continue;
    }
    if (!client.Write(hello)) return Fail("could not say hello in cycle " + std::to_string(cycle));
    const std::string got = client.ReadBytes(upTo);
    if (got != reply.substr(0, upTo)) return Fail("cycle " + std::to_string(cycle) + " got " + got);
  }

  // A list longer than the socket holds, so the helper is still writing when the client goes.
  constexpr std::size_t kSaved = 5;
  helper::ConfigurationRecord record;
  record.localizedDescription = std::string(helper::kMaxConfigurationBytes - 4096, 'd');
  {
    LineClient client(socket);
    if (!Greet(client)) return Fail("no hello before the saves");
    for (std::size_t i = 0; i < kSaved; ++i) {
      const Json saved = Ask(client, 2, helper::op::save, {{"configuration", record.toJson()}});
      if (!saved.value("ok", false)) return Fail("a save failed: " + saved.dump().substr(0, 200));
    }
  }
  const std::size_t points[] = {0, 1, 4096, 100'000, 250'000, std::string::npos};
  for (int cycle = 0; cycle < 60; ++cycle) {
    LineClient client(socket);
    if (!Greet(client)) return Fail("no hello in long cycle " + std::to_string(cycle));
    if (!client.Write(helper::encodeLine(helper::request(2, helper::op::loadAll))))
      return Fail("could not ask in long cycle " + std::to_string(cycle));
    const std::size_t upTo = points[cycle % std::size(points)];
    if (upTo != std::string::npos) {
      if (client.ReadBytes(upTo).size() != upTo)
        return Fail("a short reply in long cycle " + std::to_string(cycle));
      continue;
    }
    const auto line = client.ReadLine();
    const Json all = line ? Json::parse(*line, nullptr, false) : Json();
    if (!all.is_object() || all["configurations"].size() != kSaved)
      return Fail("no whole reply in long cycle " + std::to_string(cycle));
  }
  return 0;
}

TEST_F(TunneldConnectionsTest, ConnectionsDroppedAtEveryPointLeaveTheHelperServing) {
  Serve();
  // Each process a user of its own, so that the per-user limit never meets closes the helper has
  // not seen yet.
  std::vector<As> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(Member());
  std::vector<std::unique_ptr<Child>> running;
  for (const As& as : clients)
    running.push_back(std::make_unique<Child>([&] { return DropAtEveryPoint(Socket(), 1000); }, as));
  std::vector<int> statuses;
  for (auto& child : running) statuses.push_back(child->Wait());
  EXPECT_EQ(statuses, std::vector<int>(running.size(), 0)) << helper_->Log().substr(0, 4000);
  ExpectServing();
}

// Holds as many connections as a user may, half of them without a hello, and sees every further
// one refused, until `release`.
int HoldTheLimit(const fs::path& socket, int refusals, Handoff& holding, Handoff& release) {
  constexpr std::size_t kLimit = trelk::tunneld::kConnectionsPerUser;
  std::vector<std::unique_ptr<LineClient>> held;
  for (std::size_t i = 0; i < kLimit; ++i) {
    held.push_back(std::make_unique<LineClient>(socket));
    if (!held.back()->connected()) return Fail("could not connect");
  }
  for (std::size_t i = 0; i < kLimit; i += 2)
    if (!Greet(*held[i])) return Fail("connection " + std::to_string(i) + " got no hello");
  {
    LineClient over(socket);
    if (!RefusedForALimit(over.ReadLine(), kLimit)) return Fail("one connection more was not refused");
    if (!over.Ends()) return Fail("a refused connection stays open");
  }
  // The others greet only now: until then they counted without a hello.
  for (std::size_t i = 1; i < kLimit; i += 2)
    if (!Greet(*held[i])) return Fail("connection " + std::to_string(i) + " got no hello");
  for (int i = 0; i < refusals; ++i) {
    LineClient over(socket);
    if (!RefusedForALimit(over.ReadLine(), kLimit))
      return Fail("connection " + std::to_string(i) + " over the limit was not refused");
  }
  holding.Post();
  return release.Await() ? 0 : Fail("never released");
}

TEST_F(TunneldConnectionsTest, AUserAtItsLimitLeavesRoomForRootAndOtherMembers) {
  Serve();
  const As hog = Member(), other = Member();
  Handoff holding, release;
  Child holder([&] { return HoldTheLimit(Socket(), 2000, holding, release); }, hog);
  ASSERT_TRUE(holding.Await()) << helper_->Log();

  LineClient root(Socket());
  EXPECT_TRUE(Greet(root)) << "root is served";
  Child member(
      [&] {
        LineClient client(Socket());
        return Greet(client) ? 0 : Fail("the other member got no hello");
      },
      other);
  EXPECT_EQ(member.Wait(), 0) << "another member is served";

  release.Post();
  EXPECT_EQ(holder.Wait(), 0);
  const auto refusals = trelk::e2e::LinesWith(helper_->Log(), "refused");
  ASSERT_EQ(refusals.size(), 1u) << "one line for thousands of refusals:\n" << helper_->Log();
  EXPECT_THAT(refusals[0], HasSubstr("user " + std::to_string(hog.uid) + " has 16 connections"));

  // Its places come back when its connections end.
  Child again(
      [&] {
        return trelk::e2e::Eventually([&] {
          LineClient client(Socket());
          return Greet(client);
        })
                   ? 0
                   : Fail("the user is never served again");
      },
      hog);
  EXPECT_EQ(again.Wait(), 0);
  ExpectServing();
}

TEST_F(TunneldConnectionsTest, AQuietConnectionIsClosedAndOneThatPingsStays) {
  Serve({"--idle-timeout", "3"});
  Handoff greeted, stop;
  Child pinger(
      [&] {
        LineClient client(Socket());
        if (!Greet(client)) return Fail("no hello");
        greeted.Post();
        std::uint64_t id = 2;
        // A last ping after the stop: by then the quiet connection, greeted later, is gone.
        for (bool last = false; !last; ++id) {
          last = stop.Await(std::chrono::milliseconds(50));
          if (Ask(client, id, helper::op::ping) != helper::okReply(id, Json::object()))
            return Fail("ping " + std::to_string(id) + " got no answer");
        }
        return 0;
      },
      Member());
  ASSERT_TRUE(greeted.Await());
  LineClient quiet(Socket());
  ASSERT_TRUE(Greet(quiet));
  EXPECT_TRUE(quiet.Ends()) << "the quiet connection is closed";
  stop.Post();
  EXPECT_EQ(pinger.Wait(), 0);
  ExpectServing();
}

// A request costs the helper about its size, whatever its shape, and what it took goes back: a line
// before the hello is short, nesting is refused before any of it is built, and so is a line with
// more values than a request holds.
TEST_F(TunneldConnectionsTest, ARequestCostsTheHelperAboutItsSize) {
  const trelk::e2e::AllocatorWithoutQuarantine released;
  Serve();
  const As member = Member();
  constexpr std::size_t kSize = helper::kMaxMessageBytes - 1;
  const std::string head = R"({"id":9,"op":"ping","x":)";
  const auto padded = [&](std::string start, char fill, const std::string& end) {
    return start.append(kSize - start.size() - end.size(), fill) + end;
  };
  std::string wide = head + "[";
  while (wide.size() < kSize - 4) wide += "0,";
  wide = padded(wide + "0]", ' ', "}");
  struct Shape {
    const char* name;
    bool greeted;
    std::string line;
    std::int64_t code;  // 0: answered
    std::string message;
  };
  const std::string nested = padded(head, '[', "");
  const Shape shapes[] = {
      {"the nesting before hello", false, nested, helper::helperErrorTooLarge,
       "a message before \"hello\" is longer than 4096 bytes"},
      {"the nesting", true, nested, helper::helperErrorBadRequest, "nests deeper than 72 levels"},
      {"a wide list", true, wide, helper::helperErrorBadRequest, "holds more than 16384 values"},
      {"a long text", true, padded(head + "\"", 'a', "\"}"), 0, ""},
      {"a long text and the most values", true,
       padded(
           head + "[" +
               [] {
                 std::string objects;
                 for (std::size_t i = 0; i < helper::kMaxRequestValues - 6; ++i) objects += "{},";
                 return objects;
               }() +
               "\"",
           'a', "\"]}"),
       0, ""},
  };
  // What serving a member takes at all is not the lines' cost.
  Child first(
      [&] {
        LineClient client(Socket());
        return Greet(client) && Ask(client, 2, helper::op::ping).value("ok", false) ? 0 : Fail("no ping");
      },
      member);
  ASSERT_EQ(first.Wait(), 0);
  const pid_t pid = helper_->pid();
  const std::size_t before = trelk::e2e::MemoryOf(pid).resident;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ASSERT_EQ(shape.line.size(), kSize);
    trelk::e2e::ResetPeakMemory(pid);
    Child sender(
        [&] {
          LineClient client(Socket());
          if (shape.greeted && !Greet(client)) return Fail("no hello");
          client.Write(shape.line + "\n");  // a refusal before the end of it cuts the write short
          const auto line = client.ReadLine();
          const Json reply = line ? Json::parse(*line, nullptr, false) : Json();
          const bool ok = shape.code == 0
                              ? reply.value("ok", false)
                              : reply.is_object() && reply["error"].value("code", 0) == shape.code &&
                                    reply["error"].value("message", "") == shape.message;
          return ok ? 0 : Fail("the reply " + reply.dump());
        },
        member);
    EXPECT_EQ(sender.Wait(), 0);
    const std::size_t peak = trelk::e2e::MemoryOf(pid).peak - before;
    // Before the hello the helper reads no more than the hello's limit and one read.
    EXPECT_LE(peak, shape.greeted ? 8 * kSize : std::size_t{1} << 20)
        << static_cast<double>(peak) / kSize << " times the line";
    EXPECT_TRUE(trelk::e2e::Eventually([&] {
      return trelk::e2e::MemoryOf(pid).resident <= before + (std::size_t{4} << 20);
    })) << "the helper keeps "
        << (trelk::e2e::MemoryOf(pid).resident - before) << " bytes more than at its start";
  }
  ExpectServing();
}

// The tunnel's configuration through the far side's danted, for a save.
Json TunnelConfiguration(const trelk::e2e::FarProxy& proxy) {
  const std::string inner = Json{
      {"profileID", "5E7D0000-0000-4000-8000-00000000F100"},
      {"config",
       {{"kind", "socks5"},
        {"host", trelk::e2e::TunnelNamespaces::kProxyAddress},
        {"port", trelk::e2e::FarProxy::kPort},
        {"username", proxy.username()},
        {"password",
         proxy.password()}}}}.dump();
  helper::ProtocolRecord protocol;
  protocol.providerBundleIdentifier = std::string(kApplication) + ".tunnel";
  protocol.serverAddress = std::string(trelk::e2e::TunnelNamespaces::kProxyAddress) + ":1080";
  protocol.providerConfiguration = trelk::plist::Dictionary{
      {"configuration", trelk::plist::Value::data(trelk::plist::Data(inner.begin(), inner.end()))}};
  helper::ConfigurationRecord record;
  record.localizedDescription = "Far";
  record.enabled = true;
  record.protocol = protocol;
  return record.toJson();
}

// Reads events until the tunnel's status is `status`; false when the stream ends first.
bool StatusBecomes(LineClient& client, std::vector<Json>& passed, int status) {
  for (;;) {
    for (const Json& event : passed)
      if (event.value("event", "") == "status" && event.value("status", -1) == status) return true;
    passed.clear();
    const auto line = client.ReadLine();
    if (!line) return false;
    passed.push_back(Json::parse(*line, nullptr, false));
  }
}

// As a member: greets the helper, and starts the tunnel saved before (saving it first when there
// is none) or stops it; 0 once the helper reports it on or off. Each answer must come within a few
// seconds.
int StartOrStop(const fs::path& socket, const Json& configuration, bool start) {
  const auto began = std::chrono::steady_clock::now();
  LineClient client(socket);
  if (!Greet(client)) return Fail("no hello");
  std::vector<Json> passed;
  Json all = trelk::tunneld::testing::Ask(client, 2, helper::op::loadAll, Json::object(), passed);
  if (!all.is_object()) return Fail("no list of configurations");
  if (all["configurations"].empty()) {
    const Json saved =
        trelk::tunneld::testing::Ask(client, 3, helper::op::save, {{"configuration", configuration}}, passed);
    if (!saved.value("ok", false)) return Fail("the save failed: " + saved.dump());
    all = trelk::tunneld::testing::Ask(client, 4, helper::op::loadAll, Json::object(), passed);
  }
  const std::string identifier = all["configurations"][0].value("identifier", "");
  if (std::chrono::steady_clock::now() - began > std::chrono::seconds(5))
    return Fail("the helper took more than 5 s to answer");
  const Json asked = trelk::tunneld::testing::Ask(client, 5, start ? helper::op::start : helper::op::stop,
                                                  {{"identifier", identifier}}, passed);
  if (!asked.value("ok", false)) return Fail("refused: " + asked.dump());
  return StatusBecomes(client, passed, start ? 3 : 1) ? 0 : Fail("the tunnel never got there");
}

// A user outside the group floods the running tunnel with more UDP flows than the helper's
// descriptors allow, then thousands of TCP connections. The helper stays idle and quiet, root and
// a member are answered at once, the member stops the tunnel, and the next tunnel carries a
// download with every descriptor it had.
TEST_F(TunneldConnectionsTest, AFloodOfFlowsFromAnyUserLeavesTheHelperInReach) {
  using Sink = trelk::e2e::FloodSink;
  constexpr const char* kWeb = "10.82.0.1";
  constexpr const char* kPage = "through the tunnel\n";
  ASSERT_TRUE(network_.AddFarAddress(kWeb));
  network_.SetFarHosts({});
  trelk::e2e::FarProxy proxy(network_, folder_.path());
  ASSERT_EQ(proxy.Start(), "");
  trelk::e2e::HttpServer web(network_.far(), kWeb, 80, [&](const trelk::e2e::HttpRequest&) { return kPage; });
  ASSERT_EQ(web.error(), "");
  const trelk::e2e::FloodSink sink(network_);
  ASSERT_EQ(sink.error(), "");
  Serve();
  // A limit that a few hundred flows fill.
  ASSERT_EQ(trelk::e2e::Execute({"prlimit", "--pid", std::to_string(helper_->pid()), "--nofile=512:512"}), 0);
  const As member = Member();
  const SystemUser outsider;
  ASSERT_TRUE(outsider.ok());
  const Json configuration = TunnelConfiguration(proxy);
  const auto startOrStop = [&](bool start) {
    Child child([&] { return StartOrStop(Socket(), configuration, start); }, member);
    return child.Wait();
  };
  ASSERT_EQ(startOrStop(true), 0) << helper_->Log();
  const int descriptors = trelk::e2e::FlowDescriptors(helper_->Log());
  ASSERT_GT(descriptors, 0) << helper_->Log();
  ASSERT_LT(descriptors, 512);

  {
    // Each UDP flow holds two descriptors: as many flows as there are descriptors want twice
    // what the helper leaves for them; the connections then find none left.
    trelk::e2e::FlowFlood datagrams({network_.client(), outsider.uid(), trelk::e2e::FlowFlood::kNoGroup,
                                     Sink::kAddress, descriptors, Sink::kFirstUdpPort, 0, 0});
    ASSERT_TRUE(datagrams.Sent()) << helper_->Log().substr(0, 4000);
    trelk::e2e::FlowFlood connections({network_.client(), outsider.uid(), trelk::e2e::FlowFlood::kNoGroup,
                                       Sink::kAddress, 0, 0, 2000, Sink::kTcpPort});
    ASSERT_TRUE(connections.Sent()) << helper_->Log().substr(0, 4000);
    std::string body;
    EXPECT_NE(trelk::e2e::Curl(network_.client(), std::string("http://") + kWeb + "/", &body), 0)
        << "the flood holds every descriptor the flows may have";
    const double before = trelk::e2e::ProcessorSeconds(helper_->pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double busy = trelk::e2e::ProcessorSeconds(helper_->pid()) - before;
    EXPECT_LT(busy, 1.5) << "the helper is busy with the flood";

    const auto began = std::chrono::steady_clock::now();
    LineClient root(Socket());
    EXPECT_TRUE(Greet(root)) << "root is served";
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    Child answered(
        [&] {
          const auto asked = std::chrono::steady_clock::now();
          LineClient client(Socket());
          if (!Greet(client)) return Fail("no hello");
          if (Ask(client, 2, helper::op::ping) != helper::okReply(2, Json::object()))
            return Fail("no answer");
          return std::chrono::steady_clock::now() - asked < std::chrono::seconds(5) ? 0 : Fail("too slow");
        },
        member);
    EXPECT_EQ(answered.Wait(), 0) << "the member is served";
    EXPECT_EQ(startOrStop(false), 0) << "the member stops the tunnel\n" << helper_->Log().substr(0, 4000);
    EXPECT_EQ(datagrams.End(), 0);
    EXPECT_EQ(connections.End(), 0);
  }
  EXPECT_TRUE(trelk::e2e::Eventually([&] { return network_.TunnelDown(); }));
  const std::string log = helper_->Log();
  // Refusals come at most once a second; a line for each flow that got its descriptors may come
  // besides, when the proxy is too slow for its dial.
  EXPECT_LE(trelk::e2e::LinesWith(log, "refused: ").size(), 40u) << log.substr(0, 4000);
  EXPECT_LT(log.size(), 128u * 1024) << log.substr(0, 4000);
  EXPECT_THAT(log, HasSubstr("refused: descriptor budget reached"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("could not accept")));

  ASSERT_EQ(startOrStop(true), 0) << helper_->Log();
  EXPECT_EQ(trelk::e2e::FlowDescriptors(helper_->Log()), descriptors)
      << "the flooded run left descriptors open";
  std::string body;
  EXPECT_EQ(trelk::e2e::Curl(network_.client(), std::string("http://") + kWeb + "/", &body), 0)
      << helper_->Log();
  EXPECT_EQ(body, kPage);
  ASSERT_FALSE(web.Requests().empty());
  EXPECT_EQ(web.Requests().back().peer, trelk::e2e::FarProxy::kExternalAddress);
  EXPECT_EQ(startOrStop(false), 0);
  ExpectServing();
}

}  // namespace
