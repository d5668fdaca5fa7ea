// trelk-tunnel in network namespaces made here: a client namespace whose way out is a veth to a
// far namespace acting as its gateway, with the proxy's addresses on the far side.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "trelk-tunnel/tun_setup.h"
#include "tunnel_fixture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
using trelk::e2e::Execute;
using trelk::e2e::HasRoute;
using trelk::e2e::IpJson;
using trelk::e2e::ReadFile;

// Runs the trelk-tunnel program as a child process and judges it from outside, by its messages,
// its exit status and what the ip tool reports about a network namespace. Most tests follow one
// path: build the namespaces, send the configuration through standard input and close it, read
// standard error up to the line that says the tunnel is up, look at the network, send a signal,
// read the remaining messages and collect the exit status. The messages are read to their end
// before waiting, because a child blocked on a full pipe would never exit. The last step checks
// that the namespace is as it was before.
constexpr const char* kPassword = "Pa55-w0rd-secret";
constexpr const char* kProfile = "5E7D0000-0000-4000-8000-00000000A1A1";

// The defaults describe a valid SOCKS5 proxy, so a refusal case changes a single value, such as
// kind "socks4" or port 0. The password is always kPassword, which the tests then look for in the
// log.
std::string TunnelConfig(const std::string& host, int port = 1080, const std::string& kind = "socks5") {
  return Json{
      {"profileID", kProfile},
      {"config",
       {{"kind", kind}, {"host", host}, {"port", port}, {"username", "user1"}, {"password", kPassword}}}}
      .dump();
}

// A child process with pipes to its standard input and from its standard output and error.
// `prepare` runs in the child just before it executes argv (it must be async-signal-safe).
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, bool (*prepare)() = nullptr) {
    signal(SIGPIPE, SIG_IGN);  // a child that exits early must not take the test with it
    int in[2], out[2], err[2];
    // Close-on-exec makes the original pipe ends vanish in the child, while the copies made by
    // dup2 stay. Otherwise the child would hold the write end of its own input and never see it
    // end. If a pipe fails, pid_ stays -1 and Started() is false.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    // The argument array is built before the fork, so the child has no memory to allocate. It
    // points into argv's strings and ends with the null pointer execvp needs.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // `prepare` comes after the redirections. _exit skips the exit handlers and buffered output
      // copied from the test process, which exit would run a second time.
      if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
          dup2(err[1], STDERR_FILENO) < 0 || (prepare != nullptr && !prepare()))
        _exit(127);
      // execvp comes back only when it fails; the child then ends with 127, the status a shell
      // gives for a command it cannot find.
      execvp(args[0], args.data());
      _exit(127);
    }
    // The parent drops the child's ends. While it held the write ends of output and error, reading
    // those pipes would never reach their end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
    stderr_ = fdopen(err[0], "r");
  }
  // A failed assertion can leave a test with the child still running, so it is killed and reaped
  // here. After an earlier Wait, pid_ is -1 and nothing is signalled.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    CloseInput();
    if (stdout_ != nullptr) fclose(stdout_);
    if (stderr_ != nullptr) fclose(stderr_);
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // A pipe may take only part of the text, so the rest is sent in further rounds. An error, such
  // as the child having exited already, ends the sending quietly; the test then sees the reason in
  // the child's messages and status.
  void Send(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t wrote = write(stdin_, text.data() + done, text.size() - done);
      if (wrote <= 0) return;
      done += static_cast<std::size_t>(wrote);
    }
  }
  // May be called twice: the descriptor is forgotten after closing, so the destructor does not
  // close a number that has since been reused.
  void CloseInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  // Reads standard error up to a line holding `wanted`, or to its end; returns what it read.
  std::string ErrorUntil(const std::string& wanted) {
    std::string seen;
    char* line = nullptr;
    std::size_t size = 0;
    // getline keeps one buffer and enlarges it as needed, so it is freed once after the loop. An
    // empty `wanted` matches no line and so reads to the end.
    while (getline(&line, &size, stderr_) > 0) {
      seen += line;
      if (!wanted.empty() && std::string(line).find(wanted) != std::string::npos) break;
    }
    free(line);
    return seen;
  }
  // Returns once the last holder of the write end has closed it, normally when the child exits.
  // Call it before Wait, so that the child cannot block on a full pipe.
  std::string RestOfError() { return ErrorUntil(""); }
  std::string Output() {
    std::string text;
    // The character is kept as an int, because in a char the byte 0xFF could not be told from EOF.
    for (int c; (c = fgetc(stdout_)) != EOF;) text += static_cast<char>(c);
    return text;
  }
  // Call this only before Wait. Wait sets pid_ to -1, and kill with -1 addresses every process the
  // caller may signal.
  void Signal(int number) { kill(pid_, number); }
  // The exit status, or -1 when the child did not exit normally.
  int Wait() {
    int status = 0;
    // A signal arriving in the test process interrupts waitpid without the child having ended, so
    // the wait is repeated.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
  FILE* stderr_ = nullptr;
};

