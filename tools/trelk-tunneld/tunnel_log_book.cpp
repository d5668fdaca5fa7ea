/*
 * Keeps a bounded log whose records carry consecutive numbers. Appending trims and measures a
 * record, then drops the oldest ones, while reading compares the asker's position with the numbers
 * still held to detect loss or a reset. The running byte total always matches the records in the
 * deque.
 */
#include "trelk-tunneld/tunnel_log_book.h"

#include <utility>

#include "values/date.h"

namespace trelk::tunneld {

namespace {

// `text` cut to the longest a record keeps, with a mark that says it was cut and from how long.
void Shorten(std::string& text) {
  if (text.size() <= TunnelLogBook::kMaxTextBytes) return;
  const std::size_t length = text.size();
  // text[cut] is the first byte dropped. If a three-byte character starts at 1023, bytes 1024 and
  // 1025 continue it, so the cut moves back to 1023.
  std::size_t cut = TunnelLogBook::kMaxTextBytes;
  // Never inside a character: back off over UTF-8 continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "… (cut from " + std::to_string(length) + " bytes)";
}

void ShortenTexts(tunnel::TunnelLogEvent& event) {
  using Event = tunnel::TunnelLogEvent;
  auto optionalText = [](std::optional<std::string>& text) {
    if (text) Shorten(*text);
  };
  if (auto* failed = std::get_if<Event::Failed>(&event.payload)) Shorten(failed->reason);
  if (auto* unknown = std::get_if<Event::Unknown>(&event.payload)) Shorten(unknown->type);
  if (auto* check = std::get_if<Event::StartCheck>(&event.payload)) {
    Shorten(check->proxyFingerprint);
    auto& info = check->check.info;
    Shorten(info.address);
    for (auto* text : {&info.hostname, &info.city, &info.region, &info.country, &info.countryCode,
                       &info.postal, &info.timezone, &info.isp, &info.organization, &info.asn})
      optionalText(*text);
  }
}

}  // namespace

const tunnel::TunnelLogEntry& TunnelLogBook::Append(const values::Uuid& session,
                                                    tunnel::TunnelLogEvent event) {
  ShortenTexts(event);
  tunnel::TunnelLogEntry entry;
  entry.version = tunnel::tunnelLogVersion;
  entry.seq = next_++;
  entry.session = session;
  entry.recordedAt = values::Date::now();
  entry.event = std::move(event);
  // Measured after the texts are cut and before the entry is moved away. The replace handler keeps
  // invalid UTF-8 from making dump throw.
  const std::size_t bytes =
      entry.toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  entries_.push_back({std::move(entry), bytes});
  bytes_ += bytes;
  // Stopping at one record keeps the new one even if it alone exceeds maxBytes_, so the reference
  // returned below is to a live entry.
  while (entries_.size() > 1 && (entries_.size() > capacity_ || bytes_ > maxBytes_)) {
    bytes_ -= entries_.front().bytes;
    entries_.pop_front();
  }
  return entries_.back().entry;
}

tunnel::TunnelLogRead TunnelLogBook::Read(std::optional<std::uint64_t> after) const {
  tunnel::TunnelLogRead read;
  const std::uint64_t last = next_ - 1;
  if (after && *after > last) {
    read.wasReset = true;
    after.reset();
  }
  const std::uint64_t held = after.value_or(0);
  for (const auto& [entry, bytes] : entries_)
    if (entry.seq > held) read.entries.push_back(entry);
  // The first record the asker lacks is held + 1; anything before the first one kept is lost.
  const std::uint64_t first = entries_.empty() ? next_ : entries_.front().entry.seq;
  // With 3 held and 6 the first kept, 6 > 4 shows that 4 and 5 are lost. An empty book uses next_,
  // so numbers given out earlier still count as a gap.
  read.hasGap = first > held + 1;
  return read;
}

}  // namespace trelk::tunneld
