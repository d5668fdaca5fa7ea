// The update feed: one JSON object at an HTTPS address that names the newest release, the page it is
// downloaded from and what is new in it:
//   {"version": "1.4.2", "build": "57", "downloadPage": "https://…", "notes": "…"}
// Read strictly: every key is required and of its type, and no key twice; keys of a later feed are
// left alone.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "updates/release.h"

namespace trelk::updates {

struct Feed {
  Release newest;
  std::string downloadPage;  // an https address
  std::string notes;         // may be empty
  friend bool operator==(const Feed&, const Feed&) = default;
};

// A malformed feed gives an error that says what is wrong with it, for the updates window.
std::expected<Feed, std::string> parseFeed(std::string_view text);

}  // namespace trelk::updates
