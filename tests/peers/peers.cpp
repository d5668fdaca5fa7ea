/*
 * Starts outside programs for tests and sets up what they need: scratch directories, ports,
 * configuration files and temporary system accounts. A test can pick ports with FreePort, fill a
 * template with WriteConfig, start a Process on it and let WaitForTCP poll until it listens or
 * exits. Process puts its child in a process group of its own, and reaped_ records that the leader
 * has been waited for, so later calls leave its id alone. RunProgram handles commands that run to
 * completion, and the account types are built on it.
 */
#include "peers.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace trelk::testpeers {
namespace {

std::atomic<int> counter{0};

// The process id separates concurrent test processes and the counter separates calls within one:
// process 4711 gets "trelkg4711x0", then a name ending in x1.
std::string Unique(const char* prefix) {
  return prefix + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

// The pointers refer to the caller's strings, so argv must stay alive and unchanged while the
// result is in use. The closing null marks the end for the spawn call.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Whether bind or connect succeeds for a fresh TCP socket at 127.0.0.1:port; the socket is closed
// again.
bool SucceedsOnLoopback(int (*call)(int, const sockaddr*, socklen_t), std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool done = call(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return done;
}

}  // namespace

TempDir::TempDir() {
  path_ = (std::filesystem::temp_directory_path() / Unique("trelk-peers-")).string();
  std::filesystem::create_directories(path_);
  // Mode 0711: a peer running as another user can open a file here by its full path but cannot
  // list the directory.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_exec);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

// posix_spawn does not search PATH, so argv[0] has to be a path, unlike in RunProgram.
Process::Process(std::vector<std::string> argv, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must come after the log is opened as descriptor 1, so that errors land in the same file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child leader of a new group whose id equals its own pid. That is why
  // kill(-pid_) reaches its descendants too, and not the test.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args = Argv(argv);
  const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
}

Process::~Process() {
  if (pid_ <= 0 || reaped_) return;
  kill(-pid_, SIGTERM);
  // Allows up to 200 waits of 10 ms, about two seconds, for an orderly exit.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid_, SIGKILL);  // whatever of the group is left, the leader included
  if (!reaped_) waitpid(pid_, nullptr, 0);
}

// Returns the exit code of a leader that exits within about 30 seconds (3000 waits of 10 ms). The
// result is -1 if it was already reaped, died from a signal or had to be killed.
int Process::Stop() {
  if (pid_ <= 0 || reaped_) return -1;
  kill(-pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid_, SIGKILL);  // what is left of the group, or the leader that did not exit
  if (!reaped_) {
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Noticing the exit also reaps the child and drops its status, so a later Stop returns -1.
bool Process::Running() {
  if (reaped_) return false;
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

std::pair<std::uint16_t, std::uint16_t> EphemeralPorts() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  // These values remain if the file cannot be opened.
  unsigned low = 32768, high = 60999;
  in >> low >> high;
  return {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
}

// Ports come from outside the kernel's ephemeral range: a port inside it can be taken, between the
// check here and the peer's own bind, by any process that binds to port 0 or connects (another
// test's listener on port 0, say). And one process never gets a port twice, since a
// test picks all its peers' ports before the first of them binds.
std::uint16_t FreePort() {
  static std::mutex mutex;
  static std::set<std::uint16_t> handedOut;
  static std::mt19937 generator{std::random_device{}()};
  // Chosen once, on the first call. With a range of 32768 to 60999, ports come from 10000 to
  // 32767. With 1024 to 60999 there is too little room below, so they come from 61000 to 65535.
  static std::uniform_int_distribution<unsigned> pick = [] {
    constexpr unsigned kLowest = 10000;
    const auto [low, high] = EphemeralPorts();
    const bool below = low > kLowest + 1000;
    if (!below && high >= 65535u - 1000) throw std::runtime_error("no ports outside the ephemeral range");
    return std::uniform_int_distribution<unsigned>(below ? kLowest : high + 1u, below ? low - 1u : 65535u);
  }();

  const std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(generator));
    // A trial bind skips ports in use now, and handedOut covers those given out but not bound yet.
    if (handedOut.contains(port) || !SucceedsOnLoopback(bind, port)) continue;
    handedOut.insert(port);
    return port;
  }
  throw std::runtime_error("no free port");
}

// Tries 500 times, 20 ms apart, so for about ten seconds. Checking the process first ends the wait
// early when the peer has died. The peer sees the successful probe as a connection that closes at
// once.
bool WaitForTCP(Process& process, std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (!process.Running()) return false;
    if (SucceedsOnLoopback(connect, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void WriteConfig(const std::string& templateName, const std::string& path,
                 const std::map<std::string, std::string>& values) {
  std::ifstream in(std::string(TRELK_PEERS_DIR) + "/" + templateName);
  if (!in) throw std::runtime_error("no template " + templateName);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  for (const auto& [key, value] : values) {
    const std::string mark = "@" + key + "@";
    // Each search starts at the beginning again, so a value must not contain its own mark. With
    // PORT set to 5001, "listen @PORT@" becomes "listen 5001"; marks without a value stay as they
    // are.
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
  }
  std::ofstream(path) << text;
}

int RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[0], 0);
  // If the child kept its copy of the write end, it would never see the end of its own input.
  posix_spawn_file_actions_addclose(&actions, pipefd[1]);
  pid_t pid;
  std::vector<char*> args = Argv(argv);
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[0]);
  if (rc == 0 && !input.empty()) (void)!write(pipefd[1], input.data(), input.size());
  // Closed before waiting: a program that reads to the end of its input would otherwise not exit,
  // and waitpid would block.
  close(pipefd[1]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SystemGroup::SystemGroup() : name_(Unique("trelkg")) {
  ok_ = RunProgram({"groupadd", "--system", name_}) == 0;
  if (const group* found = ok_ ? getgrnam(name_.c_str()) : nullptr) gid_ = found->gr_gid;
  // An id of zero counts as failure, whether the lookup found nothing or found root's group.
  ok_ = ok_ && gid_ != 0;
}

SystemGroup::~SystemGroup() { RunProgram({"groupdel", name_}); }

SystemUser::SystemUser(const std::string& group) : name_(Unique("trelk")) {
  std::random_device random;
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 20; ++i) password_ += kDigits[random() % 36];
  std::vector<std::string> add{"useradd", "-M", "-N", "-s", "/usr/sbin/nologin"};
  if (!group.empty()) add.insert(add.end(), {"-G", group});
  add.push_back(name_);
  // The password goes through standard input, so it does not show in the process list. It holds
  // only digits and lower-case letters, so it cannot break the name:password line.
  ok_ = RunProgram(add) == 0 && RunProgram({"chpasswd"}, name_ + ":" + password_ + "\n") == 0;
  if (const passwd* found = ok_ ? getpwnam(name_.c_str()) : nullptr) uid_ = found->pw_uid;
  ok_ = ok_ && uid_ != 0;
}

SystemUser::~SystemUser() { RunProgram({"userdel", name_}); }

std::vector<std::string> LinesWith(const std::string& log, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

double ProcessorSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain spaces or a ")", so fields are
  // counted from the last one. A process that is gone gives empty text and -1.
  const auto name = stat.rfind(')');
  if (name == std::string::npos) return -1;
  // After the name: the state (field 3) and on; user time is field 14, system time field 15.
  std::istringstream fields(stat.substr(name + 1));
  std::string field;
  long ticks = 0;
  // With 100 ticks per second, 150 user and 50 system ticks give 2.0 seconds.
  for (int number = 3; number <= 15 && fields >> field; ++number)
    if (number >= 14) ticks += std::stol(field);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace trelk::testpeers
