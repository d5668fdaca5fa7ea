// trelk-tunneld: the privileged tunnel helper. It keeps each user's VPN configurations, runs the
// machine's tunnel for them and keeps its log, for the applications that reach it on its socket.
#include <signal.h>

#include <asio.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "trelk-tunnel/netns.h"
#include "trelk-tunnel/tun_setup.h"
#include "trelk-tunnel/tunnel_config.h"
#include "trelk-tunneld/configuration_store.h"
#include "trelk-tunneld/daemon_log.h"
#include "trelk-tunneld/helper.h"
#include "trelk-tunneld/packet_tunnel.h"
#include "trelk-tunneld/peer.h"
#include "trelk-tunneld/server.h"
#include "trelk.h"
#include "vpn/helper_protocol.h"

namespace {

using namespace trelk::tunneld;

constexpr const char* kUsage =
    "usage: trelk-tunneld [--socket PATH] [--group NAME] [--state FOLDER] [--netns NAME]\n"
    "                     [--idle-timeout SECONDS] [--threads N]\n"
    "\n"
    "Serves the tunnel for the applications of root and of the members of one group.\n"
    "\n"
    "  --socket PATH    where to listen (default $TRELK_TUNNELD_SOCKET, else "
    "/run/trelk-tunneld/tunneld.sock)\n"
    "  --group NAME     the group whose members may use the helper (default trelk)\n"
    "  --state FOLDER   where the saved configurations are kept (default /var/lib/trelk-tunneld)\n"
    "  --netns NAME     run the tunnel inside the network namespace NAME (made by ip netns add)\n"
    "  --idle-timeout SECONDS\n"
    "                   close a connection that has said hello after this long without a request\n"
    "                   (default 600)\n"
    "  --threads N      run the engine on N threads, one per queue of the tun (1 to 64; by default\n"
    "                   one per processor the helper may run on, at most 8)\n"
    "  --help           this text\n";

struct Arguments {
  std::filesystem::path socket;
  std::string group = "trelk";
  std::filesystem::path state = "/var/lib/trelk-tunneld";
  std::optional<std::string> netns;
  std::chrono::seconds idleTimeout = trelk::vpn::helper::kIdleTimeout;
  std::uint32_t threads = 0;  // one per processor
};

// Precedence runs from the built-in default through the environment to the command line. Each pass
// of the loop consumes an option and its value, so a repeated option keeps its last value:
// "--socket /a --socket /b" listens on /b. The error text is set only when nothing is returned.
std::optional<Arguments> Parse(int argc, char** argv, std::string& error) {
  Arguments arguments;
  const char* fromEnvironment = std::getenv(std::string(trelk::vpn::helper::kSocketPathVariable).c_str());
  // A variable that is set but empty counts as unset.
  arguments.socket = fromEnvironment != nullptr && *fromEnvironment != '\0'
                         ? std::filesystem::path(fromEnvironment)
                         : std::filesystem::path(std::string(trelk::vpn::helper::kDefaultSocketPath));
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // The name is tested before the value, so a misspelt last option is reported as unknown and
    // not as lacking a value. Help is known only to Run, and only as the sole argument.
    if (option != "--socket" && option != "--group" && option != "--state" && option != "--netns" &&
        option != "--idle-timeout" && option != "--threads") {
      error = "unknown argument " + option;
      return std::nullopt;
    }
    // The count must be tested first, because argv ends in a null pointer that the second test
    // would read through. A value that looks like an option is taken as it stands: "--group
    // --state" asks for a group named "--state".
    if (i + 1 == argc || argv[i + 1][0] == '\0') {
      error = option + " needs a value";
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (option == "--socket") arguments.socket = value;
    if (option == "--group") arguments.group = value;
    if (option == "--state") arguments.state = value;
    if (option == "--netns") arguments.netns = value;
    if (option == "--idle-timeout") {
      std::uint32_t seconds = 0;
      const auto [end, failed] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // Comparing the end pointer refuses trailing text: "60s" parses as 60 but stops at the "s".
      // A sign, a leading blank or a number beyond 32 bits already fails in from_chars.
      if (failed != std::errc() || end != value.data() + value.size() || seconds == 0) {
        error = "--idle-timeout needs a whole number of seconds above 0";
        return std::nullopt;
      }
      arguments.idleTimeout = std::chrono::seconds(seconds);
    }
    if (option == "--threads") {
      const std::optional<std::uint32_t> threads = trelk::tunsetup::ParseThreads(value);
      if (!threads) {
        error = "--threads needs a number from 1 to 64";
        return std::nullopt;
      }
      arguments.threads = *threads;
    }
  }
  return arguments;
}

// Exit code 1 stands for a failed start or an exception, while unusable arguments give 2.
int Fail(const std::string& message) {
  LogLine(message);
  return 1;
}

void EngineLine(int level, const char* message) {
  LogLine(trelk::tunnelconfig::EngineLogLine(level, message));
}

// The order of the steps matters: signals are blocked first, then the namespace is entered, and
// the socket is served only once the helper and tunnel are joined.
int Run(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string error;
  const auto arguments = Parse(argc, argv, error);
  if (!arguments) {
    LogLine(error + " (see trelk-tunneld --help)");
    return 2;
  }
  // Blocked before any thread exists, so only the signal set below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads inherit this mask. A stop signal that arrives during the setup stays pending until the
  // mask is lifted below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection whose client has gone then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  PacketTunnelSettings tunnelSettings;
  tunnelSettings.network.queues = arguments->threads;
  if (arguments->netns) {
    // Before any thread starts: threads made later are inside too.
    const auto moved = trelk::tunsetup::EnterNetworkNamespace(*arguments->netns);
    if (!moved) return Fail(moved.error());
    tunnelSettings.resolverFile = trelk::tunsetup::NamespaceResolverFile(*arguments->netns);
    // The machine's resolved serves the machine's own links, never a namespace's.
    tunnelSettings.useResolved = false;
  }
  const auto group = GroupNamed(arguments->group);
  if (!group) return Fail(group.error());

  // Installed before any session can start the engine, so its first lines reach the log too.
  trelk_set_log_sink(EngineLine, 1);
  // The hint tells asio that a single thread runs the loop; other threads may still post work to
  // it.
  asio::io_context io(1);
  ConfigurationStore store(arguments->state);
  TunnelThread tunnel(io, tunnelSettings);
  Helper helper({*group, arguments->group}, store, tunnel);
  // The helper needs the tunnel at construction and the tunnel needs the helper, so the second
  // half of the link is made here, before the first client can connect.
  tunnel.Attach(helper);
  const ServerSettings serverSettings{
      .socketPath = arguments->socket, .socketGroup = *group, .idleTimeout = arguments->idleTimeout};
  if (auto serving = Serve(io, helper, serverSettings); !serving) return Fail(serving.error());

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Unblocked only after the signal set has installed its handlers; the other way round, a signal
  // pending from the setup would kill the process by its default action.
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  signals.async_wait([&](const asio::error_code& failed, int number) {
    // The error only silences the log line; the loop is stopped either way.
    if (!failed) LogLine(std::string("stopping on ") + strsignal(number));
    io.stop();
  });
  LogLine("serving on " + arguments->socket.string() + " for root and the group " + arguments->group);
  io.run();
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing, so a requested stop still exits
  // with 0.
  std::filesystem::remove(arguments->socket, ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    return Fail(error.what());
  }
}