bool Ok(const std::vector<std::string>& argv) { return Execute(argv) == 0; }

// Gives each test a fresh pair of namespaces, so tests share no routes, devices or resolver files.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
    static std::atomic<int> counter{0};
    // The process id and a counter keep names apart between runs and tests. Process 4321 in its
    // second test gets id 43211, thus trelk-tt-43211-c and the device tt43211c. Device names are
    // kept short because Linux allows them 15 characters.
    const std::string id = std::to_string(getpid()) + std::to_string(counter++);
    client_ = "trelk-tt-" + id + "-c";
    far_ = "trelk-tt-" + id + "-f";
    veth_ = "tt" + id + "c";
    veth_far_ = "tt" + id + "f";
    // Set before the first step, so that TearDown also clears up a half-built network. After a
    // skip it stays false and nothing is deleted.
    made_ = true;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", client_},
        {"ip", "netns", "add", far_},
        {"ip", "link", "add", veth_, "netns", client_, "type", "veth", "peer", "name", veth_far_, "netns",
         far_},
        {"ip", "-n", client_, "link", "set", "lo", "up"},
        {"ip", "-n", client_, "link", "set", veth_, "up"},
        {"ip", "-n", client_, "addr", "add", "10.77.0.2/24", "dev", veth_},
        {"ip", "-n", client_, "addr", "add", "fd77::2/64", "dev", veth_, "nodad"},
        {"ip", "-n", client_, "route", "add", "default", "via", "10.77.0.1"},
        {"ip", "-n", client_, "-6", "route", "add", "default", "via", "fd77::1"},
        {"ip", "-n", far_, "link", "set", "lo", "up"},
        {"ip", "-n", far_, "link", "set", veth_far_, "up"},
        {"ip", "-n", far_, "addr", "add", "10.77.0.1/24", "dev", veth_far_},
        {"ip", "-n", far_, "addr", "add", "fd77::1/64", "dev", veth_far_, "nodad"},
        {"ip", "-n", far_, "addr", "add", "10.78.0.1/32", "dev", "lo"},
        {"ip", "-n", far_, "addr", "add", "fd78::1/128", "dev", "lo"},
    };
    for (const auto& step : steps) ASSERT_TRUE(Ok(step)) << step[3] << " " << step[4];
  }

  // Deleting the namespaces takes the veth pair with them. The resolver folder is an ordinary
  // folder of the machine and has to be removed separately.
  void TearDown() override {
    if (!made_) return;
    Execute({"ip", "netns", "del", client_});
    Execute({"ip", "netns", "del", far_});
    fs::remove_all(fs::path("/etc/netns") / client_);
  }

  // The place where ip netns exec looks for a namespace's own resolver file, which it mounts over
  // /etc/resolv.conf.
  fs::path ResolverFile() const { return fs::path("/etc/netns") / client_ / "resolv.conf"; }

  std::vector<std::string> Tunnel() const { return {TRELK_TUNNEL_BINARY, "--netns", client_, "-"}; }
  // With --threads N, unless `threads` is 0.
  std::vector<std::string> Tunnel(std::uint32_t threads) const {
    if (threads == 0) return Tunnel();
    return {TRELK_TUNNEL_BINARY, "--netns", client_, "--threads", std::to_string(threads), "-"};
  }

  // Asks the kernel which route it would take for the address. This tests the outcome of all
  // routes together, where Routes only lists them.
  Json RouteGet(const std::string& address) const {
    return IpJson({"ip", "-j", "-n", client_, "route", "get", address});
  }

  Json Routes(const char* family) const {
    return IpJson({"ip", "-j", "-n", client_, family, "route", "show"});
  }

  bool TunExists() const { return Ok({"ip", "-n", client_, "link", "show", "dev", "trelk0"}); }

  // Nothing of the tunnel left in the client namespace, and the way out as it was.
  void ExpectNothingLeft() const {
    EXPECT_FALSE(TunExists());
    // ip prints a host route without its /32 or /128, so the bare proxy address is what a leftover
    // would show.
    for (const char* family : {"-4", "-6"}) {
      for (const auto& route : Routes(family)) {
        const std::string destination = route.value("dst", "");
        EXPECT_NE(destination, "10.78.0.1") << "a host route for the proxy stayed";
        EXPECT_NE(destination, "fd78::1") << "a host route for the proxy stayed";
      }
    }
    // Besides having no leftovers, both proxy addresses must again be reached through the original
    // gateways.
    EXPECT_EQ(RouteGet("10.78.0.1")[0].value("gateway", ""), "10.77.0.1");
    EXPECT_EQ(RouteGet("fd78::1")[0].value("gateway", ""), "fd77::1");
    // concat appends without a separator, giving resolv.conf.trelk-saved beside the resolver file.
    EXPECT_FALSE(fs::exists(fs::path(ResolverFile()).concat(".trelk-saved")));
  }

  std::string client_, far_, veth_, veth_far_;
  bool made_ = false;
};

