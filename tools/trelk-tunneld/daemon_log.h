// The helper's own log lines, on standard error (the journal under systemd). Lines never carry a
// password or a provider configuration.
#pragma once

#include <string_view>

namespace trelk::tunneld {

// Writes `line` as one line, its control characters escaped: the one way the helper's lines go out.
void LogLine(std::string_view line);

}  // namespace trelk::tunneld
