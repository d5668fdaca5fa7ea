#pragma once

#include <chrono>
#include <compare>
#include <ostream>

namespace trelk::values {

// A point in time as seconds since 2001-01-01 00:00:00 UTC, with a fraction. The application's JSON
// carries exactly this number, so a value read back from its JSON is the same instant.
class Date {
 public:
  // Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC.
  static constexpr double unixOffset = 978307200.0;

  constexpr Date() = default;
  constexpr explicit Date(double secondsSinceReference) : seconds_(secondsSinceReference) {}

  static Date now();
  static Date fromSystemClock(std::chrono::system_clock::time_point time);
  // 1 January of year 1, 00:00:00 UTC in the Julian calendar: the earliest date the records use.
  static constexpr Date distantPast() { return Date(-63114076800.0); }

  constexpr double secondsSinceReference() const { return seconds_; }
  constexpr Date advanced(double seconds) const { return Date(seconds_ + seconds); }

  friend constexpr auto operator<=>(const Date&, const Date&) = default;

 private:
  double seconds_ = 0;
};

std::ostream& operator<<(std::ostream& out, const Date& date);

}  // namespace trelk::values