// One full run: `proxy` and `other` are of different address families, so each case shows one
// family's far address kept outside and the other's drawn in.
struct RunCase {
  const char* proxy;    // the proxy host, kept outside the tunnel
  const char* other;    // an address on the far side that must go into the tunnel
  const char* gateway;  // the proxy's gateway
  int stop_signal;
  bool had_resolver_file;
  std::uint32_t threads;  // --threads, 0: none given
};

class TunnelRun : public TunnelTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(TunnelRun, SetsUpTheTunnelAndRemovesEverythingOnTheStopSignal) {
  const RunCase& c = GetParam();
  const std::string previous = "nameserver 10.77.0.1\n";
  if (c.had_resolver_file) {
    fs::create_directories(ResolverFile().parent_path());
    std::ofstream(ResolverFile()) << previous;
  }

  Child tunnel(Tunnel(c.threads));
  ASSERT_TRUE(tunnel.Started());
  tunnel.Send(TunnelConfig(c.proxy));
  tunnel.CloseInput();
  // This line is the sign that the setup is finished; looking at the network earlier would race
  // with it. If the child gives up instead, the read ends with its output and the next assertion
  // prints the reason.
  std::string log = tunnel.ErrorUntil("tunnel up");
  ASSERT_THAT(log, HasSubstr("tunnel up on trelk0")) << log;

  // A queue of the tun for each of the engine's shards.
  const std::uint32_t shards = trelk::tunsetup::QueueCount(c.threads);
  const Json details = IpJson({"ip", "-j", "-d", "-n", client_, "link", "show", "dev", "trelk0"});
  ASSERT_EQ(details.size(), 1u);
  const Json tun = details[0]["linkinfo"]["info_data"];
  EXPECT_EQ(tun.value("numqueues", 1u), shards) << details;  // shown only for several
  EXPECT_EQ(tun.value("multi_queue", false), shards > 1) << details;
  if (shards > 1) {
    EXPECT_THAT(log, HasSubstr("engine: " + std::to_string(shards) + " shards, one per tun queue"));
  } else {
    EXPECT_THAT(log, Not(HasSubstr(" shards, one per tun queue")));
  }

  const Json links = IpJson({"ip", "-j", "-n", client_, "addr", "show", "dev", "trelk0"});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].value("mtu", 0), 1500);
  EXPECT_THAT(links[0]["flags"].get<std::vector<std::string>>(), ::testing::Contains("UP"));
  std::vector<std::string> addresses;
  for (const auto& address : links[0]["addr_info"])
    if (address.value("scope", "") == "global")  // the kernel adds a link-local one of its own
      addresses.push_back(address.value("local", "") + "/" + std::to_string(address.value("prefixlen", 0)));
  EXPECT_THAT(addresses, ::testing::UnorderedElementsAre("198.18.0.1/30", "fd54:726c:6b00::1/64"));

  const Json v4 = Routes("-4");
  const Json v6 = Routes("-6");
  EXPECT_TRUE(HasRoute(v4, "0.0.0.0/1", "trelk0")) << v4;
  EXPECT_TRUE(HasRoute(v4, "128.0.0.0/1", "trelk0")) << v4;
  EXPECT_TRUE(HasRoute(v6, "::/1", "trelk0")) << v6;
  EXPECT_TRUE(HasRoute(v6, "8000::/1", "trelk0")) << v6;
  EXPECT_TRUE(HasRoute(v4, "default", veth_)) << "the default route is left alone: " << v4;

  // The proxy itself must stay reachable through the veth; if its address were routed into the
  // tunnel, the tunnel's own connections would loop back into it.
  const Json proxy = RouteGet(c.proxy);
  EXPECT_EQ(proxy[0].value("dev", ""), veth_) << proxy;
  EXPECT_EQ(proxy[0].value("gateway", ""), c.gateway) << proxy;
  for (const char* inside : {c.other, "192.0.2.1", "2001:db8::1", "198.18.0.2", "fd54:726c:6b00::2"})
    EXPECT_EQ(RouteGet(inside)[0].value("dev", ""), "trelk0") << inside;

  EXPECT_THAT(ReadFile(ResolverFile()), HasSubstr("nameserver 198.18.0.2\nnameserver fd54:726c:6b00::2\n"));

  tunnel.Signal(c.stop_signal);
  log += tunnel.RestOfError();
  EXPECT_EQ(tunnel.Wait(), 0) << log;
  // The log now runs from the first message to the last, so the password must be absent from the
  // shutdown messages too.
  EXPECT_THAT(log, Not(HasSubstr(kPassword)));

  ExpectNothingLeft();
  // An existing resolver file must come back with its old text. Where there was none, the folder
  // made for it must go as well.
  if (c.had_resolver_file) {
    EXPECT_EQ(ReadFile(ResolverFile()), previous);
  } else {
    EXPECT_FALSE(fs::exists(ResolverFile().parent_path())) << "the folder made for the resolver file stayed";
  }
}

