/*
 * Pins the exact text Sprintf yields for each placeholder and kind of value by comparing a table
 * of calls with literal results, then checks the index Format returns for a wrapped cause. Two
 * local types reach the formatter by the two routes open to other packages, a member and a free
 * function. The comparison uses a non-fatal check, so one wrong row does not hide the rows after
 * it.
 */
#include "log/format.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

namespace trelk::log {
namespace {

using namespace std::chrono_literals;

struct Named {
  std::string String() const { return "named-value"; }
};

struct Point {
  int x, y;
};
// Found by argument-dependent lookup because it sits in Point's own namespace. It calls Sprintf
// while an outer Sprintf is running, so formatting has to nest.
void AppendText(std::string& out, const Point& p) { out += Sprintf("(%d,%d)", p.x, p.y); }

TEST(Format, Placeholders) {
  struct Case {
    std::string got, want;
  };
  const std::vector<std::string> hosts = {"10.0.0.1:1080", "[2001:db8::1]:1080"};
  const std::vector<int> empty;
  // The two 64-bit extremes need signed and unsigned values kept apart. The last rows show that a
  // bad format never fails: a missing, mismatched or surplus argument, a bare percent sign and an
  // unknown verb each leave a %! marker in the text.
  const Case cases[] = {
      {Sprintf("plain"), "plain"},
      {Sprintf("%d", 42), "42"},
      {Sprintf("%d", -7), "-7"},
      {Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d", std::uint8_t{200}), "200"},
      {Sprintf("%02x", 7), "07"},
      {Sprintf("%02x", 0xab), "ab"},
      {Sprintf("%5d|", 42), "   42|"},
      {Sprintf("%s and %v", std::string("a"), std::string_view("b")), "a and b"},
      {Sprintf("%s", "literal"), "literal"},
      {Sprintf("%v", true), "true"},
      {Sprintf("%q", "on"), "\"on\""},
      {Sprintf("%q", "a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\""},
      {Sprintf("%q", "caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {Sprintf("%q", "bad\xff"), "\"bad\\xff\""},
      {Sprintf("%q", "\xc2\x85"), "\"\\u0085\""},
      {Sprintf("%q", ""), "\"\""},
      {Sprintf("%v", hosts), "[10.0.0.1:1080 [2001:db8::1]:1080]"},
      {Sprintf("%v", empty), "[]"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", 250ms), "250ms"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%v", 2min), "2m0s"},
      {Sprintf("%v", 1h), "1h0m0s"},
      {Sprintf("%v", 0s), "0s"},
      {Sprintf("%v", 1500ns), "1.5µs"},
      {Sprintf("%v", 999ns), "999ns"},
      {Sprintf("%v", 1h + 2min + 3s + 400ms), "1h2m3.4s"},
      {Sprintf("%v", -1500ms), "-1.5s"},
      {Sprintf("%v", 1001us), "1.001ms"},
      {Sprintf("%v", asio::ip::make_address("2001:db8::1")), "2001:db8::1"},
      {Sprintf("%v", asio::ip::make_address_v4("10.0.0.1")), "10.0.0.1"},
      {Sprintf("%v", asio::ip::udp::endpoint(asio::ip::make_address("2001:db8::1"), 53)), "[2001:db8::1]:53"},
      {Sprintf("%v", asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.1"), 80)), "10.0.0.1:80"},
      {Sprintf("%v", std::make_error_code(std::errc::connection_refused)), "Connection refused"},
      {Sprintf("%v", Named{}), "named-value"},
      {Sprintf("%q", Named{}), "\"named-value\""},
      {Sprintf("%v", Point{1, 2}), "(1,2)"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "text"), "%!d(text)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("%y", 3), "%!y(3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ReportsTheWrappedArgument) {
  // Named variables, because Arg keeps a pointer to its value: a temporary would be gone before
  // Format reads it.
  const int n = 1;
  const std::string cause = "cause";
  const Arg args[] = {Arg(n), Arg(cause)};
  std::string out;
  // Arguments count from 0, so %d takes 0 and %w takes 1.
  EXPECT_EQ(Format(out, "n=%d: %w", args), 1);
  EXPECT_EQ(out, "n=1: cause");
  // Format appends, so the earlier text has to go first.
  out.clear();
  EXPECT_EQ(Format(out, "n=%d: %v", args), -1);
}

}  // namespace
}  // namespace trelk::log
