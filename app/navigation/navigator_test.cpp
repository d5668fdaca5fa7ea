/*
 * Checks how a navigator changes its path and conflict and when it notifies, then how destinations
 * compare and hash. The fixture's observer records each notification, so tests can assert silence
 * as well as the order of changes. Path operations run from a table of path before, operation,
 * path after and whether a notification is due. Destination hashing is checked through a recorder
 * that captures what hashInto feeds, and then through a real unordered set.
 */
#include "navigation/navigator.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <variant>
#include <vector>

namespace trelk::navigation {
namespace {

using Member = Navigator::Member;
using Path = Navigator::Path;

// Two different identifiers, so that editor pages can differ by profile alone. Both literals have
// to parse, because the results are dereferenced unchecked.
const values::Uuid a = *values::Uuid::parse("11111111-1111-4111-8111-111111111111");
const values::Uuid b = *values::Uuid::parse("22222222-2222-4222-8222-222222222222");

// Sets only the three fields the tests vary; the others keep what a default-constructed profile
// has.
profiles::Profile named(values::Uuid id, std::string name, std::int64_t revision) {
  profiles::Profile p;
  p.id = id;
  p.name = std::move(name);
  p.revision = revision;
  return p;
}

// A navigator and every notification it gave.
class NavigatorTest : public ::testing::Test {
 protected:
  // Both members are already constructed when this body runs, so the observer can append to heard.
  // Googletest builds a new fixture for each test, so every test starts with an empty record.
  NavigatorTest() {
    navigator.addObserver([this](Member m) { heard.push_back(m); });
  }
  Navigator navigator;
  std::vector<Member> heard;
};

TEST_F(NavigatorTest, StartsOnTheHomeScreenWithoutConflict) {
  EXPECT_TRUE(navigator.path().empty());
  EXPECT_EQ(navigator.conflict(), std::nullopt);
  EXPECT_FALSE(navigator.isShowingConflict());
}

TEST_F(NavigatorTest, EachOperationChangesThePathAndNotifiesByItsRule) {
  // Pushing is expected to append even a page that is already last, and popping an empty path
  // still notifies. Assigning an equal path or closing an editor that is not on top must stay
  // silent.
  const struct {
    const char* name;
    Path before;
    std::function<void(Navigator&)> operation;
    Path after;
    bool notifies;
  } cases[] = {
      {"push appends",
       {},
       [](Navigator& n) { n.push(AppDestination::profiles()); },
       {AppDestination::profiles()},
       true},
      {"push the same page twice",
       {AppDestination::account()},
       [](Navigator& n) { n.push(AppDestination::account()); },
       {AppDestination::account(), AppDestination::account()},
       true},
      {"open the editor twice for one profile",
       {AppDestination::editProfile(a)},
       [](Navigator& n) { n.openEditor(a); },
       {AppDestination::editProfile(a), AppDestination::editProfile(a)},
       true},
      {"pop to root",
       {AppDestination::profiles(), AppDestination::newProfile()},
       [](Navigator& n) { n.popToRoot(); },
       {},
       true},
      {"pop to root on the home screen", {}, [](Navigator& n) { n.popToRoot(); }, {}, true},
      {"close the editor of a profile",
       {AppDestination::profiles(), AppDestination::editProfile(b)},
       [](Navigator& n) { n.closeEditor(); },
       {AppDestination::profiles()},
       true},
      {"close the new profile's editor",
       {AppDestination::profiles(), AppDestination::newProfile()},
       [](Navigator& n) { n.closeEditor(); },
       {AppDestination::profiles()},
       true},
      {"close the editor on the account page",
       {AppDestination::account()},
       [](Navigator& n) { n.closeEditor(); },
       {AppDestination::account()},
       false},
      {"close the editor on the profile list",
       {AppDestination::profiles()},
       [](Navigator& n) { n.closeEditor(); },
       {AppDestination::profiles()},
       false},
      {"close the editor on the home screen", {}, [](Navigator& n) { n.closeEditor(); }, {}, false},
      {"assign a shorter path",
       {AppDestination::account(), AppDestination::uninstall()},
       [](Navigator& n) { n.setPath({AppDestination::account()}); },
       {AppDestination::account()},
       true},
      {"assign the same path",
       {AppDestination::account(), AppDestination::dataDisclosure()},
       [](Navigator& n) {
         // This is a newly built vector with equal contents, so the case shows that paths are
         // compared by value.
         n.setPath({AppDestination::account(), AppDestination::dataDisclosure()});
       },
       {AppDestination::account(), AppDestination::dataDisclosure()},
       false},
      {"assign an empty path to an empty one", {}, [](Navigator& n) { n.setPath({}); }, {}, false},
      {"assign another profile's editor",
       {AppDestination::editProfile(a)},
       [](Navigator& n) { n.setPath({AppDestination::editProfile(b)}); },
       {AppDestination::editProfile(b)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one navigator, so each first replaces the path left by the previous one.
    // That assignment may itself notify, which is why the record is cleared after it and before
    // the operation.
    navigator.setPath(c.before);
    heard.clear();
    c.operation(navigator);
    EXPECT_EQ(navigator.path(), c.after);
    // Comparing the whole record also catches a second notification or one for the wrong member.
    EXPECT_EQ(heard, c.notifies ? std::vector{Member::path} : std::vector<Member>{});
  }
}

TEST_F(NavigatorTest, AConflictNotifiesOnlyWhenItReallyChanges) {
  const profiles::Profile stored = named(a, "Home", 4);
  // The drafts carry revision 3 while the stored profile is at 4, as in a save that came too late.
  // The two conflicts differ only in the draft's name.
  const EditConflict first{profiles::LibraryConflict::profileChanged(stored), named(a, "Home office", 3)};
  const EditConflict otherDraft{profiles::LibraryConflict::profileChanged(stored), named(a, "Office", 3)};

  navigator.setConflict(std::nullopt);
  EXPECT_TRUE(heard.empty()) << "absent and absent are equal";
  navigator.setConflict(first);
  EXPECT_TRUE(navigator.isShowingConflict());
  navigator.setConflict(first);
  // Still one entry after two assignments of the same conflict: the second compared equal and
  // returned early.
  EXPECT_EQ(heard, std::vector{Member::conflict});
  navigator.setConflict(otherDraft);
  EXPECT_EQ(heard.size(), 2u) << "the same stored profile with another draft is another conflict";
  navigator.popToRoot();
  EXPECT_EQ(navigator.conflict(), otherDraft) << "the conflict does not depend on the path";
  navigator.setConflict(std::nullopt);
  EXPECT_FALSE(navigator.isShowingConflict());
  // In order: the first conflict, the other draft, the pop to root, and the clearing. The
  // assignment of an absent conflict at the start and the repeated one left no entry.
  EXPECT_EQ(heard, (std::vector{Member::conflict, Member::conflict, Member::path, Member::conflict}));
}

// The second observer hears only the pop before its removal, while the fixture's own observer
// hears both.
TEST_F(NavigatorTest, ARemovedObserverHearsNothing) {
  std::vector<Member> other;
  const auto id = navigator.addObserver([&](Member m) { other.push_back(m); });
  navigator.popToRoot();
  navigator.removeObserver(id);
  navigator.popToRoot();
  EXPECT_EQ(other.size(), 1u);
  EXPECT_EQ(heard.size(), 2u);
}

// Records what a destination feeds into a hash.
struct Recorder {
  // The variant keeps the type of each part as well as its order, so an identifier fed before the
  // ordinal would show up as a mismatch.
  std::vector<std::variant<std::uint64_t, values::Uuid>> fed;
  void operator()(std::uint64_t ordinal) { fed.emplace_back(ordinal); }
  void operator()(const values::Uuid& id) { fed.emplace_back(id); }
};

// The expected ordinals pin the declaration order of Kind: inserting a kind before the last one
// shifts the later numbers and fails here. Only the editor of a profile feeds a second part.
TEST(AppDestination, EqualityAndHashFollowTheKindAndTheProfile) {
  using Fed = std::vector<std::variant<std::uint64_t, values::Uuid>>;
  const struct {
    AppDestination destination;
    Fed fed;
  } cases[] = {
      {AppDestination::account(), {std::uint64_t{0}}},
      {AppDestination::dataDisclosure(), {std::uint64_t{1}}},
      {AppDestination::profiles(), {std::uint64_t{2}}},
      {AppDestination::editProfile(a), {std::uint64_t{3}, a}},
      {AppDestination::editProfile(b), {std::uint64_t{3}, b}},
      {AppDestination::newProfile(), {std::uint64_t{4}}},
      {AppDestination::uninstall(), {std::uint64_t{5}}},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    c.destination.hashInto(recorder);
    EXPECT_EQ(recorder.fed, c.fed) << c.destination;
  }
  EXPECT_EQ(AppDestination::editProfile(a), AppDestination::editProfile(a));
  EXPECT_NE(AppDestination::editProfile(a), AppDestination::editProfile(b));
  EXPECT_NE(AppDestination::newProfile(), AppDestination::profiles());
  // Four insertions with one duplicate leave three elements, which needs std::hash and equality to
  // agree for equal destinations.
  const std::unordered_set<AppDestination> set{AppDestination::editProfile(a), AppDestination::editProfile(a),
                                               AppDestination::editProfile(b), AppDestination::account()};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(AppDestination::editProfile(b)));
}

}  // namespace
}  // namespace trelk::navigation
