/*
 * Derives the look and effect of the connect button from a tunnel state and a selection, and
 * builds its English text on demand. The constructor settles title, emphasis, enabled flag and
 * action once; a connected title keeps only its start time. Title::text later takes the current
 * time and, for that title, splices the running time into the key text. That running time comes
 * from elapsedText, which splits whole seconds into units and lets ICU format them for the locale.
 */
#include "model/tunnel_button.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <unicode/fieldpos.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/unistr.h>

#include "model/texts.h"

namespace trelk::model {

namespace {

using tunnel::TunnelState;
using Case = TunnelState::Case;
using Title = TunnelButton::Title;
using Emphasis = TunnelButton::Emphasis;
using Action = TunnelButton::Action;
using Selection = TunnelButton::Selection;

// Converting a NaN or out-of-range double to an integer is undefined, so NaN becomes 0 and values
// near the limits of 64 bits are clamped first. Truncation goes toward zero: 59.9 gives 59 and
// -0.5 gives 0.
std::int64_t wholeSeconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  if (seconds >= 9.2e18) return INT64_MAX;
  if (seconds <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(std::trunc(seconds));
}

struct Unit {
  std::int64_t amount;
  icu::MeasureUnit* (*make)(UErrorCode&);
};

}  // namespace

// Starts from a disabled, primary connect button, and each case overrides only what differs;
// loading and unreadable keep it unchanged.
TunnelButton::TunnelButton(const TunnelState& state, Selection selection)
    : title(Title::of(Title::Case::connect)),
      emphasis(Emphasis::primary),
      isEnabled(false),
      action(Action::connect) {
  const bool connectable = selection != Selection::none;
  switch (state.kind()) {
    case Case::loading:
    case Case::unreadable:
      break;
    case Case::unavailable:
    case Case::off:
      isEnabled = connectable;
      break;
    case Case::authorizing:
      title = Title::of(Title::Case::authorizing);
      isEnabled = true;
      action = Action::disconnect;
      break;
    case Case::starting:
    case Case::connecting:
      title = Title::of(Title::Case::starting);
      isEnabled = true;
      action = Action::disconnect;
      break;
    case Case::on:
      isEnabled = true;
      if (selection == Selection::other) {
        // Emphasis and action keep their defaults here, so a press means connect although a tunnel
        // is already up.
        title = Title::of(Title::Case::switchProfile);
      } else {
        title = Title::connected(state.since().value_or(values::Date()));
        emphasis = Emphasis::destructive;
        action = Action::disconnect;
      }
      break;
    case Case::reconnecting:
      title = Title::of(Title::Case::reconnecting);
      emphasis = Emphasis::destructive;
      isEnabled = true;
      action = Action::disconnect;
      break;
    case Case::restarting:
    case Case::stopping:
    case Case::disconnecting:
      title = Title::of(Title::Case::disconnecting);
      emphasis = Emphasis::destructive;
      break;
    case Case::failed:
    case Case::failing:
      title = Title::of(Title::Case::failed);
      emphasis = Emphasis::destructive;
      isEnabled = connectable;
      break;
  }
}

// Case means Title::Case in this body, because class scope hides the alias for TunnelState::Case
// above.
std::string_view TunnelButton::Title::key() const {
  switch (case_) {
    case Case::connected:
      return texts::disconnect;
    case Case::connect:
      return texts::connect;
    case Case::authorizing:
      return texts::authorizing;
    case Case::starting:
      return texts::starting;
    case Case::reconnecting:
      return texts::reconnecting;
    case Case::disconnecting:
      return texts::disconnecting;
    case Case::switchProfile:
      return texts::switchProfile;
    case Case::failed:
      return texts::failed;
  }
  return texts::connect;
}

std::string TunnelButton::Title::elapsed(values::Date now, const icu::Locale& locale) const {
  return elapsedText(now.secondsSinceReference() - since_.secondsSinceReference(), locale);
}

std::string TunnelButton::Title::text(values::Date now, const icu::Locale& locale) const {
  std::string text(key());
  if (case_ == Case::connected) {
    // The connected text must hold the placeholder: without it find gives npos and replace throws
    // std::out_of_range.
    text.replace(text.find(texts::argument), texts::argument.size(), elapsed(now, locale));
  }
  return text;
}

std::string TunnelButton::elapsedText(double seconds, const icu::Locale& locale) {
  const std::int64_t total = wholeSeconds(seconds);
  // Larger unit first; seconds are never shown from an hour on.
  std::vector<Unit> units;
  // Negative totals take this branch too: -5 splits into 0 minutes and -5 seconds.
  if (total < 3600) {
    units = {{total / 60, &icu::MeasureUnit::createMinute}, {total % 60, &icu::MeasureUnit::createSecond}};
  } else {
    units = {{total / 3600, &icu::MeasureUnit::createHour},
             {(total % 3600) / 60, &icu::MeasureUnit::createMinute}};
  }
  std::vector<Unit> shown;
  for (const auto& unit : units) {
    if (unit.amount != 0) shown.push_back(unit);
  }
  // Everything zero: the smallest allowed unit, so the text is never empty.
  if (shown.empty()) shown.push_back(units.back());

  // One status runs through the ICU calls, which do nothing once it holds a failure, so a failed
  // format constructor is caught by the first check in the loop.
  UErrorCode status = U_ZERO_ERROR;
  icu::MeasureFormat format(locale, UMEASFMT_WIDTH_NARROW, status);
  std::vector<icu::Measure> measures;
  measures.reserve(shown.size());
  for (const auto& unit : shown) {
    // The factory allocates the unit and Measure adopts it, so nothing is deleted here.
    icu::MeasureUnit* measureUnit = unit.make(status);
    if (U_FAILURE(status)) return std::to_string(total) + "s";
    measures.emplace_back(icu::Formattable(static_cast<int64_t>(unit.amount)), measureUnit, status);
  }
  icu::UnicodeString out;
  icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
  format.formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), out, position, status);
  if (U_FAILURE(status)) return std::to_string(total) + "s";
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace trelk::model