// Between them the cases cover a proxy of each family, the three stop signals, a resolver file
// present and absent, and no, one and several threads.
INSTANTIATE_TEST_SUITE_P(Cases, TunnelRun,
                         ::testing::Values(RunCase{"10.78.0.1", "fd78::1", "10.77.0.1", SIGTERM, false, 0},
                                           RunCase{"fd78::1", "10.78.0.1", "fd77::1", SIGINT, true, 1},
                                           RunCase{"10.78.0.1", "fd78::1", "10.77.0.1", SIGHUP, true, 3}));

// `config` is sent as it stands, so it may be broken JSON; `error` is a part of the last line the
// tool must print.
struct BadCase {
  const char* name;
  std::string config;
  const char* error;
};

class TunnelRefusal : public TunnelTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(TunnelRefusal, SaysWhyAndLeavesNothingBehind) {
  Child tunnel(Tunnel());
  ASSERT_TRUE(tunnel.Started());
  tunnel.Send(GetParam().config);
  tunnel.CloseInput();
  const std::string log = tunnel.RestOfError();
  // Status 1 means that the tunnel could not be set up; a wrong command line gives 2, as the usage
  // tests below expect.
  EXPECT_EQ(tunnel.Wait(), 1) << log;
  ASSERT_FALSE(log.empty());
  // Cuts out the last line. The log ends in a newline, so the search for the one before it starts
  // at size - 2. For "a\nbc\n" it starts at 3, finds 1 and leaves "bc\n". With a single line rfind
  // gives npos, and npos + 1 wraps to 0, the whole log.
  const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_THAT(last, ::testing::StartsWith("trelk-tunnel: ")) << log;
  EXPECT_THAT(last, HasSubstr(GetParam().error)) << log;
  // Only the start of the password is searched for, so a message that quotes a shortened piece of
  // the configuration is caught too.
  EXPECT_THAT(log, Not(HasSubstr("Pa55")));
  ExpectNothingLeft();
  EXPECT_FALSE(fs::exists(ResolverFile().parent_path()));
}

