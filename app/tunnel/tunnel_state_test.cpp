/*
 * Pins down the transition function of the tunnel state by running it against a table that gives
 * the expected next state and effect for each pairing of a state with an event. Two further tests
 * chain several calls, feeding the returned state into the next one, to show that a queued
 * configuration or a failure text survives the steps between. The remaining tests cover the fixed
 * failure texts, the derived properties, equality and the log text. Effects are compared but not
 * executed, and system reports and the current time are passed in as plain values, so no tunnel or
 * clock is involved.
 */
#include "tunnel/tunnel_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace trelk::tunnel {
namespace {

using profiles::ProxyConfig;
using profiles::ProxyKind;
using State = TunnelState;
using Event = TunnelEvent;
using Effect = TunnelEffect;
using Status = TunnelStatus;

// Dereferences the parse result unchecked, so pass only well-formed UUID literals.
values::Uuid uuid(const char* text) { return *values::Uuid::parse(text); }

// The configuration the table's states start out with. It must stay above n, which copies its
// profileID during initialization, and above the events table, which copies c, n, s and g.
const TunnelConfiguration c{uuid("11111111-1111-4111-8111-111111111111"),
                            ProxyConfig{ProxyKind::socks5, "10.0.0.2", 1080, "user1", "secret-one"}};
// The same profile and proxy, only the password differs.
const TunnelConfiguration n{c.profileID,
                            ProxyConfig{ProxyKind::socks5, "10.0.0.2", 1080, "user1", "secret-two"}};
// What a saved VPN configuration of an earlier run holds.
const TunnelConfiguration s{uuid("22222222-2222-4222-8222-222222222222"),
                            ProxyConfig{ProxyKind::http, "fd00::1", 8080, "", ""}};
// Differs from now so that a kept start time can be told from a fresh one: on(c, t) that turns
// reconnecting must still carry 1000.25, while connecting(c) that comes up must carry 2000.5.
const values::Date t(1000.25);
const values::Date now(2000.5);
// The failure already held by the failed and failing rows. Its detail differs from g's, so a late
// startFailed(g) that replaced it would show up as a mismatch.
const TunnelFailure f = TunnelFailure::withDetail("an earlier failure");
// The failure delivered by the startFailed event; among the rows only starting(c) takes it over,
// as failed(g).
const TunnelFailure g = TunnelFailure::withDetail("could not save the configuration");

// One cell of the transition tables: no next state means the state stays exactly as it was.
struct Cell {
  // Empty stands for the row's own state including its payload, so on(c, t) must come back with
  // the same c and the same t.
  std::optional<State> next;
  // Empty means that reduce() must return no effect at all, not that the effect is ignored.
  std::optional<Effect> effect;
};

// Expects the event to be ignored: state unchanged, no effect.
const Cell same{};
Cell go(State next) { return {std::move(next), std::nullopt}; }
Cell go(State next, Effect effect) { return {std::move(next), std::move(effect)}; }
// For cells where the state holds still but something must be done, such as off() answering resync
// with querySystem.
Cell stay(Effect effect) { return {std::nullopt, std::move(effect)}; }

// The columns, in the order of each row below.
const std::vector<Event> events = {
    Event::activeConfigChanged(std::nullopt),           // 0
    Event::activeConfigChanged(n),                      // 1: differs from c
    Event::activeConfigChanged(c),                      // 2: equals c
    Event::startFailed(g),                              // 3
    Event::authorized(),                                // 4
    Event::profileUnreadable(),                         // 5
    Event::resync(),                                    // 6
    Event::system(Status::unavailable, s),              // 7
    Event::system(Status::off, s),                      // 8
    Event::system(Status::connecting, s),               // 9
    Event::system(Status::on, s),                       // 10
    Event::system(Status::reconnecting, s),             // 11
    Event::system(Status::disconnecting, s),            // 12
    Event::system(Status::connecting, std::nullopt),    // 13
    Event::system(Status::on, std::nullopt),            // 14
    Event::system(Status::reconnecting, std::nullopt),  // 15
    Event::deadline(Status::unavailable),               // 16
    Event::deadline(Status::off),                       // 17
    Event::deadline(Status::connecting),                // 18
    Event::deadline(Status::on),                        // 19
    Event::deadline(Status::reconnecting),              // 20
    Event::deadline(Status::disconnecting),             // 21
};

// Cells are matched to events by position alone. A new event needs a cell at the same index in
// every row, and a misplaced cell is checked against the wrong event without any size mismatch.
struct Row {
  State state;
  std::vector<Cell> cells;
};

// Each row: the seven columns of the first table, the nine system columns (six statuses with a stored
// configuration, then connecting, on and reconnecting without one), the six deadline columns.
std::vector<Row> rows() {
  // Used by restarting and stopping when the system still reports the tunnel connecting, on or
  // reconnecting: the stop is requested again and the state keeps waiting for off.
  const Cell stop = stay(Effect::stopTunnel());
  const Cell query = stay(Effect::querySystem());
  // With no configuration wanted and the tunnel already down, there is nothing to stop, so only
  // the stored proxy data is emptied.
  const Cell clear = stay(Effect::clearConfiguration());
  // Adoption takes s from the system event, since these states run no configuration of their own.
  // A tunnel found reconnecting is also adopted as connecting(s), because no start time is known
  // for it yet.
  const Cell adoptC = go(State::connecting(s), Effect::adoptActive(s.profileID));
  // The real start time of a tunnel found running is unknown, so the moment it was first seen up
  // is used.
  const Cell adoptOn = go(State::on(s, now), Effect::adoptActive(s.profileID));
  // Serves two situations: the configuration was withdrawn while the tunnel was in use, or a
  // tunnel was found up without a stored configuration, which leaves nothing to adopt.
  const Cell toStopping = go(State::stopping(), Effect::stopTunnel());
  // Only the stop is issued here. The launch of n has to wait until the system reports off, which
  // the restarting row expects as starting plus launch.
  const Cell toRestartN = go(State::restarting(n), Effect::stopTunnel());
  const Cell unavailable = go(State::unavailable());
  const Cell disconnecting = go(State::disconnecting());
  // Keeps the row's c although the event carries s: once a configuration is in use, the stored one
  // does not replace it.
  const Cell connectingC = go(State::connecting(c));
  // Used when starting or connecting is seen up for the first time, by a system report or by the
  // status read at the deadline. Going from reconnecting back to on keeps t instead.
  const Cell onNow = go(State::on(c, now));
  // clang-format off
  return {
      {State::authorizing(c), {
          go(State::stopping()), go(State::authorizing(n)), same, unavailable,
              go(State::starting(c), Effect::launch(c)), same, same,
          same, same, same, same, same, same, same, same, same,
          same, same, same, same, same, same}},
      {State::starting(c), {
          toStopping, toRestartN, same, go(State::failed(g)), same, same, query,
          unavailable, same, connectingC, onNow, connectingC, disconnecting, connectingC, onNow, connectingC,
          unavailable, go(State::failed(TunnelFailure::neverUp())), connectingC, onNow, connectingC,
              disconnecting}},
      {State::connecting(c), {
          toStopping, toRestartN, same, same, same, same, query,
          unavailable, go(State::failed(TunnelFailure::wentDown())), same, onNow, same,
              go(State::failing(TunnelFailure::wentDown())), same, onNow, same,
          unavailable, go(State::failed(TunnelFailure::neverUp())),
              go(State::failing(TunnelFailure::tooSlow()), Effect::stopTunnel()), onNow,
              go(State::failing(TunnelFailure::tooSlow()), Effect::stopTunnel()), disconnecting}},
      {State::on(c, t), {
          toStopping, toRestartN, same, same, same, same, query,
          unavailable, go(State::off()), connectingC, same, go(State::reconnecting(c, t)), disconnecting,
              connectingC, same, go(State::reconnecting(c, t)),
          same, same, same, same, same, same}},
      {State::reconnecting(c, t), {
          toStopping, toRestartN, same, same, same, same, query,
          unavailable, go(State::off()), connectingC, go(State::on(c, t)), same, disconnecting,
              connectingC, go(State::on(c, t)), same,
          same, same, same, same, same, same}},
      {State::restarting(c), {
          go(State::stopping()), go(State::restarting(n)), same, same, same, same, query,
          unavailable, go(State::starting(c), Effect::launch(c)), stop, stop, stop, same, stop, stop, stop,
          same, same, same, same, same, same}},
      {State::failed(f), {
          clear, go(State::starting(n), Effect::launch(n)), go(State::starting(c), Effect::launch(c)),
              same, same, same, query,
          unavailable, same, adoptC, adoptOn, adoptC, go(State::failing(f)), toStopping, toStopping,
              toStopping,
          same, same, same, same, same, same}},
      {State::failing(f), {
          same, go(State::restarting(n)), go(State::restarting(c)), same, same, same, query,
          unavailable, go(State::failed(f)), adoptC, adoptOn, adoptC, same, toStopping, toStopping,
              toStopping,
          same, same, same, same, same, same}},
      {State::loading(), {
          same, same, same, same, same, go(State::unreadable()), same,
          unavailable, go(State::off(), Effect::clearConfiguration()), adoptC, adoptOn, adoptC, disconnecting,
              toStopping, toStopping, toStopping,
          same, same, same, same, same, same}},
      {State::unreadable(), {
          same, same, same, same, same, same, go(State::loading(), Effect::loadProfile()),
          unavailable, go(State::off(), Effect::clearConfiguration()), adoptC, adoptOn, adoptC, disconnecting,
              toStopping, toStopping, toStopping,
          same, same, same, same, same, same}},
      {State::unavailable(), {
          same, go(State::authorizing(n), Effect::authorize(n)), go(State::authorizing(c), Effect::authorize(c)),
              same, same, same, query,
          same, go(State::off()), adoptC, adoptOn, adoptC, disconnecting, toStopping, toStopping, toStopping,
          same, same, same, same, same, same}},
      {State::off(), {
          clear, go(State::starting(n), Effect::launch(n)), go(State::starting(c), Effect::launch(c)),
              same, same, same, query,
          unavailable, same, adoptC, adoptOn, adoptC, disconnecting, toStopping, toStopping, toStopping,
          same, same, same, same, same, same}},
      {State::stopping(), {
          same, go(State::restarting(n)), go(State::restarting(c)), same, same, same, query,
          unavailable, go(State::off(), Effect::clearConfiguration()), stop, stop, stop, same, stop, stop, stop,
          same, same, same, same, same, same}},
      {State::disconnecting(), {
          same, go(State::restarting(n)), go(State::restarting(c)), same, same, same, query,
          unavailable, go(State::off()), adoptC, adoptOn, adoptC, same, toStopping, toStopping, toStopping,
          same, same, same, same, same, same}},
  };
  // clang-format on
}

// Covers 14 states times 22 events, 308 cells in all.
TEST(TunnelStateReduceTest, EveryCellOfTheTransitionTables) {
  const auto table = rows();
  ASSERT_EQ(table.size(), 14u) << "one row per state";
  for (const auto& row : table) {
    // Must be an ASSERT: it leaves the test before a row that is too short is indexed past its end
    // below.
    ASSERT_EQ(row.cells.size(), events.size()) << row.state;
    for (std::size_t column = 0; column < events.size(); ++column) {
      const Cell& cell = row.cells[column];
      // Turns the cell into a full transition. For off() with resync the cell has no next state,
      // so off() is filled in, and the effects become a vector holding just querySystem.
      const TunnelTransition expected{cell.next.value_or(row.state), cell.effect
                                                                         ? std::vector<Effect>{*cell.effect}
                                                                         : std::vector<Effect>{}};
      const auto actual = row.state.reduce(events[column], now);
      EXPECT_EQ(actual.state, expected.state) << row.state << " + " << events[column];
      // Compared as a whole vector, so a surplus effect fails just as a missing one does.
      EXPECT_EQ(actual.effects, expected.effects) << row.state << " + " << events[column];
    }
  }
}

// Follows c to n to s while a single stop is under way: on(c, t) becomes restarting(n), then
// restarting(s), and off finally launches s, so n is never started.
TEST(TunnelStateReduceTest, ConfigurationThatArrivedLastStartsAfterTheStop) {
  auto step = State::on(c, t).reduce(Event::activeConfigChanged(n), now);
  step = step.state.reduce(Event::activeConfigChanged(s), now);
  EXPECT_EQ(step.state, State::restarting(s));
  // The stop requested by the first change is still pending, so the second change only swaps the
  // queued configuration.
  EXPECT_TRUE(step.effects.empty());
  // The event reports n as stored on purpose: the launch must use the configuration held by
  // restarting, not the one found in the system.
  step = step.state.reduce(Event::system(Status::off, n), now);
  EXPECT_EQ(step.state, State::starting(s));
  EXPECT_EQ(step.effects, std::vector<Effect>{Effect::launch(s)});
}

// The failure is created on the way down and has to outlive the later off report, which would
// otherwise leave a plain off with no reason to show.
TEST(TunnelStateReduceTest, FailingKeepsItsTextsUntilTheTunnelIsOff) {
  // Expected to give failing(wentDown) with no effect, since the tunnel is already going down by
  // itself.
  auto step = State::connecting(c).reduce(Event::system(Status::disconnecting, std::nullopt), now);
  step = step.state.reduce(Event::system(Status::off, std::nullopt), now);
  EXPECT_EQ(step.state, State::failed(TunnelFailure::wentDown()));
  // The comparison above would still pass if the wording of wentDown() changed, so the texts are
  // also spelled out.
  EXPECT_EQ(step.state.failure()->shortText, "Could not start the tunnel");
  EXPECT_EQ(step.state.failure()->detail, "The tunnel went down before it came up.");
}

TEST(TunnelFailureTest, MachineFailuresCarryTheirFixedTexts) {
  const struct {
    TunnelFailure failure;
    const char* detail;
  } cases[] = {
      {TunnelFailure::wentDown(), "The tunnel went down before it came up."},
      {TunnelFailure::neverUp(), "The system never reported the tunnel as up."},
      {TunnelFailure::tooSlow(), "The tunnel was still connecting when the timeout ran out."},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.failure.shortText, "Could not start the tunnel");
    EXPECT_EQ(k.failure.detail, k.detail);
  }
}

