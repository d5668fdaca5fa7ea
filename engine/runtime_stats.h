// The run time's figures: what the allocator holds and gives back, the process's resident memory,
// the reclamation cycles run and the lightweight tasks alive. They describe the whole process, so
// they carry over from one engine to the next.
#ifndef TRELK_RUNTIME_STATS_H
#define TRELK_RUNTIME_STATS_H

#include "tunnel/engine.h"

namespace trelk {

// "core_heap_kb", "core_heap_sys_kb", "core_released_kb", "core_mem_kb", "core_collections" and
// "core_tasks" (at least 1).
tunnel::StatsGroup runtimeStats();

// Gives the allocator's free memory back to the system and counts one reclamation cycle. Run once
// a stopped engine has let go of its memory.
void reclaimMemory();

}  // namespace trelk

#endif
