// The user-visible texts of the tunnel control, in English. Each English text is also the key under
// which a translation will be looked up, so every such text lives here and nowhere else.
#pragma once

#include <string_view>

namespace trelk::model::texts {

inline constexpr std::string_view connect = "Connect";
inline constexpr std::string_view authorizing = "Waiting for permission\u2026";
inline constexpr std::string_view starting = "Starting\u2026";
inline constexpr std::string_view reconnecting = "Reconnecting\u2026";
inline constexpr std::string_view disconnecting = "Disconnecting\u2026";
inline constexpr std::string_view switchProfile = "Switch";
inline constexpr std::string_view failed = "Connection failed";
// "Disconnect (" + the running time + ")": one text with the running time as its argument.
inline constexpr std::string_view disconnectBefore = "Disconnect (";
inline constexpr std::string_view disconnectAfter = ")";

inline constexpr std::string_view addProxyFirst = "Add a proxy to this profile first";

}  // namespace trelk::model::texts
