/*
 * Builds a disposable network namespace by running ip commands, and keeps the tun's queue
 * descriptors in the calling process, which itself never changes namespace. Create has to succeed
 * before Socket, Exec or Output can reach the namespace through its shared name.
 */
#include "netstack/testing/tun_namespace.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace netstack::testing {

namespace {

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

TunNamespace::TunNamespace(const std::string& prefix) : name_(prefix + std::to_string(getpid())) {}

TunNamespace::~TunNamespace() {
  for (const int fd : queues_) close(fd);
  // Only a namespace that Create added is deleted.
  if (made_) Run("ip netns del " + name_);
}

std::string TunNamespace::Unavailable() {
  if (geteuid() != 0) return "needs root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  if (!Run("ip -V")) return "needs iproute2";
  return "";
}

std::string TunNamespace::Create(int mtu, int queues) {
  // A namespace left under the same name would make the add fail; having none to delete is fine,
  // so the result is ignored.
  Run("ip netns del " + name_);
  if (!Run("ip netns add " + name_)) return "ip netns add";
  made_ = true;
  for (int i = 0; i < queues; ++i) {
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "open /dev/net/tun";
    // Stored before the ioctl so that the destructor closes it even when a later step fails.
    queues_.push_back(fd);
    ifreq ifr{};
    // IFF_NO_PI makes reads start at the IP header. With several queues, each open attaches to the
    // same device name, which the kernel allows only with IFF_MULTI_QUEUE.
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (queues > 1 ? IFF_MULTI_QUEUE : 0));
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) return "TUNSETIFF";
  }
  const std::string in = "ip -n " + name_ + " ";
  // The move comes first because the device starts in the caller's namespace and loses its
  // configuration on moving. It must be up before routes can use it, and nodad makes the IPv6
  // address usable at once.
  const bool ok = Run("ip link set " + name_ + " netns " + name_) && Run(in + "link set lo up") &&
                  Run(in + "link set " + name_ + " mtu " + std::to_string(mtu) + " up") &&
                  Run(in + "addr add 10.0.0.2/24 dev " + name_) &&
                  Run(in + "-6 addr add fd00::2/64 dev " + name_ + " nodad") &&
                  Run(in + "route add default dev " + name_) && Run(in + "-6 route add default dev " + name_);
  return ok ? "" : "namespace set-up";
}

int TunNamespace::Socket(int family, int type) const {
  int fd = -1;
  // setns switches only the calling thread, so a short-lived thread enters the namespace and the
  // caller stays put. The socket keeps the namespace it was created in, and the join makes fd
  // ready to read.
  std::thread([&] {
    const int ns = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    if (setns(ns, CLONE_NEWNET) == 0) fd = socket(family, type | SOCK_CLOEXEC, 0);
    close(ns);
  }).join();
  return fd;
}

bool TunNamespace::Exec(const std::string& command) const {
  return Run("ip netns exec " + name_ + " " + command);
}

std::string TunNamespace::Output(const std::string& command) const {
  std::string out;
  FILE* p = popen(("ip netns exec " + name_ + " " + command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

}  // namespace netstack::testing