// One entry per state. The less obvious ones are restarting, which hides its queued configuration,
// and stopping, which does not hold the tunnel although failing and disconnecting do.
TEST(TunnelStateTest, DerivedProperties) {
  const struct {
    State state;
    std::optional<TunnelConfiguration> configuration;
    std::optional<values::Date> since;
    std::optional<TunnelFailure> failure;
    bool holdsTunnel;
    // False for loading and unreadable even though they hold no tunnel, so this is not simply the
    // opposite of holdsTunnel.
    bool isSettled;
  } cases[] = {
      {State::authorizing(c), c, std::nullopt, std::nullopt, true, false},
      {State::starting(c), c, std::nullopt, std::nullopt, true, false},
      {State::connecting(c), c, std::nullopt, std::nullopt, true, false},
      {State::on(c, t), c, t, std::nullopt, true, false},
      {State::reconnecting(c, t), c, t, std::nullopt, true, false},
      {State::restarting(c), std::nullopt, std::nullopt, std::nullopt, true, false},
      {State::failed(f), std::nullopt, std::nullopt, f, false, true},
      {State::failing(f), std::nullopt, std::nullopt, f, true, false},
      {State::loading(), std::nullopt, std::nullopt, std::nullopt, false, false},
      {State::unreadable(), std::nullopt, std::nullopt, std::nullopt, false, false},
      {State::unavailable(), std::nullopt, std::nullopt, std::nullopt, false, true},
      {State::off(), std::nullopt, std::nullopt, std::nullopt, false, true},
      {State::stopping(), std::nullopt, std::nullopt, std::nullopt, false, false},
      {State::disconnecting(), std::nullopt, std::nullopt, std::nullopt, true, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.state.configuration(), k.configuration) << k.state;
    EXPECT_EQ(k.state.since(), k.since) << k.state;
    EXPECT_EQ(k.state.failure(), k.failure) << k.state;
    EXPECT_EQ(k.state.holdsTunnel(), k.holdsTunnel) << k.state;
    EXPECT_EQ(k.state.isSettled(), k.isSettled) << k.state;
  }
}

