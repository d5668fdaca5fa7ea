// The run time's figures: what the allocator holds and gives back, the process's resident memory,
// the reclamation cycles run and the lightweight tasks alive. They describe the whole process, so
// they carry over from one engine to the next.
#ifndef TRELK_RUNTIME_STATS_H
#define TRELK_RUNTIME_STATS_H

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "tunnel/engine.h"

namespace trelk {

// "core_heap_kb", "core_heap_sys_kb", "core_released_kb", "core_mem_kb", "core_collections" and
// "core_tasks" (at least 1).
tunnel::StatsGroup runtimeStats();

// Gives the allocator's free memory back to the system and counts one reclamation cycle. Run once
// a stopped engine has let go of its memory.
void reclaimMemory();

// What returnFreeMemory asks of the engine beside it; any may be missing.
struct FreeMemoryHooks {
  std::function<std::int64_t()> open_flows;  // the flows open now
  std::function<void()> shed;                // frees what the engine keeps for reuse
  std::function<std::int64_t()> spare;       // the bytes it keeps for reuse
  std::function<void()> settled;             // after every look: free memory went back or is in reuse
};

// Runs beside an engine until its executor ends: every second, when the allocator holds notably
// more free memory than at its last look (ended flows let theirs go), or a few pages more while no
// flow is open (the last flows' ends, connections that leave TIME-WAIT), has the engine shed what
// it keeps for reuse and gives the free memory back to the system, and looks again a tenth of a
// second later for what the engine freed meanwhile, so that the process shrinks back within a
// second or two of a load's end. While no flow is open it sheds what the engine
// keeps also when nothing was freed: kept buffers are not free memory to the allocator, and a load
// whose large buffers went straight back to the system frees too little else to be noticed.
// These are not counted as reclamation cycles.
asio::awaitable<void> returnFreeMemory(FreeMemoryHooks hooks);

// Has the event loop behind `executor` make its records for `sockets` sockets at once (at most
// kReservedSocketRecords), so that they lie together. The loop keeps a small record for every
// socket that was ever open at the same time and reuses them; made one by one during a load,
// they lie spread over the heap, one a page, and keep those pages resident once the load is over.
// The records of sockets opened later come from this reserve. Run on the executor's thread.
inline constexpr std::size_t kReservedSocketRecords = 4096;
void reserveSocketRecords(const asio::any_io_executor& executor, std::size_t sockets);

}  // namespace trelk

#endif
