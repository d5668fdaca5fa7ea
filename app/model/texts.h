// The user-visible texts of the tunnel control, in English. Each English text is also the key under
// which a translation is looked up, so every such text lives here and nowhere else.
#pragma once

#include <string_view>

namespace trelk::model::texts {

// The translation context of the tunnel button's titles.
inline constexpr const char* tunnelButtonContext = "TunnelButton";

// Marks a text for the build's translation source, under `context`; the text itself is the key.
consteval std::string_view localizable(const char* /*context*/, std::string_view english) { return english; }

inline constexpr std::string_view connect = localizable("TunnelButton", "Connect");
inline constexpr std::string_view authorizing = localizable("TunnelButton", "Waiting for permission\u2026");
inline constexpr std::string_view starting = localizable("TunnelButton", "Starting\u2026");
inline constexpr std::string_view reconnecting = localizable("TunnelButton", "Reconnecting\u2026");
inline constexpr std::string_view disconnecting = localizable("TunnelButton", "Disconnecting\u2026");
inline constexpr std::string_view switchProfile = localizable("TunnelButton", "Switch");
inline constexpr std::string_view failed = localizable("TunnelButton", "Connection failed");
// One text with the running time as its argument, so a translation may place it anywhere.
inline constexpr std::string_view disconnect = localizable("TunnelButton", "Disconnect (%1)");
inline constexpr std::string_view argument = "%1";

}  // namespace trelk::model::texts
