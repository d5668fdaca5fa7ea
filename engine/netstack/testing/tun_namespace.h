// A network namespace made for one test run, with a tun device in it whose other end the test
// holds: the namespace's default routes for both families lead into the tun, so every packet a
// program in the namespace sends to a non-local address reaches the test. The name includes
// the process ID, so parallel runs do not meet. Needs root and /dev/net/tun.
#pragma once

#include <string>
#include <vector>

namespace netstack::testing {

class TunNamespace {
 public:
  explicit TunNamespace(const std::string& prefix);
  ~TunNamespace();
  TunNamespace(const TunNamespace&) = delete;
  TunNamespace& operator=(const TunNamespace&) = delete;

  // Why the test cannot run here (not root, no tun device), or empty.
  static std::string Unavailable();

  // Makes the namespace and the tun (client addresses 10.0.0.2/24 and fd00::2/64), with
  // `queues` queues open (several make it a multi-queue tun); empty on success, else what failed.
  std::string Create(int mtu, int queues = 1);

  const std::string& Name() const { return name_; }
  // The first queue, and all of them (non-blocking, closed with the namespace).
  int Tun() const { return queues_.empty() ? -1 : queues_.front(); }
  const std::vector<int>& Queues() const { return queues_; }

  // A socket that lives in the namespace (made on a thread that entered it); -1 on failure.
  int Socket(int family, int type) const;
  // Runs a shell command inside the namespace; true when it exits with 0.
  bool Exec(const std::string& command) const;
  // Runs a command inside the namespace and returns what it printed.
  std::string Output(const std::string& command) const;

 private:
  std::string name_;
  std::vector<int> queues_;
  bool made_ = false;
};

}  // namespace netstack::testing
