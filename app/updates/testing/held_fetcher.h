// What the updater's tests share: a fetcher that holds each fetch until the test answers it, and a
// feed naming a release.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updates/feed_fetcher.h"

namespace trelk::updates::testing {

class HeldFetcher final : public FeedFetcher {
 public:
  void fetch(const std::string& url, Done done) override {
    urls.push_back(url);
    pending.push_back(std::move(done));
  }
  // Ends the oldest fetch still held.
  void answer(Result result) {
    ASSERT_FALSE(pending.empty());
    Done done = std::move(pending.front());
    pending.erase(pending.begin());
    done(std::move(result));
  }
  std::vector<std::string> urls;
  std::vector<Done> pending;
};

// A well-formed feed of that release, its download page "https://trelk.test/download".
inline std::string feedOf(const char* version, const char* build, const char* notes = "Faster checks.") {
  return std::string(R"({"version": ")") + version + R"(", "build": ")" + build +
         R"(", "downloadPage": "https://trelk.test/download", "notes": ")" + notes + R"("})";
}

}  // namespace trelk::updates::testing
