// Test fixture pieces: a machine under a virtual clock whose output is captured, and helpers
// that play the remote peer segment by segment.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "netstack/tcp/connection.h"

namespace netstack::tcp::testing {

// An emitted segment with its payload copied out of the machine's ring.
struct Sent {
  // `segment` keeps the header fields only; Machine empties its payload views and puts the bytes
  // in `data`.
  Segment segment;
  std::vector<std::uint8_t> data;
  std::string Text() const { return std::string(data.begin(), data.end()); }
};

inline std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class Machine {
 public:
  // Starting an hour past `Time{}` keeps a default-constructed time distinct from the current one.
  Time now = Time{} + std::chrono::hours(1);
  Config config;
  std::deque<Sent> out;
  unsigned events = 0;
  std::unique_ptr<Connection> conn;

  Callbacks MakeCallbacks() {
    // Both lambdas capture `this`, so the Machine must stay at one address while `conn` lives.
    return Callbacks{
        .output =
            [this](const Segment& s) {
              Sent sent{s, {}};
              sent.data.assign(s.payload.begin(), s.payload.end());
              sent.data.insert(sent.data.end(), s.payload_tail.begin(), s.payload_tail.end());
              sent.segment.payload = {};
              sent.segment.payload_tail = {};
              out.push_back(std::move(sent));
            },
        .notify = [this](unsigned e) { events |= e; },
    };
  }

  // Must run before Advance, In, Write or ReadAll, which dereference `conn` unchecked.
  void Open(const Segment& syn) { conn = std::make_unique<Connection>(syn, now, config, MakeCallbacks()); }

  Sent Pop() {
    EXPECT_FALSE(out.empty()) << "no segment was sent";
    // EXPECT_FALSE doesn't end the test, and front() on an empty deque is undefined, so a blank
    // Sent is returned.
    if (out.empty()) return {};
    Sent s = std::move(out.front());
    out.pop_front();
    return s;
  }

  // Fires due timers in deadline order, including ones OnTimer sets again within the span. From
  // time 0 with d = 10 and deadlines 3 and 12, one fires at 3 and the clock ends at 10.
  void Advance(Duration d) {
    const Time until = now + d;
    for (;;) {
      const auto next = conn->NextDeadline();
      if (!next || *next > until) break;
      // An overdue deadline must not turn the clock back.
      now = std::max(now, *next);
      conn->OnTimer(now);
    }
    now = until;
  }

  Connection::Verdict In(const Segment& s) { return conn->Input(s, now); }

  std::size_t Write(const std::string& text) { return conn->Write(Bytes(text), now); }

  std::string ReadAll() {
    std::vector<std::uint8_t> buf(conn->Readable());
    const std::size_t n = conn->Read(buf, now);
    return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

}  // namespace netstack::tcp::testing
