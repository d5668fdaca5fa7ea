// Fixed-size buffers kept for reuse, so steady traffic allocates nothing per flow once warm.
#ifndef TRELK_TUNNEL_BUFFER_POOL_H
#define TRELK_TUNNEL_BUFFER_POOL_H

#include <memory>
#include <mutex>
#include <vector>

namespace trelk::tunnel {

// One buffer is made when none is free.
template <class Buffer>
class Pool {
 public:
  std::unique_ptr<Buffer> Take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<Buffer> buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    return std::make_unique<Buffer>();
  }

  void Give(std::unique_ptr<Buffer> buffer) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Buffer>> free_;
};

}  // namespace trelk::tunnel

#endif
