#include "trelk-tunneld/accept_backoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/error.hpp>
#include <cerrno>

namespace trelk::tunneld {

AcceptBackoff::Pause AcceptBackoff::Failed() {
  const bool first = next_ == Duration::zero();
  const Duration wait = first ? kFirstPause : next_;
  next_ = std::min(wait * 2, kLongestPause);
  return {wait, first};
}

bool OutOfDescriptors(const std::error_code& error) {
  // The loop's errors are in the event library's own system category; comparing codes, not
  // conditions, asks nothing of the category.
  return error == asio::error::no_descriptors || error == asio::error_code(ENFILE, asio::system_category());
}

SpareDescriptor::~SpareDescriptor() { GiveUp(); }

bool SpareDescriptor::Take() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

bool SpareDescriptor::GiveUp() {
  if (fd_ < 0) return false;
  ::close(fd_);
  fd_ = -1;
  return true;
}

}  // namespace trelk::tunneld
