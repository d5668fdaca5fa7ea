/*
 * Checks that kinds and codes stay findable through Errorf's wrapping, and that only the %w
 * argument is linked as a cause.
 */
#include "flow/error.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>

namespace trelk::flow {
namespace {

TEST(Error, WrappingKeepsTheCauseTestable) {
  const Error refusal(ErrorKind::kRefusedUDP, "the proxy refused UDP ASSOCIATE");
  const Error wrapped = Errorf("udp: %w", refusal);
  // The %w belongs to the third argument, so Format reports index 2 and wrapped becomes the cause;
  // the refusal lies two links down.
  const Error outer = Errorf("relay %s (%d): %w", "a", 3, wrapped);
  EXPECT_EQ(outer.Message(), "relay a (3): udp: the proxy refused UDP ASSOCIATE");
  EXPECT_TRUE(RefusedUDP(outer));
  EXPECT_FALSE(TooLarge(outer));
  EXPECT_FALSE(IsTimeout(outer));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "udp: the proxy refused UDP ASSOCIATE");
}

TEST(Error, OnlyTheWrappedArgumentBecomesTheCause) {
  const Error timeout = TimeoutError();
  // With %v only the text is taken over, so the time-out's kind is not visible to callers.
  const Error printed = Errorf("seen %v", timeout);
  EXPECT_EQ(printed.Message(), "seen i/o timeout");
  EXPECT_EQ(printed.Cause(), nullptr);
  EXPECT_FALSE(IsTimeout(printed));
  const Error other(ErrorKind::kTooLarge, "big");
  // Both arguments are Errors; the index of %w, 1, picks timeout, and other leaves only its
  // message.
  const Error second = Errorf("%v then %w", other, timeout);
  EXPECT_TRUE(IsTimeout(second));
  EXPECT_FALSE(TooLarge(second));
}

TEST(Error, Classifiers) {
  struct Case {
    Error error;
    bool timeout, closed;
  };
  // The timed_out code appears in both the standard and the Asio category, and each must yield
  // kTimeout. A refused connection has a code but no kind, so it falls in neither class.
  const Case cases[] = {
      {TimeoutError(), true, false},
      {DeadlineExceededError(), true, false},
      {Error(std::make_error_code(std::errc::timed_out)), true, false},
      {Error(asio::error::timed_out), true, false},
      {CancelledError(), false, false},
      {ClosedError(), false, true},
      {Errorf("x: %w", ClosedError()), false, true},
      {Error(std::make_error_code(std::errc::connection_refused)), false, false},
      {Error("plain"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTimeout(c.error), c.timeout) << c.error.Message();
    EXPECT_EQ(IsClosed(c.error), c.closed) << c.error.Message();
  }
}

TEST(Error, CodesStayFindable) {
  const Error refused(asio::error::connection_refused);
  const Error outer = Errorf("dial: %w", refused);
  EXPECT_TRUE(outer.Has(std::errc::connection_refused));
  EXPECT_FALSE(outer.Has(std::errc::timed_out));
  EXPECT_FALSE(Error("no code").Has(std::errc::timed_out));
  // End of file is found by its kind, which KindOf sets from Asio's eof code.
  EXPECT_TRUE(Error(asio::error::eof).Is(ErrorKind::kEndOfStream));
}

}  // namespace
}  // namespace trelk::flow
