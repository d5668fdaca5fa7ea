// trelk-tunnel: holds the tun device and runs the engine over it until SIGINT or SIGTERM.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "trelk-tunnel/netns.h"
#include "trelk-tunnel/resolver_file.h"
#include "trelk-tunnel/tun_setup.h"
#include "trelk-tunnel/tunnel_config.h"
#include "trelk.h"
#include "values/text.h"

namespace {

using trelk::tunsetup::IpAddress;

// Printed to standard error with exit status 2 when the program is run bare, and to standard
// output with status 0 when help is asked for.
constexpr const char* kUsage =
    "usage: trelk-tunnel [--netns NAME] [--threads N] CONFIG\n"
    "\n"
    "Sends all traffic through the proxy of a tunnel configuration until SIGINT, SIGTERM or SIGHUP.\n"
    "\n"
    "  CONFIG        a file holding the tunnel configuration, or - for standard input:\n"
    "                {\"profileID\": UUID, \"config\": {\"kind\", \"host\", \"port\", \"username\", "
    "\"password\"}}\n"
    "  --netns NAME  set up the tunnel inside the network namespace NAME (made by ip netns add)\n"
    "  --threads N   run the engine on N threads, one per queue of the tun (1 to 64; by default one\n"
    "                per processor this process may run on, at most 8)\n"
    "  --help        this text\n";

// Every line the program writes goes out here. Lines carry what proxies, the engine and the
// configuration said; escaped, none of it drives the terminal or forges a line of its own.
void Say(const std::string& line) {
  // The line is passed as an argument and not as the format, so a percent sign in a message prints
  // as itself.
  std::fprintf(stderr, "trelk-tunnel: %s\n", trelk::values::text::escapedForLog(line).c_str());
}

// Hands back the exit status for a failed run, so callers can report and leave in one statement.
// Mistakes on the command line return 2 instead.
int Fail(const std::string& message) {
  Say(message);
  return 1;
}

struct Arguments {
  std::optional<std::string> netns;
  std::uint32_t threads = 0;  // one per processor
  std::string config;
};

// Sets error exactly when it returns nothing. Options and the configuration may come in any order:
// "--netns blue -" gives the namespace "blue" and the configuration "-". A repeated option
// overwrites the earlier value, but a second configuration is refused.
std::optional<Arguments> ParseArguments(int argc, char** argv, std::string& error) {
  Arguments arguments;
  bool have_config = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--netns") {
      if (i + 1 == argc) {
        error = "--netns needs a namespace name";
        return std::nullopt;
      }
      arguments.netns = argv[++i];
    } else if (argument == "--threads") {
      // A missing value and an unusable one both end up as nullopt here, so one message serves for
      // both.
      const std::optional<std::uint32_t> threads =
          i + 1 < argc ? trelk::tunsetup::ParseThreads(argv[i + 1]) : std::nullopt;
      if (!threads) {
        error = "--threads needs a number from 1 to 64";
        return std::nullopt;
      }
      arguments.threads = *threads;
      ++i;
    } else if (argument.size() > 1 && argument[0] == '-') {
      // A lone "-" has size 1 and does not get here: it falls through and is kept as the
      // configuration, meaning standard input.
      error = "unknown option " + argument;
      return std::nullopt;
    } else if (have_config) {
      error = "only one tunnel configuration can be given";
      return std::nullopt;
    } else {
      arguments.config = argument;
      have_config = true;
    }
  }
  if (!have_config) {
    error = "no tunnel configuration given";
    return std::nullopt;
  }
  return arguments;
}