TEST(TunnelStateTest, EqualityIsWholeValue) {
  // The next representable double above 1000.25, roughly 1e-13 seconds later; 1e9 only sets the
  // direction. A comparison with a tolerance, or a date that rounds its value, would make the
  // inequality below fail.
  const values::Date later(std::nextafter(t.secondsSinceReference(), 1e9));
  EXPECT_EQ(State::on(c, t), State::on(c, t));
  EXPECT_NE(State::on(c, t), State::on(c, later)) << "the since instant is compared exactly";
  EXPECT_NE(State::on(c, t), State::on(n, t)) << "the password counts";
  EXPECT_NE(State::on(c, t), State::reconnecting(c, t));
  // Both carry just c, so only the case tells them apart.
  EXPECT_NE(State::starting(c), State::restarting(c));
  EXPECT_NE(State::failed(f), State::failed(g));
  EXPECT_NE(State::failed(f), State::failing(f));
  // Keeps the detail of f and changes the headline alone, to prove that both texts take part.
  EXPECT_NE(State::failed(TunnelFailure{"Other headline", f.detail}), State::failed(f));
  EXPECT_EQ(State::off(), State::off());
  EXPECT_NE(State::off(), State::stopping());
}

// States, events and effects reach the log; the proxy shows only redacted.
TEST(TunnelStateTest, TextFormsNameTheCaseAndHideThePassword) {
  const struct {
    // Owns its text because description() returns a temporary string; a pointer into it would
    // dangle before the loop runs.
    std::string text;
    const char* expected;
  } cases[] = {
      {State::on(c, t).description(),
       "on(profile=11111111-1111-4111-8111-111111111111 proxy=socks5://u\u2026@10.0.0.2:1080 since=1000.25)"},
      {State::restarting(c).description(),
       "restarting(profile=11111111-1111-4111-8111-111111111111 proxy=socks5://u\u2026@10.0.0.2:1080)"},
      {State::failed(TunnelFailure::neverUp()).description(),
       "failed(Could not start the tunnel: The system never reported the tunnel as up.)"},
      {State::off().description(), "off"},
      {Effect::launch(c).description(),
       "launch(profile=11111111-1111-4111-8111-111111111111 proxy=socks5://u\u2026@10.0.0.2:1080)"},
      {Effect::adoptActive(s.profileID).description(),
       "adoptActive(profile=22222222-2222-4222-8222-222222222222)"},
      {Effect::stopTunnel().description(), "stopTunnel"},
      {Event::system(Status::on, c).description(),
       "system(on, stored=profile=11111111-1111-4111-8111-111111111111 "
       "proxy=socks5://u\u2026@10.0.0.2:1080)"},
      {Event::deadline(Status::connecting).description(), "deadline(connecting)"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.text, k.expected);
    // Both test passwords contain "secret", so this catches a leak whatever the surrounding
    // format. It would prove nothing for a configuration whose password lacks that word.
    EXPECT_EQ(k.text.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace trelk::tunnel
