// Feeds arbitrary text to the update feed's parser. A feed it gives has an https download page and
// a release that orders against itself as equal and against any well-formed release without error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updates/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trelk::updates;
  const auto feed = parseFeed(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!feed) {
    if (feed.error().empty()) std::abort();
    return 0;
  }
  if (!feed->downloadPage.starts_with("https://")) std::abort();
  const auto self = compareReleases(feed->newest, feed->newest);
  if (!self || *self != std::strong_ordering::equal) std::abort();
  const auto other = compareReleases(feed->newest, Release{"1.4.2", "57"});
  if (!other) std::abort();
  const auto back = compareReleases(Release{"1.4.2", "57"}, feed->newest);
  if (!back || *back != 0 <=> *other) std::abort();
  return 0;
}
