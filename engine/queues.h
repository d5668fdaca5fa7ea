// The descriptors trelk_start_queues is given: taken over, each number once, and checked to be
// the queues of one multi-queue tun device before the engine runs a shard on each.
#ifndef TRELK_QUEUES_H
#define TRELK_QUEUES_H

#include <cstddef>
#include <vector>

#include "flow/error.h"
#include "tunnel/tun_file.h"

namespace trelk {

// The most queues an engine runs a shard on: each shard holds two threads and fixed buffers.
inline constexpr std::size_t kMaxQueues = 64;

// Owns the `count` descriptors of `fds` from now on; a number given twice is owned once, so it
// is closed once. Nothing for a missing list or a count below 1. Throws only when there is no
// memory for the list, having closed every descriptor.
std::vector<tunnel::Descriptor> takeQueues(const int* fds, int count);

// Checks the queues of a start: at least one and at most kMaxQueues; a single descriptor is
// used as it is, as trelk_start uses its one; several must each be a queue of one multi-queue
// tun device, no two the same open file, and no number given twice (`given` is the count asked
// for, before takeQueues merged repeated numbers).
flow::Status checkQueues(const std::vector<tunnel::Descriptor>& queues, int given);

}  // namespace trelk

#endif
