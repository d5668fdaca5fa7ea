#include "runtime_stats.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "flow/task.h"
#include "membudget/budget.h"

// Under the address and thread sanitizers every allocation goes through the sanitizer's allocator,
// not the C library's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRELK_SANITIZER_ALLOCATOR 1
// The sanitizer run time's allocator figures (g++ ships the run time without its headers).
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t __sanitizer_get_heap_size();
std::size_t __sanitizer_get_unmapped_bytes();
#if defined(__SANITIZE_ADDRESS__)
void __sanitizer_purge_allocator();
#endif
}
#endif

namespace trelk {
namespace {

std::atomic<std::int64_t> reclamations{0};

struct Allocator {
  std::int64_t live = 0;      // bytes of allocations not yet freed
  std::int64_t held = 0;      // bytes the allocator holds from the system for them
  std::int64_t released = 0;  // bytes it has given back
};

#if defined(TRELK_SANITIZER_ALLOCATOR)
Allocator ReadAllocator() {
  return {static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes()),
          static_cast<std::int64_t>(__sanitizer_get_heap_size()),
          static_cast<std::int64_t>(__sanitizer_get_unmapped_bytes())};
}
#else
// The value of the last `<system type="KIND" size="N"/>` of the allocator's report: the totals
// over every arena come last.
std::int64_t LastSystemSize(std::string_view report, std::string_view kind) {
  const std::string key = "<system type=\"" + std::string(kind) + "\" size=\"";
  const std::size_t at = report.rfind(key);
  if (at == std::string_view::npos) return 0;
  return std::strtoll(report.data() + at + key.size(), nullptr, 10);
}

Allocator ReadAllocator() {
  const struct mallinfo2 info = mallinfo2();
  Allocator figures{static_cast<std::int64_t>(info.uordblks + info.hblkhd),
                    static_cast<std::int64_t>(info.arena + info.hblkhd), 0};
  // The arenas' memory given back since their peak: the most they held less what they hold now.
  char* text = nullptr;
  std::size_t size = 0;
  if (FILE* report = open_memstream(&text, &size)) {
    const bool written = malloc_info(0, report) == 0;
    std::fclose(report);
    if (written && text != nullptr) {
      const std::string_view view(text, size);
      figures.released = LastSystemSize(view, "max") - LastSystemSize(view, "current");
    }
    std::free(text);
  }
  return figures;
}
#endif

void Release() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#elif defined(__SANITIZE_THREAD__)
  // The thread sanitizer's run time has no call for it; it gives free memory back on its own.
#else
  malloc_trim(0);
#endif
}

// How often the free memory is looked at, and how much of it must have come since the last look:
// while flows run, enough that the memory they are about to reuse is not given back and faulted in
// again; while none is open, a few pages.
constexpr std::chrono::milliseconds kFreeMemoryLook{1000};
// The engine sheds on its shards' threads at their next turn, after this look's release: one more
// look this soon after gives back what they freed then, instead of a second later.
constexpr std::chrono::milliseconds kAfterShedLook{100};
constexpr std::int64_t kFreeMemorySlack = std::int64_t{1} << 20;
constexpr std::int64_t kIdleFreeMemorySlack = std::int64_t{64} << 10;

// The bytes the allocator holds from the system that no allocation uses.
std::int64_t FreeHeld() {
#if defined(TRELK_SANITIZER_ALLOCATOR)
  const Allocator allocator = ReadAllocator();
  return allocator.held - allocator.live - allocator.released;
#else
  return static_cast<std::int64_t>(mallinfo2().fordblks);
#endif
}

}  // namespace

asio::awaitable<void> returnFreeMemory(FreeMemoryHooks hooks) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The least free memory seen since the last release: what the running flows reuse. The
  // allocator's count still includes memory already given back, so it only rises with new frees.
  std::int64_t settled = FreeHeld();
  bool shed = false;
  for (;;) {
    timer.expires_after(shed ? kAfterShedLook : kFreeMemoryLook);
    std::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    const bool idle = hooks.open_flows && hooks.open_flows() == 0;
    std::int64_t free = FreeHeld();
    const bool after_shed = std::exchange(shed, false);
    if (free > settled + (idle ? kIdleFreeMemorySlack : kFreeMemorySlack) ||
        (idle && hooks.spare && hooks.spare() > 0)) {
      if (hooks.shed && !after_shed) {
        hooks.shed();
        shed = true;
        free = FreeHeld();
      }
      Release();
      settled = free;
    } else {
      settled = std::min(settled, free);
    }
    if (hooks.settled) hooks.settled();
  }
}

void reserveSocketRecords(const asio::any_io_executor& executor, std::size_t sockets) {
  // Descriptors of the null device: registering one makes the loop's record for it (the device
  // cannot be polled, which the loop accepts), and closing it hands the record back for reuse.
  // The descriptors are held for a moment only, but the process's other threads may open files
  // meanwhile: the last kSpareDescriptors below the limit stay free for them.
  constexpr rlim_t kSpareDescriptors = 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= kSpareDescriptors) return;
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;
  const std::size_t wanted = std::min(sockets, kReservedSocketRecords);
  std::vector<asio::posix::stream_descriptor> held;
  held.reserve(wanted);
  while (held.size() < wanted) {
    const int fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;  // out of descriptors: a smaller reserve
    if (static_cast<rlim_t>(fd) >= limit.rlim_cur - kSpareDescriptors) {
      ::close(fd);
      break;
    }
    std::error_code error;
    held.emplace_back(executor).assign(fd, error);
    if (error) {
      ::close(fd);
      break;
    }
  }
  held.clear();
  ::close(null);
}

tunnel::StatsGroup runtimeStats() {
  const Allocator allocator = ReadAllocator();
  const std::int64_t tasks = flow::LiveTasks();
  return {{"core_heap_kb", allocator.live >> 10},         {"core_heap_sys_kb", allocator.held >> 10},
          {"core_released_kb", allocator.released >> 10}, {"core_mem_kb", membudget::ResidentBytes() >> 10},
          {"core_collections", reclamations.load()},      {"core_tasks", tasks < 1 ? 1 : tasks}};
}

void reclaimMemory() {
  Release();
  reclamations.fetch_add(1);
}

}  // namespace trelk
