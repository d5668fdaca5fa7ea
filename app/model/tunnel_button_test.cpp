/*
 * Checks the button against a table of tunnel states crossed with selections, then the texts of
 * its titles. The rows give the expected title, emphasis, enabled flag and action, and one loop
 * builds a button from each row and compares them. The remaining tests cover equality of connected
 * titles, the English wording, and the running time at unit boundaries and in other locales. Times
 * and locales are passed in explicitly, so neither the clock nor the machine's settings affect a
 * result.
 */
#include "model/tunnel_button.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelk::model {
namespace {

using tunnel::TunnelConfiguration;
using tunnel::TunnelFailure;
using tunnel::TunnelState;
using Title = TunnelButton::Title;
using TC = Title::Case;
using Emphasis = TunnelButton::Emphasis;
using Action = TunnelButton::Action;
using Selection = TunnelButton::Selection;

const values::Date since(1000.0);

// The literal has to parse, because the result is dereferenced unchecked. The states only need
// some configuration; no expectation reads its values.
TunnelConfiguration configuration() {
  return {*values::Uuid::parse("11111111-1111-4111-8111-111111111111"),
          profiles::ProxyConfig{profiles::ProxyKind::socks5, "proxy.example", 1080, "user", "secret"}};
}

// One input pair, state and selection, followed by the button expected for it.
struct Row {
  TunnelState state;
  Selection selection;
  TC title;
  Emphasis emphasis;
  bool isEnabled;
  Action action;
};

// Yields 42 rows, 14 states with three selections each. The helper any expects the same button for
// all selections, while unlessNone expects it disabled when nothing connectable is selected.
std::vector<Row> rows() {
  const auto c = configuration();
  const auto f = TunnelFailure::withDetail("boom");
  const std::vector<Selection> all = {Selection::none, Selection::current, Selection::other};
  std::vector<Row> out;
  auto any = [&](const TunnelState& s, TC t, Emphasis e, bool enabled, Action a) {
    for (auto sel : all) out.push_back({s, sel, t, e, enabled, a});
  };
  auto unlessNone = [&](const TunnelState& s, TC t, Emphasis e, Action a) {
    for (auto sel : all) out.push_back({s, sel, t, e, sel != Selection::none, a});
  };
  any(TunnelState::loading(), TC::connect, Emphasis::primary, false, Action::connect);
  any(TunnelState::unreadable(), TC::connect, Emphasis::primary, false, Action::connect);
  unlessNone(TunnelState::unavailable(), TC::connect, Emphasis::primary, Action::connect);
  unlessNone(TunnelState::off(), TC::connect, Emphasis::primary, Action::connect);
  any(TunnelState::authorizing(c), TC::authorizing, Emphasis::primary, true, Action::disconnect);
  any(TunnelState::starting(c), TC::starting, Emphasis::primary, true, Action::disconnect);
  any(TunnelState::connecting(c), TC::starting, Emphasis::primary, true, Action::disconnect);
  // The on state is written out because its title, emphasis and action depend on the selection.
  // With no selection the tunnel can still be disconnected.
  out.push_back({TunnelState::on(c, since), Selection::none, TC::connected, Emphasis::destructive, true,
                 Action::disconnect});
  out.push_back({TunnelState::on(c, since), Selection::current, TC::connected, Emphasis::destructive, true,
                 Action::disconnect});
  out.push_back({TunnelState::on(c, since), Selection::other, TC::switchProfile, Emphasis::primary, true,
                 Action::connect});
  any(TunnelState::reconnecting(c, since), TC::reconnecting, Emphasis::destructive, true, Action::disconnect);
  // A disabled button still carries an action: the constructor leaves it at connect for these
  // three states.
  any(TunnelState::restarting(c), TC::disconnecting, Emphasis::destructive, false, Action::connect);
  any(TunnelState::stopping(), TC::disconnecting, Emphasis::destructive, false, Action::connect);
  any(TunnelState::disconnecting(), TC::disconnecting, Emphasis::destructive, false, Action::connect);
  unlessNone(TunnelState::failed(f), TC::failed, Emphasis::destructive, Action::connect);
  unlessNone(TunnelState::failing(f), TC::failed, Emphasis::destructive, Action::connect);
  return out;
}

TEST(TunnelButtonTest, EveryStateAndSelection) {
  const auto table = rows();
  for (const auto& row : table) {
    // The rows share the same assertion lines, so the trace is what tells a failing state and
    // selection apart.
    SCOPED_TRACE(row.state.description() + " selection " + std::to_string(static_cast<int>(row.selection)));
    const TunnelButton button(row.state, row.selection);
    EXPECT_EQ(button.title.kind(), row.title);
    // Comparing the kind alone would miss a lost start time, so connected titles are compared
    // whole.
    if (row.title == TC::connected) {
      EXPECT_EQ(button.title, Title::connected(since));
    }
    EXPECT_EQ(button.emphasis, row.emphasis);
    EXPECT_EQ(button.isEnabled, row.isEnabled);
    EXPECT_EQ(button.action, row.action);
  }
}

// Equality includes the start time, so a tunnel that came up one second later gives a different
// button.
TEST(TunnelButtonTest, ConnectedTitlesDifferByTheirTime) {
  EXPECT_NE(Title::connected(since), Title::connected(since.advanced(1)));
  EXPECT_NE(TunnelButton(TunnelState::on(configuration(), since), Selection::current),
            TunnelButton(TunnelState::on(configuration(), since.advanced(1)), Selection::current));
}

TEST(TunnelButtonTest, TitleTexts) {
  const icu::Locale english("en_US");
  // The connected case starts 65.5 seconds before this time; truncation leaves 65, which is 1
  // minute and 5 seconds.
  const values::Date now(5000.0);
  const std::vector<std::pair<Title, std::string>> cases = {
      {Title::of(TC::connect), "Connect"},
      {Title::of(TC::authorizing), "Waiting for permission\u2026"},
      {Title::of(TC::starting), "Starting\u2026"},
      {Title::of(TC::reconnecting), "Reconnecting\u2026"},
      {Title::of(TC::disconnecting), "Disconnecting\u2026"},
      {Title::of(TC::switchProfile), "Switch"},
      {Title::of(TC::failed), "Connection failed"},
      {Title::connected(now.advanced(-65.5)), "Disconnect (1m 5s)"},
  };
  for (const auto& [title, text] : cases) EXPECT_EQ(title.text(now, english), text);
}

TEST(TunnelButtonTest, ElapsedTextShowsOnlyTheAllowedNonZeroUnits) {
  const icu::Locale english("en_US");
  // 3601 loses its second because hours are paired with minutes only, and 90000 stays at 25 hours
  // as there is no day unit. Both 0 and 0.7 leave no non-zero unit, so the smallest one is shown
  // as 0s.
  const std::vector<std::pair<double, std::string>> cases = {
      {5, "5s"},         {59, "59s"},  {59.9, "59s"}, {60, "1m"},      {61, "1m 1s"},
      {3599, "59m 59s"}, {3600, "1h"}, {3601, "1h"},  {3660, "1h 1m"}, {90000, "25h"},
      {0, "0s"},         {0.7, "0s"},  {-5, "-5s"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(TunnelButton::elapsedText(seconds, english), text) << seconds;
  }
}

// The unit names and separators come from ICU's locale data, so these expected strings depend on
// the ICU data in use.
TEST(TunnelButtonTest, ElapsedTextFollowsTheLocale) {
  EXPECT_EQ(TunnelButton::elapsedText(3660, icu::Locale("de_DE")), "1 Std., 1 Min.");
  EXPECT_EQ(TunnelButton::elapsedText(65, icu::Locale("fr_FR")), "1min 5s");
}

}  // namespace
}  // namespace trelk::model
