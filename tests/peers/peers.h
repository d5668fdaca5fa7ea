// Real peers for tests: a server process started by the test and stopped with it, a free
// loopback port, a configuration filled in from a template of this folder, a system account.
// Everything is named per run (the process id), since tests of other suites run at the same time.
#ifndef TRELK_TESTPEERS_PEERS_H
#define TRELK_TESTPEERS_PEERS_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace trelk::testpeers {

// A directory of its own under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A program run in a process group of its own, output to a log file. Destroying it ends the
// whole group (SIGTERM, then SIGKILL if it lingers) and reaps it.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& logPath);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Running();
  pid_t pid() const { return pid_; }
  // Ends the group with SIGTERM and waits for the leader, killing it after half a minute: its exit
  // status, or -1 when it did not exit by itself.
  int Stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A loopback TCP port that was free a moment ago, outside the kernel's ephemeral range, and not
// handed out before in this process.
std::uint16_t FreePort();
// The kernel's range of ports for binds to port 0 and for connections' own side, both ends included.
std::pair<std::uint16_t, std::uint16_t> EphemeralPorts();
// Waits (briefly, by polling) until 127.0.0.1:port accepts a connection; false when the process
// ended first or it never did.
bool WaitForTCP(Process& process, std::uint16_t port);

// The template file of this folder with every @KEY@ replaced, written to path.
void WriteConfig(const std::string& templateName, const std::string& path,
                 const std::map<std::string, std::string>& values);

// Runs a program to its end with the given standard input; its exit status.
int RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

// A system group of its own; removed again at the end. Needs root.
class SystemGroup {
 public:
  SystemGroup();
  ~SystemGroup();
  SystemGroup(const SystemGroup&) = delete;
  SystemGroup& operator=(const SystemGroup&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  gid_t gid_ = 0;
  bool ok_ = false;
};

// A system account without a home, with a random password, a member of `group` when one is named;
// removed again at the end. Needs root.
class SystemUser {
 public:
  explicit SystemUser(const std::string& group = {});
  ~SystemUser();
  SystemUser(const SystemUser&) = delete;
  SystemUser& operator=(const SystemUser&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }
  uid_t uid() const { return uid_; }

 private:
  std::string name_, password_;
  uid_t uid_ = 0;
  bool ok_ = false;
};

// The lines of a log that hold `part`.
std::vector<std::string> LinesWith(const std::string& log, const std::string& part);

// A process's processor time so far (user and system), in seconds; -1 when it has ended.
double ProcessorSeconds(pid_t pid);

}  // namespace trelk::testpeers

#endif