// The first text lacks its closing brace but holds the password, so a parser message that quotes
// its input would give it away. The port 0 case gets as far as the engine, so its cleanup has more
// to undo than the others.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelRefusal,
    ::testing::Values(BadCase{"NotJson", std::string("{\"password\":\"") + kPassword + "\"",
                              "is not valid JSON"},
                      BadCase{"UnknownKind", TunnelConfig("10.78.0.1", 1080, "socks4"),
                              "needs \"profileID\" (a UUID) and \"config\""},
                      BadCase{"UnresolvableHost", TunnelConfig(""), "could not resolve the proxy host \"\""},
                      BadCase{"EngineRefusesThePort", TunnelConfig("10.78.0.1", 0),
                              "the engine did not start: the proxy port is out of range: 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A killed run cannot clean up: the tun device goes with the process, the proxy's host route and
// the resolver file stay until the next run, which takes them over and removes them at its end.
TEST_F(TunnelTest, TheNextRunHealsWhatAKilledRunLeft) {
  const std::string previous = "nameserver 10.77.0.1\n";
  fs::create_directories(ResolverFile().parent_path());
  std::ofstream(ResolverFile()) << previous;
  {
    Child killed(Tunnel());
    ASSERT_TRUE(killed.Started());
    killed.Send(TunnelConfig("10.78.0.1"));
    killed.CloseInput();
    const std::string log = killed.ErrorUntil("tunnel up");
    ASSERT_THAT(log, HasSubstr("tunnel up on trelk0")) << log;
    // SIGKILL cannot be caught, so none of the tool's cleanup runs. Waiting for the end makes sure
    // the process has let go of the tun device before it is looked for.
    killed.Signal(SIGKILL);
    killed.Wait();
  }
  EXPECT_FALSE(TunExists());
  // The host route leads over the veth and not the tun, so it outlives the device and the process.
  const Json left = IpJson({"ip", "-j", "-n", client_, "route", "show", "10.78.0.1/32"});
  ASSERT_EQ(left.size(), 1u) << left;
  // ip gives the route's protocol as text, and 84 is the number expected on the route the tool
  // added.
  EXPECT_EQ(left[0].value("protocol", ""), "84");
  EXPECT_THAT(ReadFile(ResolverFile()), HasSubstr("nameserver 198.18.0.2"));

  Child next(Tunnel());
  ASSERT_TRUE(next.Started());
  next.Send(TunnelConfig("10.78.0.1"));
  next.CloseInput();
  std::string log = next.ErrorUntil("tunnel up");
  ASSERT_THAT(log, HasSubstr("tunnel up on trelk0")) << log;
  next.Signal(SIGTERM);
  log += next.RestOfError();
  EXPECT_EQ(next.Wait(), 0) << log;
  ExpectNothingLeft();
  // The text from before the killed run must return. Had the second run saved the resolver file it
  // found, it would now restore the tunnel's nameservers.
  EXPECT_EQ(ReadFile(ResolverFile()), previous);
}

TEST_F(TunnelTest, RunsOnIpv4AloneWhereIpv6IsSwitchedOff) {
  // The "default" setting applies to devices created from now on. The new tun therefore gets no
  // IPv6, while the veth keeps its own and ExpectNothingLeft can still ask for the IPv6 route.
  ASSERT_TRUE(
      Ok({"ip", "netns", "exec", client_, "sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"}));
  Child tunnel(Tunnel());
  ASSERT_TRUE(tunnel.Started());
  tunnel.Send(TunnelConfig("10.78.0.1"));
  tunnel.CloseInput();
  std::string log = tunnel.ErrorUntil("tunnel up");
  ASSERT_THAT(log, HasSubstr("tunnel up on trelk0")) << log;

  const Json links = IpJson({"ip", "-j", "-n", client_, "addr", "show", "dev", "trelk0"});
  ASSERT_EQ(links.size(), 1u);
  // A single entry also rules out a link-local IPv6 address.
  ASSERT_EQ(links[0]["addr_info"].size(), 1u) << links;
  EXPECT_EQ(links[0]["addr_info"][0].value("local", ""), "198.18.0.1");
  EXPECT_TRUE(HasRoute(Routes("-4"), "0.0.0.0/1", "trelk0"));
  EXPECT_FALSE(HasRoute(Routes("-6"), "::/1", "trelk0"));
  // fd54 begins the tunnel's IPv6 resolver address, which would be unreachable here.
  EXPECT_EQ(ReadFile(ResolverFile()).find("fd54"), std::string::npos);

  tunnel.Signal(SIGTERM);
  log += tunnel.RestOfError();
  EXPECT_EQ(tunnel.Wait(), 0) << log;
  ExpectNothingLeft();
}

TEST_F(TunnelTest, LeavesAnotherDeviceOfTheSameNameAlone) {
  // A device made by ip tuntap is persistent and stays without a process holding it, so the tool
  // finds the name taken.
  ASSERT_TRUE(Ok({"ip", "-n", client_, "tuntap", "add", "dev", "trelk0", "mode", "tun"}));
  Child tunnel(Tunnel());
  ASSERT_TRUE(tunnel.Started());
  tunnel.Send(TunnelConfig("10.78.0.1"));
  tunnel.CloseInput();
  const std::string log = tunnel.RestOfError();
  EXPECT_EQ(tunnel.Wait(), 1);
  // The whole output is compared, so the refusal must be the only thing the tool says.
  EXPECT_EQ(log, "trelk-tunnel: a device named trelk0 already exists (is another tunnel running?)\n");
  EXPECT_TRUE(TunExists());
  // ExpectNothingLeft would demand that trelk0 is gone, but here it must stay, so the route and
  // the resolver folder are checked by themselves.
  EXPECT_EQ(RouteGet("10.78.0.1")[0].value("gateway", ""), "10.77.0.1");
  EXPECT_FALSE(fs::exists(ResolverFile().parent_path()));
}

// In a mount namespace of its own the child sees an empty /dev/net, as on a system without tun.
bool HideTun() {
  // The order matters: the child first gets its own mount namespace, then its mounts are made
  // private, and only then is the empty folder mounted. Without the private step the mount could
  // spread to the machine's own /dev/net. These are plain system calls, as code between fork and
  // exec requires.
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", "/dev/net", "tmpfs", 0, nullptr) == 0;
}

TEST_F(TunnelTest, SaysThatTunDevicesAreMissing) {
  Child tunnel(Tunnel(), HideTun);
  ASSERT_TRUE(tunnel.Started());
  tunnel.Send(TunnelConfig("10.78.0.1"));
  tunnel.CloseInput();
  const std::string log = tunnel.RestOfError();
  EXPECT_EQ(tunnel.Wait(), 1);
  EXPECT_EQ(
      log,
      "trelk-tunnel: /dev/net/tun is missing: this system offers no tun devices (load the tun module)\n");
  ExpectNothingLeft();
}

// Without the capabilities it needs the tool says which one in one line.
struct PrivilegeCase {
  const char* name;
  bool inside_namespace;  // --netns, or started inside the namespace by ip netns exec
  // The expected message without the program's name; a %s in it stands for the client namespace,
  // whose name is known only once the test runs.
  const char* line;
};

class TunnelPrivileges : public TunnelTest, public ::testing::WithParamInterface<PrivilegeCase> {};

TEST_P(TunnelPrivileges, NamesTheMissingCapability) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to drop capabilities";
  // When root starts a program, its capabilities are limited by the bounding set. With that set
  // and the inheritable one emptied, the tool runs as user 0 but without capabilities.
  const std::vector<std::string> drop = {"setpriv", "--bounding-set=-all", "--inh-caps=-all",
                                         TRELK_TUNNEL_BINARY};
  std::vector<std::string> argv;
  if (GetParam().inside_namespace) {
    // ip netns exec mounts this file over /etc/resolv.conf, so even a tool that wrongly kept its
    // rights could never replace the machine's own file.
    fs::create_directories(ResolverFile().parent_path());
    std::ofstream(ResolverFile()) << "nameserver 10.77.0.1\n";
    // Entering the namespace needs the very rights being dropped, so ip netns exec comes first and
    // setpriv runs inside it.
    argv = {"ip", "netns", "exec", client_};
    argv.insert(argv.end(), drop.begin(), drop.end());
    argv.push_back("-");
  } else {
    argv = drop;
    // Here the tool is started outside and has to enter the namespace itself, which is the first
    // thing it lacks the right to do.
    argv.insert(argv.end(), {"--netns", client_, "-"});
  }
  Child tunnel(argv);
  ASSERT_TRUE(tunnel.Started());
  tunnel.Send(TunnelConfig("10.78.0.1"));
  tunnel.CloseInput();
  const std::string log = tunnel.RestOfError();
  EXPECT_EQ(tunnel.Wait(), 1);
  std::string line = GetParam().line;
  if (const auto name = line.find("%s"); name != std::string::npos) line.replace(name, 2, client_);
  // Compared as a whole, so a second line or a message from a later step fails the test.
  EXPECT_EQ(log, "trelk-tunnel: " + line + "\n");
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelPrivileges,
    ::testing::Values(PrivilegeCase{"EnteringTheNamespace", false,
                                    "entering the network namespace %s needs CAP_SYS_ADMIN: run as root"},
                      PrivilegeCase{"CreatingTheTun", true,
                                    "creating a tun device needs CAP_NET_ADMIN: run as root"}),
    [](const auto& info) { return std::string(info.param.name); });

// An HTTP proxy that answers every CONNECT with a refusal of the given text, until it is destroyed.
class RefusingProxy {
 public:
  RefusingProxy(const std::string& netns, const std::string& address, std::uint16_t port,
                const std::string& text) {
    auto listener = trelk::e2e::ListenIn(netns, address, port, 8);
    // On failure no thread is started and listener_ stays -1, which tells the destructor that
    // there is nothing to stop.
    if (!listener) {
      error_ = listener.error();
      return;
    }
    listener_ = *listener;
    // The descriptor and the reply are copied into the thread, so it uses no member of the object
    // while the constructor or destructor runs.
    thread_ = std::thread([fd = listener_, reply = "HTTP/1.1 403 " + text + "\r\n\r\n"] {
      for (int connection; (connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::string request;
        char buffer[1024];
        // A request may arrive in pieces, so reading goes on until the blank line that ends its
        // header, or until the client closes or fails. Connections are served one after another.
        for (ssize_t got; request.find("\r\n\r\n") == std::string::npos &&
                          (got = read(connection, buffer, sizeof buffer)) > 0;)
          request.append(buffer, static_cast<std::size_t>(got));
        (void)!write(connection, reply.data(), reply.size());
        close(connection);
      }
    });
  }
  ~RefusingProxy() {
    if (listener_ < 0) return;
    // The order is shutdown, join, close. Without the shutdown the thread would stay in accept and
    // join would never return; closing first could let the number be reused while the thread still
    // accepts on it.
    shutdown(listener_, SHUT_RDWR);  // ends the accept under way
    thread_.join();
    close(listener_);
  }
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;

  // Empty once it listens; otherwise why not.
  const std::string& error() const { return error_; }

 private:
  int listener_ = -1;
  std::string error_;
  std::thread thread_;
};

// An HTTP proxy's refusal reaches the engine's lines with the proxy's own text: a terminal title,
// an erased line and a forged last line. The tool prints all of it as inert text.
TEST_F(TunnelTest, AProxysTextNeverDrivesTheTerminal) {
  const RefusingProxy proxy(
      far_, "10.78.0.1", 8080,
      "\x1b]2;TITLE\a\x1b[2K\rtrelk-tunnel: stopped on Terminated, everything it set up is removed");
  ASSERT_EQ(proxy.error(), "");
  Child tunnel(Tunnel());
  ASSERT_TRUE(tunnel.Started());
  tunnel.Send(TunnelConfig("10.78.0.1", 8080, "http"));
  tunnel.CloseInput();
  std::string log = tunnel.ErrorUntil("tunnel up");
  EXPECT_THAT(log, HasSubstr("tunnel up on trelk0")) << log;
  std::string body;
  // The address is routed into the tunnel, so this request makes the engine send a CONNECT. The
  // download has to fail, and the refusal's text then reaches the log.
  EXPECT_NE(trelk::e2e::Curl(client_, "http://192.0.2.1/", &body), 0);
  tunnel.Signal(SIGTERM);
  log += tunnel.RestOfError();
  EXPECT_EQ(tunnel.Wait(), 0) << log;

  // Each control byte must appear spelled out: escape as \x1b, bell as \x07 and carriage return as
  // \r. The forged line then stays in the middle of the engine's own line.
  EXPECT_THAT(log,
              HasSubstr("the proxy refused CONNECT: 403 \\x1b]2;TITLE\\x07\\x1b[2K\\rtrelk-tunnel: stopped"))
      << log;
  // The byte is compared as unsigned, because the bytes of UTF-8 characters are negative where
  // char is signed. The ellipsis expected below consists of three such bytes.
  for (const char c : log)
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20)
        << "a control character reached the terminal";
  // The engine's own lines show the login cut, as the tool's do.
  EXPECT_THAT(log, HasSubstr("upstream=http://u\u2026@10.78.0.1:8080"));
  EXPECT_THAT(log, Not(HasSubstr("user1")));
}

// A descriptor limit that a few hundred flows fill.
bool LowDescriptorLimit() {
  // Set in the child just before exec, so the limit holds for the tool and leaves the test
  // process, which needs many descriptors itself, as it was.
  const rlimit files{512, 512};
  return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// A user's flood of flows through the tool's tunnel: thousands of TCP connections fill what the
// engine leaves its flows and a download is refused, and as soon as they end one goes through; then
// more UDP flows than the descriptors allow and the connections again. The tool stays idle and its
// log small throughout, and it stops on its signal leaving nothing behind.
TEST(TunnelFlood, LeavesTheToolIdleAndItsTunnelCarryingAgain) {
  if (const auto missing = trelk::e2e::MissingPrivileges(); !missing.empty()) GTEST_SKIP() << missing;
  using Sink = trelk::e2e::FloodSink;
  constexpr const char* kWeb = "10.82.0.1";
  constexpr const char* kPage = "through the tunnel\n";
  trelk::testpeers::TempDir folder;
  trelk::e2e::TunnelNamespaces network("tf");
  ASSERT_EQ(network.Make(), "");
  ASSERT_TRUE(network.AddFarAddress(kWeb));
  network.SetFarHosts({});
  trelk::e2e::FarProxy proxy(network, folder.path());
  ASSERT_EQ(proxy.Start(), "");
  trelk::e2e::HttpServer web(network.far(), kWeb, 80, [&](const trelk::e2e::HttpRequest&) { return kPage; });
  ASSERT_EQ(web.error(), "");
  const Sink sink(network);
  ASSERT_EQ(sink.error(), "");
  const trelk::testpeers::SystemUser outsider;
  ASSERT_TRUE(outsider.ok());

  Child tunnel({TRELK_TUNNEL_BINARY, "--netns", network.client(), "-"}, LowDescriptorLimit);
  ASSERT_TRUE(tunnel.Started());
  tunnel.Send(Json{{"profileID", kProfile},
                   {"config",
                    {{"kind", "socks5"},
                     {"host", trelk::e2e::TunnelNamespaces::kProxyAddress},
                     {"port", trelk::e2e::FarProxy::kPort},
                     {"username", proxy.username()},
                     {"password", proxy.password()}}}}
                  .dump());
  tunnel.CloseInput();
  std::string log = tunnel.ErrorUntil("tunnel up");
  ASSERT_THAT(log, HasSubstr("tunnel up on trelk0")) << log;
  // The tool's own log tells how many descriptors its flows may use. It must be fewer than the
  // limit of 512, since the process needs some for itself.
  const int descriptors = trelk::e2e::FlowDescriptors(log);
  ASSERT_GT(descriptors, 0) << log;
  ASSERT_LT(descriptors, 512);
  const std::string url = std::string("http://") + kWeb + "/";
  // Makes a plan with only the two counts left open; a count of 0 leaves out that kind of flow.
  // The flood runs under the user made above.
  const auto flood = [&](int datagrams, int connections) {
    return trelk::e2e::FlowFlood::Plan{network.client(), outsider.uid(), trelk::e2e::FlowFlood::kNoGroup,
                                       Sink::kAddress,   datagrams,      Sink::kFirstUdpPort,
                                       connections,      Sink::kTcpPort};
  };
  std::string body;
  {
    // 2000 connections exceed the limit of 512 by far, whatever share of it the flows get. The
    // block ends this flood before the next one starts.
    trelk::e2e::FlowFlood connections(flood(0, 2000));
    ASSERT_TRUE(connections.Sent());
    EXPECT_NE(trelk::e2e::Curl(network.client(), url, &body), 0) << "the connections hold every descriptor";
    EXPECT_EQ(connections.End(), 0);
  }
  // Descriptors come back only as the engine notices the closed connections, so the download is
  // retried until it succeeds.
  EXPECT_TRUE(trelk::e2e::Eventually([&] { return trelk::e2e::Curl(network.client(), url, &body) == 0; }));
  EXPECT_EQ(body, kPage);
  ASSERT_FALSE(web.Requests().empty());
  // The web server saw the proxy's outer address as its peer, so the page came through the proxy
  // and not by a direct route.
  EXPECT_EQ(web.Requests().back().peer, trelk::e2e::FarProxy::kExternalAddress);

  trelk::e2e::FlowFlood datagrams(flood(descriptors, 0));
  ASSERT_TRUE(datagrams.Sent());
  trelk::e2e::FlowFlood connections(flood(0, 2000));
  ASSERT_TRUE(connections.Sent());
  EXPECT_NE(trelk::e2e::Curl(network.client(), url, &body), 0) << "the flood holds every descriptor";
  // Measures processor time, not elapsed time. A thread spinning on the flood would use about 3
  // seconds within the 3 that follow; the limit of 1.5 is half of one core.
  const double before = trelk::e2e::ProcessorSeconds(tunnel.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_LT(trelk::e2e::ProcessorSeconds(tunnel.Pid()) - before, 1.5) << "the tool is busy with the flood";

  const auto stopping = std::chrono::steady_clock::now();
  // Both floods are still open at this point, so the tool has to stop under full load. They are
  // ended only after it has gone.
  tunnel.Signal(SIGTERM);
  log += tunnel.RestOfError();
  EXPECT_EQ(tunnel.Wait(), 0) << log;
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
  EXPECT_EQ(datagrams.End(), 0);
  EXPECT_EQ(connections.End(), 0);
  // Refusals come at most once a second; a line for each flow that got its descriptors may come
  // besides, when the proxy is too slow for its dial.
  EXPECT_LE(trelk::e2e::LinesWith(log, "refused: ").size(), 40u) << log.substr(0, 4000);
  // 128 KiB is 131072 bytes. The two floods open 4000 connections, so a line of just 33 bytes for
  // each would already exceed it.
  EXPECT_LT(log.size(), 128u * 1024) << log.substr(0, 4000);
  // Makes sure the limits above were tested with refusals taking place, and not with a log that is
  // short because nothing was refused.
  EXPECT_THAT(log, HasSubstr("refused: descriptor budget reached"));
  EXPECT_TRUE(network.TunnelDown());
}

TEST(TunnelUsage, IsShownWithoutArguments) {
  Child tunnel({TRELK_TUNNEL_BINARY});
  ASSERT_TRUE(tunnel.Started());
  const std::string log = tunnel.RestOfError();
  EXPECT_EQ(tunnel.Wait(), 2);
  EXPECT_THAT(log, ::testing::StartsWith("usage: trelk-tunnel [--netns NAME] [--threads N] CONFIG\n"));
}

TEST(TunnelUsage, RefusesAnIncompleteCommandLine) {
  // The cases are an option without its value, an unknown option, one holding control characters,
  // two configurations, and thread counts of 0, 65 and none. Each list has at least two entries,
  // which argv[1] in the messages relies on.
  for (const auto& argv : std::vector<std::vector<std::string>>{{TRELK_TUNNEL_BINARY, "--netns"},
                                                                {TRELK_TUNNEL_BINARY, "--bogus", "-"},
                                                                {TRELK_TUNNEL_BINARY, "--\x1b]2;T\a", "-"},
                                                                {TRELK_TUNNEL_BINARY, "a", "b"},
                                                                {TRELK_TUNNEL_BINARY, "--threads", "0", "-"},
                                                                {TRELK_TUNNEL_BINARY, "--threads", "65", "-"},
                                                                {TRELK_TUNNEL_BINARY, "--threads"}}) {
    Child tunnel(argv);
    ASSERT_TRUE(tunnel.Started());
    const std::string log = tunnel.RestOfError();
    EXPECT_EQ(tunnel.Wait(), 2) << argv[1];
    EXPECT_THAT(log, HasSubstr("(see trelk-tunnel --help)")) << argv[1];
    // Counts control characters other than the line ends, so the odd option must be echoed in
    // inert form. The test for c >= 0 leaves out bytes of UTF-8 characters, which are negative
    // where char is signed.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](char c) { return c != '\n' && c >= 0 && c < 0x20; }),
              0)
        << log;
  }
}

}  // namespace
