#include "quicmiss/list.h"

#include <gtest/gtest.h>

#include <optional>

namespace trelk::quicmiss {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Fixture : ::testing::Test {
  nanoseconds t{5'000'000'000};
  List list{{}, [this] { return t; }};
};

TEST_F(Fixture, NamesAreNormalised) {
  EXPECT_TRUE(list.Note("Video.Host.TEST."));
  EXPECT_TRUE(list.Has("video.host.test"));
  EXPECT_TRUE(list.Has("VIDEO.host.test."));
  EXPECT_FALSE(list.Has("video.host.test.."));
  EXPECT_FALSE(list.Has("host.test"));
}

TEST_F(Fixture, AnEntryLastsTwoMinutes) {
  EXPECT_EQ(list.TTL(), minutes(2));
  list.Note("a.test");
  t += minutes(1) + seconds(59);
  EXPECT_TRUE(list.Has("a.test"));
  t += seconds(1);
  EXPECT_FALSE(list.Has("a.test"));
}

TEST_F(Fixture, NotingAListedNameKeepsItsExpiry) {
  EXPECT_TRUE(list.Note("a.test"));
  t += minutes(1);
  EXPECT_FALSE(list.Note("a.test"));
  t += minutes(1);
  EXPECT_FALSE(list.Has("a.test"));  // expired at two minutes after the first note
  EXPECT_TRUE(list.Note("a.test"));
  t += minutes(2) - nanoseconds(1);
  EXPECT_TRUE(list.Has("a.test"));
  t += nanoseconds(1);
  EXPECT_FALSE(list.Has("a.test"));
}

TEST_F(Fixture, TheRingHoldsTheNewest256) {
  for (int i = 0; i < 257; ++i) {
    ASSERT_TRUE(list.Note("n" + std::to_string(i) + ".test"));
    t += nanoseconds(1);
  }
  EXPECT_FALSE(list.Has("n0.test"));
  for (int i = 1; i < 257; ++i) EXPECT_TRUE(list.Has("n" + std::to_string(i) + ".test")) << i;
  // A pushed-out name may be listed again at once.
  EXPECT_TRUE(list.Note("n0.test"));
  EXPECT_FALSE(list.Has("n1.test"));
}

// A name noted again after its expiry stays listed while the entries noted before it expire.
TEST_F(Fixture, ANewerEntryOutlivesTheExpiredOne) {
  list.Note("a.test");
  t += minutes(1);
  list.Note("b.test");
  t += minutes(1);  // a expired; still in the ring until the next operation
  EXPECT_TRUE(list.Note("a.test"));
  t += minutes(1) + seconds(30);  // b expires and is popped
  EXPECT_FALSE(list.Has("b.test"));
  EXPECT_TRUE(list.Has("a.test"));
}

TEST(List, OwnLifetime) {
  nanoseconds t{0};
  List list(seconds(3), [&] { return t; });
  EXPECT_EQ(list.TTL(), seconds(3));
  list.Note("a.test");
  t = seconds(3);
  EXPECT_FALSE(list.Has("a.test"));
}

// A watch runs each time its name is newly listed while it is held, and may ask the list again.
TEST_F(Fixture, WatchesOfANameRunWhenItIsNewlyListed) {
  int a1 = 0, a2 = 0, b = 0;
  bool listedWhenRun = false;
  auto first = list.OnListed("A.test.", [&] {
    ++a1;
    listedWhenRun = list.Has("a.test");
  });
  std::optional<List::Watch> second(list.OnListed("a.test", [&] { ++a2; }));
  auto other = list.OnListed("b.test", [&] { ++b; });
  EXPECT_TRUE(list.Note("a.test"));
  EXPECT_FALSE(list.Note("a.test")) << "already listed";
  EXPECT_EQ(a1, 1);
  EXPECT_EQ(a2, 1);
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(listedWhenRun);
  second.reset();
  t += minutes(2);
  EXPECT_TRUE(list.Note("a.test"));
  EXPECT_EQ(a1, 2) << "listed anew after its expiry";
  EXPECT_EQ(a2, 1) << "a dropped watch runs no more";
  List::Watch moved(std::move(first));
  t += minutes(2);
  EXPECT_TRUE(list.Note("a.test"));
  EXPECT_EQ(a1, 3) << "a moved watch still runs";
}

TEST(List, TheEmptyListHoldsNothing) {
  List list;
  EXPECT_FALSE(list.Has("a.test"));
  EXPECT_TRUE(list.Note("a.test"));
  EXPECT_TRUE(list.Has("a.test"));
}

}  // namespace
}  // namespace trelk::quicmiss
