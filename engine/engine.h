// One running engine: what a successful trelk_start builds and trelk_stop takes down.
#ifndef TRELK_ENGINE_H
#define TRELK_ENGINE_H

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "config.h"
#include "flow/context.h"
#include "flow/error.h"
#include "slots/limit.h"

namespace trelk {

// Owns a descriptor and closes it exactly once: by Close or on destruction.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() { Close(); }

  int fd() const { return fd_; }
  void Close();

 private:
  int fd_;
};

// The tun device as the engine holds it; its name appears only in its own error texts.
struct TunFile {
  Descriptor descriptor;
  std::string name;
};

// The run-time memory settings of the process: set by every start, kept when it fails.
struct MemorySettings {
  std::int64_t softLimit = 0;  // bytes
  std::int64_t gcPercent = 0;
};
MemorySettings memorySettings();

class Engine {
 public:
  // Builds a running engine from a decoded configuration. The descriptor is closed on failure.
  static flow::Result<std::shared_ptr<Engine>> start(Config config, Descriptor tun);

  ~Engine();

  // Cancels everything on the engine thread, joins it and closes the tun file.
  void Stop();

  // The counters, each read with one atomic load; safe while Stop runs.
  std::map<std::string, std::int64_t> stats() const;

 private:
  Engine(TunFile tun, slots::Limit slots, Prepared prepared);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  flow::Context root_;
  TunFile tun_;
  slots::Limit slots_;
  Prepared prepared_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace trelk

#endif
