#include "values/date.h"

namespace trelk::values {

Date Date::now() { return fromSystemClock(std::chrono::system_clock::now()); }

Date Date::fromSystemClock(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // Split whole seconds from the fraction so the subtraction of the offset stays exact.
  const auto whole = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto fraction = sinceEpoch - whole;
  return Date(static_cast<double>(whole.count() - static_cast<long long>(unixOffset)) +
              static_cast<double>(fraction.count()) / 1e9);
}

std::ostream& operator<<(std::ostream& out, const Date& date) {
  const auto precision = out.precision(17);
  out << date.secondsSinceReference();
  out.precision(precision);
  return out;
}

}  // namespace trelk::values
