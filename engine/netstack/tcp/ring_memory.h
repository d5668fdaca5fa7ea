// Memory shared by the rings of every connection. A connection takes from it what its rings hold
// past the stack's minimum, as much as it has up to the connection's share, and gives that back when a
// ring lets its memory go or gets smaller; while memory is short, an emptied send ring lets go
// until the next write, and a connection quiet for a second gives back what its empty rings hold. The share
// keeps the first connections of a burst from taking all of it: each of many flows then runs with a middling
// ring instead of most of them with the minimum. The minimum itself is never taken from it, so a connection
// always has a ring to work with and never waits for memory.
#pragma once

#include <cstddef>
#include <limits>

namespace netstack::tcp {

class RingMemory {
 public:
  virtual ~RingMemory() = default;
  // Takes up to `bytes` and returns how many were taken, 0 when none is left.
  virtual std::size_t TakeUpTo(std::size_t bytes) = 0;
  virtual void Give(std::size_t bytes) = 0;
  // Whether memory is short, so that a ring holding nothing had better give its memory back.
  virtual bool Short() const = 0;
  // The most one connection's two rings may hold together past their minimums now; a ring that
  // holds more keeps it.
  virtual std::size_t Share() const { return std::numeric_limits<std::size_t>::max(); }
  // What a connection that has not moved data yet sizes its receive ring from: which connections
  // will move data is not known yet, so it counts them all, and a burst of new connections does not
  // take what the busy ones need.
  virtual std::size_t OpeningShare() const { return Share(); }
  // A connection's rings came to hold some of it (Join), or gave the last of it back (Leave):
  // the shares are those of the connections that use it, not of every one open.
  virtual void Join() {}
  virtual void Leave() {}
};

}  // namespace netstack::tcp
