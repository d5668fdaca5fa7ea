/*
 * Takes over a caller's tun descriptors and checks that they are separate queues of one device.
 * takeQueues has to run first: it merges repeated numbers, and checkQueues finds that out by
 * comparing the count asked for with the number owned. A failed check closes nothing itself; the
 * descriptors stay with the vector's owner.
 */
#include "queues.h"

#include <linux/if_tun.h>
#include <linux/kcmp.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace trelk {
namespace {

// Whether two descriptors of this process refer to one open file (a dup of one queue); false
// when the kernel cannot tell.
bool SameFile(int a, int b) {
  // kcmp gives 0 only for the same open file. An ordering result or -1 on failure both count as
  // different.
  const pid_t self = ::getpid();
  return ::syscall(SYS_kcmp, self, self, KCMP_FILE, a, b) == 0;
}

}  // namespace

std::vector<tunnel::Descriptor> takeQueues(const int* fds, int count) {
  std::vector<tunnel::Descriptor> queues;
  if (fds == nullptr || count < 1) return queues;
  const auto given = static_cast<std::size_t>(count);
  // Reserving up front means a lack of memory shows while no descriptor is owned yet, and
  // emplace_back below never has to reallocate.
  try {
    queues.reserve(given);
  } catch (...) {
    for (std::size_t i = 0; i < given; ++i) {
      // Closes a number only at its first place: of {5, 5, 7}, indexes 0 and 2. A second close
      // could hit a file another thread had just opened under that number.
      if (std::find(fds, fds + i, fds[i]) == fds + i) ::close(fds[i]);
    }
    throw;
  }
  for (std::size_t i = 0; i < given; ++i) {
    const bool repeated = std::any_of(queues.begin(), queues.end(),
                                      [&](const tunnel::Descriptor& d) { return d.fd() == fds[i]; });
    if (!repeated) queues.emplace_back(fds[i]);
  }
  return queues;
}

flow::Status checkQueues(const std::vector<tunnel::Descriptor>& queues, int given) {
  if (queues.empty()) return std::unexpected(flow::Error("no tun queue was given"));
  if (static_cast<std::size_t>(given) > kMaxQueues) {
    return std::unexpected(
        flow::Errorf("%d tun queues were given, but the engine runs at most %d", given, kMaxQueues));
  }
  // For {5, 5, 7}, given is 3 but only 2 are owned.
  if (static_cast<std::size_t>(given) != queues.size())
    return std::unexpected(flow::Error("a tun queue's descriptor was given twice"));
  if (queues.size() == 1) return {};
  std::string device;
  for (std::size_t i = 0; i < queues.size(); ++i) {
    const int fd = queues[i].fd();
    ifreq request{};
    if (::ioctl(fd, TUNGETIFF, &request) != 0) {
      return std::unexpected(flow::Errorf("descriptor %d is not a tun queue: %w", fd,
                                          flow::Error(std::error_code(errno, std::system_category()))));
    }
    // strnlen stops at IFNAMSIZ, so a name without a terminating zero is not read past its field.
    const std::string name(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
    if ((request.ifr_flags & IFF_MULTI_QUEUE) == 0)
      return std::unexpected(flow::Errorf("the tun device %s was not made with several queues", name));
    if (i == 0) {
      device = name;
    } else if (name != device) {
      return std::unexpected(
          flow::Errorf("the queues belong to more than one tun device: %s and %s", device, name));
    }
    // Compares with the earlier queues only, so each pair is checked once. A dup has a number of
    // its own, which takeQueues cannot notice.
    for (std::size_t j = 0; j < i; ++j) {
      if (SameFile(queues[j].fd(), fd)) {
        return std::unexpected(
            flow::Errorf("descriptors %d and %d are the same queue of %s", queues[j].fd(), fd, name));
      }
    }
  }
  return {};
}

}  // namespace trelk
