// Real peers for the tests: a connection whose other end is a child process running as a given
// user and groups, as the kernel records it; a line client of the helper's socket.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/helper_protocol.h"

namespace trelk::tunneld::testing {

class ForeignPeer {
 public:
  // Needs root to take on another user; the caller skips otherwise.
  ForeignPeer(uid_t uid, gid_t gid, std::vector<gid_t> groups);
  ~ForeignPeer();
  ForeignPeer(const ForeignPeer&) = delete;
  ForeignPeer& operator=(const ForeignPeer&) = delete;

  // The helper's end of the connection, or -1 when it could not be made.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  pid_t child_ = -1;
};

// A client end of the helper's socket whose reads are bounded, so a helper that never answers
// fails a test instead of hanging it.
class LineClient {
 public:
  explicit LineClient(const std::filesystem::path& path);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return connected_; }
  bool Write(std::string_view bytes);
  // The next line, or none at the end of the stream (or after a minute of silence).
  std::optional<std::string> ReadLine();
  // The next `count` bytes, fewer at the end of the stream (or after a minute of silence).
  std::string ReadBytes(std::size_t count);
  // Whether the stream ends, or the peer resets it, before any more bytes arrive (a minute at most).
  bool Ends();

 private:
  // Appends what arrives to the buffer: false at the end of the stream, on an error or after a minute
  // of silence.
  bool Fill();

  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string buffer_;
};

// Sends request `id` and gives its reply; every other line that comes first (the helper's events) is
// appended to `passed`. Null when the request could not be sent or the stream ends first.
vpn::helper::Json Ask(LineClient& client, std::uint64_t id, std::string_view operation,
                      vpn::helper::Json arguments, std::vector<vpn::helper::Json>& passed);

// Lowers the process's soft descriptor limit to `above` numbers past its highest open descriptor;
// gives the limit as it was, to be set back.
rlimit LowerDescriptorLimit(int above);

}  // namespace trelk::tunneld::testing
