// How the updater gets the feed: one HTTPS GET, behind an interface so that the updater's schedule
// is tested without a network.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace trelk::updates {

class FeedFetcher {
 public:
  // The body of a successful reply, or an error text for the updates window.
  using Result = std::expected<std::string, std::string>;
  using Done = std::move_only_function<void(Result)>;

  virtual ~FeedFetcher() = default;
  // Starts fetching `url` and returns at once; `done` is called once, later, on the caller's thread.
  // Destroying the fetcher abandons what is under way without calling `done`.
  virtual void fetch(const std::string& url, Done done) = 0;
};

}  // namespace trelk::updates
