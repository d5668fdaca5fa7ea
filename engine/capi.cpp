// The exported C functions. Each one copies what it is given and hands back texts allocated
// with the C allocator, so the host releases them with trelk_free whatever its own runtime is.
// No exception crosses the interface.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check.h"
#include "engine.h"
#include "log/log.h"
#include "queues.h"
#include "runtime_stats.h"
#include "trelk.h"

namespace {

using trelk::Engine;

char* CopyText(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// The engine lock and the current engine, read and written only under it.
std::mutex engineLock;
std::shared_ptr<Engine> currentEngine;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) char* trelk_version(void) { return CopyText("trelk-proxy-core"); }

namespace {

// Starts the engine on queues it owns from the call on: every one is closed on every way out but a
// successful start. `check` holds what was wrong with the queues given, if anything.
char* StartOn(const char* config_json, std::vector<trelk::tunnel::Descriptor> queues,
              trelk::flow::Status check) {
  try {
    std::lock_guard lock(engineLock);
    if (currentEngine) return CopyText("core is already running");
    if (!check) return CopyText(check.error().Message());
    const std::string text = config_json == nullptr ? std::string() : std::string(config_json);
    trelk::flow::Result<trelk::Config> config = trelk::decodeConfig(text);
    if (!config) return CopyText(trelk::log::Sprintf("could not parse config: %v", config.error()));
    trelk::flow::Result<std::shared_ptr<Engine>> engine =
        Engine::start(std::move(*config), std::move(queues));
    if (!engine) {
      trelk::log::Errorf("start failed: %v", engine.error());
      return CopyText(engine.error().Message());
    }
    currentEngine = std::move(*engine);
    return nullptr;
  } catch (const std::exception& e) {
    return CopyText(trelk::log::Sprintf("could not start the engine: %s", e.what()));
  }
}

}  // namespace

__attribute__((visibility("default"))) char* trelk_start(const char* config_json, int tun_fd) {
  trelk::tunnel::Descriptor tun(tun_fd);  // closed on every way out but a successful start
  std::vector<trelk::tunnel::Descriptor> queues;
  try {
    queues.push_back(std::move(tun));
  } catch (const std::exception& e) {
    return CopyText(trelk::log::Sprintf("could not start the engine: %s", e.what()));
  }
  return StartOn(config_json, std::move(queues), {});
}

__attribute__((visibility("default"))) char* trelk_start_queues(const char* config_json, const int* tun_fds,
                                                                int count) {
  std::vector<trelk::tunnel::Descriptor> queues;
  try {
    queues = trelk::takeQueues(tun_fds, count);
  } catch (const std::exception& e) {
    return CopyText(trelk::log::Sprintf("could not start the engine: %s", e.what()));
  }
  trelk::flow::Status check = trelk::checkQueues(queues, count);
  return StartOn(config_json, std::move(queues), std::move(check));
}

__attribute__((visibility("default"))) void trelk_stop(void) {
  std::lock_guard lock(engineLock);
  if (!currentEngine) return;
  currentEngine->Stop();
  trelk::log::Infof("stack stopped");
  currentEngine.reset();
  // The stopped engine's memory is free now (unless a statistics read still holds it).
  trelk::reclaimMemory();
}

__attribute__((visibility("default"))) char* trelk_stats(void) {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(engineLock);
    engine = currentEngine;
  }
  if (!engine) return nullptr;
  try {
    const nlohmann::json stats = engine->stats();  // a map: the keys come out sorted
    return CopyText(stats.dump());
  } catch (const std::exception&) {
    return nullptr;
  }
}

__attribute__((visibility("default"))) char* trelk_check(const char* request_json) {
  try {
    if (request_json == nullptr) return CopyText(trelk::check(std::nullopt));
    const std::string request(request_json);
    return CopyText(trelk::check(std::string_view(request)));
  } catch (const std::exception&) {
    return CopyText(trelk::makeErrorJSON("ip_check_failed", "out of memory"));
  }
}

__attribute__((visibility("default"))) void trelk_set_log_sink(trelk_log_sink sink, int min_level) {
  if (sink == nullptr) {
    trelk::log::Reset();
    return;
  }
  trelk::log::SetSink(min_level, [sink](int level, std::string_view text) {
    const std::string copy(text);  // zero-terminated, and valid for the call only
    sink(level, copy.c_str());
  });
}

__attribute__((visibility("default"))) void trelk_free(char* text) { std::free(text); }

}  // extern "C"