// The caller must pass an empty error, because the check after the loop takes any text in it as a
// failed read. Run reuses the string that ParseArguments leaves empty on success.
std::optional<std::string> ReadAll(const std::string& source, std::string& error) {
  const bool from_stdin = source == "-";
  const int fd = from_stdin ? STDIN_FILENO : open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "could not open " + source + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the input, a negative count a failure. Both leave through the break, so
    // the clean-up below runs either way.
    if (got <= 0) {
      if (got < 0)
        error = "could not read " + (from_stdin ? std::string("standard input") : source) + ": " +
                std::strerror(errno);
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // The configuration holds a password. A plain memset of a buffer that is not read again may be
  // dropped by the compiler; explicit_bzero may not.
  explicit_bzero(buffer, sizeof buffer);
  if (!from_stdin) close(fd);
  if (!error.empty()) {
    trelk::tunnelconfig::Wipe(text);
    return std::nullopt;
  }
  return text;
}

// Threads that started before setns stay in the old namespace; running the program afresh
// starts every thread inside.
bool OtherThreadsRun() {
  std::size_t threads = 0;
  // The kernel lists one entry here per thread of this process: the main thread alone counts 1,
  // and one more thread makes it 2 and the answer true.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  return threads > 1;
}

// The engine's messages take the same way out through Say, so they get the program's prefix and
// are escaped too.
void LogToStandardError(int level, const char* message) {
  Say(trelk::tunnelconfig::EngineLogLine(level, message));
}

// Joined by single spaces, with none in front of the first address; an empty list gives an empty
// string.
std::string List(const std::vector<IpAddress>& addresses) {
  std::string text;
  for (const auto& address : addresses) text += (text.empty() ? "" : " ") + address.ToString();
  return text;
}

// Returns the exit status: 0 after a stop by signal or for help, 2 for a wrong command line, 1 for
// the other failures. Each set-up step relies on the ones before it, and the end of the function
// undoes them in reverse.
int Run(int argc, char** argv) {
  // The stop signals are taken by sigwait alone; blocking them before any engine thread exists
  // gives every thread the same mask. A closed terminal (SIGHUP) stops the tunnel the same way,
  // so the resolver file and the routes are never left behind by it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // A stop signal that arrives during the set-up stays pending until sigwait takes it, so it
  // cannot cut the set-up short. The mask and pending signals also survive the execv below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (argc == 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string error;
  const auto arguments = ParseArguments(argc, argv, error);
  if (!arguments) {
    Say(error + " (see trelk-tunnel --help)");
    return 2;
  }

  // This comes before the configuration is read: with "-", standard input can be read only once,
  // and a program started again afterwards would find it empty.
  if (arguments->netns) {
    const auto moved = trelk::tunsetup::EnterNetworkNamespace(*arguments->netns);
    if (!moved) return Fail(moved.error());
    // The new run comes through here with the same arguments. It goes on once
    // EnterNetworkNamespace reports false or only one thread is running.
    if (*moved && OtherThreadsRun()) {
      execv("/proc/self/exe", argv);
      // execv returns only when it failed.
      return Fail(std::string("could not run again inside the namespace: ") + std::strerror(errno));
    }
  }

  auto text = ReadAll(arguments->config, error);
  if (!text) return Fail(error);
  auto tunnel = trelk::tunnelconfig::DecodeTunnelConfiguration(*text);
  // Wiped before the result is checked, so the raw text is gone whether or not it could be
  // decoded.
  trelk::tunnelconfig::Wipe(*text);
  if (!tunnel) return Fail(tunnel.error());

  // Resolved before the tunnel takes the routes and DNS, so the answer comes from the network.
  const auto proxy_addresses = trelk::tunnelconfig::ResolveProxyHost(tunnel->config.host);
  if (!proxy_addresses) return Fail(proxy_addresses.error());

  trelk::tunsetup::TunnelNetwork network;
  network.ipv6 = trelk::tunsetup::SystemHasIpv6();
  network.queues = arguments->threads;
  auto setup = trelk::tunsetup::TunnelSetup::Create(network, *proxy_addresses);
  if (!setup) return Fail(setup.error());

  const auto resolver_path = arguments->netns ? trelk::tunsetup::NamespaceResolverFile(*arguments->netns)
                                              : std::filesystem::path("/etc/resolv.conf");
  // Declared after setup, so an early return destroys it first, which is the same order as in the
  // normal stop below.
  auto resolver = trelk::tunsetup::ResolverFile::Replace(resolver_path, network.DnsAddresses());
  if (!resolver) return Fail(resolver.error());

  // Set before the engine starts, so that messages from its start are shown as well.
  trelk_set_log_sink(LogToStandardError, 1);
  char* version = trelk_version();
  Say(std::string("starting ") + (version != nullptr ? version : "the engine"));
  trelk_free(version);

  const auto started = trelk::tunnelconfig::StartEngine(tunnel->config, network, *setup);
  // StartEngine is the last to need the password, so it is wiped whether or not the start
  // succeeded. Code added below cannot use it.
  trelk::tunnelconfig::Wipe(tunnel->config.password);
  if (!started) {
    // The resolver file and the routes are restored on the way out.
    return Fail("the engine did not start: " + started.error());
  }
  Say("tunnel up on " + network.device + ": mtu " + std::to_string(network.mtu) + ", DNS " +
      List(network.DnsAddresses()) + ", proxy " + tunnel->config.redactedDescription() + " dialled at " +
      List(setup->ReachableProxy()));

  // sigwait returns an error number instead of setting errno; the loop waits again until a signal
  // has really been taken.
  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  // The engine stops first, while its device and routes still exist. Remove then runs even if the
  // resolver file could not be restored, and that failure is reported only afterwards.
  trelk_stop();
  const auto restored = resolver->Restore();
  setup->Remove();
  if (!restored) return Fail(restored.error());
  Say(std::string("stopped on ") + strsignal(signal_number) + ", everything it set up is removed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Library calls such as the directory iterator can throw. Catching here makes sure the stack is
  // unwound, so destructors in Run still do their work; an uncaught exception may end the process
  // without that.
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    return Fail(error.what());
  }
}
