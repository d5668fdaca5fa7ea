// The one description of the connect button, derived from the tunnel state and from how the
// selected profile relates to the active one. The window, the menu, the quit path and the
// uninstaller all derive it afresh, so they agree on what a press does.
#pragma once

#include <string>
#include <string_view>

#include <unicode/locid.h>

#include "tunnel/tunnel_state.h"
#include "values/date.h"

namespace trelk::model {

struct TunnelButton {
  class Title {
   public:
    enum class Case {
      connected,
      connect,
      authorizing,
      starting,
      reconnecting,
      disconnecting,
      switchProfile,
      failed
    };

    static Title connected(values::Date since) { return Title(Case::connected, since); }
    static Title of(Case kind) { return Title(kind, {}); }

    Case kind() const { return case_; }
    // When the tunnel came up; meaningful for `connected` only.
    values::Date since() const { return since_; }

    // The English text, which is also the key of its translation; for `connected` it holds "%1"
    // where the running time goes. A view of a literal, so its data ends with a null character.
    std::string_view key() const;
    // The running time at `now`, formatted for `locale`: the argument of the `connected` text.
    std::string elapsed(values::Date now, const icu::Locale& locale = icu::Locale::getDefault()) const;
    // The English text shown at `now`; the running time is formatted for `locale`.
    std::string text(values::Date now, const icu::Locale& locale = icu::Locale::getDefault()) const;

    friend bool operator==(const Title&, const Title&) = default;

   private:
    Title(Case kind, values::Date since) : case_(kind), since_(since) {}
    Case case_;
    values::Date since_;
  };

  enum class Emphasis { primary, destructive };
  enum class Action { connect, disconnect };

  // The selection as the button sees it.
  enum class Selection {
    none,     // no connectable profile selected: none, unknown, or without a proxy
    current,  // the selected profile has a proxy and is the active one, or none is active
    other,    // the selected profile has a proxy and another profile is active
  };

  Title title;
  Emphasis emphasis;
  bool isEnabled;
  Action action;

  TunnelButton(const tunnel::TunnelState& state, Selection selection);

  // The running time: whole seconds (truncated), minutes and seconds under an hour, hours and
  // minutes from an hour on, zero units hidden, narrow unit names of `locale`.
  static std::string elapsedText(double seconds, const icu::Locale& locale = icu::Locale::getDefault());

  friend bool operator==(const TunnelButton&, const TunnelButton&) = default;
};

}  // namespace trelk::model
