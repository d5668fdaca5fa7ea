// How the helper's accept loop meets a lack of descriptors or memory: pauses that grow between
// tries instead of a loop that spins, one log line for each run of failures, and a descriptor held
// in reserve that lets root's connection in while the process has no other.
#pragma once

#include <chrono>
#include <cstddef>
#include <system_error>

namespace trelk::tunneld {

class AcceptBackoff {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kFirstPause{100};
  static constexpr Duration kLongestPause{1000};

  struct Pause {
    Duration wait;
    bool first;  // the first failure since the last accept that worked: the one to log
  };

  // After a failed accept: how long to wait before the next.
  Pause Failed();
  // After an accept that worked: the next failure starts anew.
  void Succeeded() { next_ = Duration::zero(); }

 private:
  Duration next_{0};  // zero: no failure since the last accept that worked
};

// Whether an accept failed for want of descriptors, the case that a descriptor in reserve helps.
bool OutOfDescriptors(const std::error_code& error);

// One descriptor of the null device, held for the moment the process has no other.
class SpareDescriptor {
 public:
  SpareDescriptor() { Take(); }
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // Opens it again when it was given up; false when there is still none to be had.
  bool Take();
  // Closes it so that the next descriptor the process opens can have its number; false when none
  // was held.
  bool GiveUp();

 private:
  int fd_ = -1;
};

}  // namespace trelk::tunneld
