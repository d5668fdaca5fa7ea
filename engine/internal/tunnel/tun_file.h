// The tun descriptor as the engine holds it: owned from trelk_start on and closed exactly once.
#ifndef TRELK_TUNNEL_TUN_FILE_H
#define TRELK_TUNNEL_TUN_FILE_H

#include <unistd.h>

#include <string>

namespace trelk::tunnel {

// Owns a descriptor and closes it exactly once: by Close or on destruction.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() { Close(); }

  int fd() const { return fd_; }
  void Close() {
    if (fd_ < 0) return;
    ::close(fd_);  // the descriptor is released even when close reports an error
    fd_ = -1;
  }

 private:
  int fd_;
};

// The tun device; its name appears only in its own error texts.
struct TunFile {
  Descriptor descriptor;
  std::string name;
};

}  // namespace trelk::tunnel

#endif
