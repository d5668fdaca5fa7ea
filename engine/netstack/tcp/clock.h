// The machine's notion of time: the stack passes steady-clock readings, tests pass virtual ones.
#pragma once

#include <chrono>

namespace netstack::tcp {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = Clock::duration;

}  // namespace netstack::tcp
