// Feeds arbitrary replies to the check's GET, in pieces whose size the first input byte picks,
// and hands whatever body it reads to the four services' parsers. The body never exceeds the cap;
// a record that a parser gives always encodes as JSON, and an address that the text parser
// gives reads back as itself.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipcheck/http_client.h"
#include "ipcheck/services.h"

namespace {

using namespace trelk;

// The reply as a stream that hands it out in pieces of one size.
class ReplyStream final : public flow::Stream {
 public:
  ReplyStream(std::string_view reply, std::size_t piece) : reply_(reply), piece_(piece) {}
  asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) override {
    if (reply_.empty()) co_return std::unexpected(flow::EndOfStreamError());
    const std::size_t n = std::min({buffer.size(), piece_, reply_.size()});
    std::copy_n(reply_.data(), n, buffer.data());
    reply_.remove_prefix(n);
    co_return n;
  }
  asio::awaitable<flow::Status> Write(std::span<const std::uint8_t>) override { co_return flow::Status(); }
  asio::awaitable<flow::Status> CloseWrite() override { co_return flow::Status(); }
  void Close() override {}
  flow::Status SetReadDeadline(std::optional<flow::TimePoint>) override { return {}; }
  flow::Status SetWriteDeadline(std::optional<flow::TimePoint>) override { return {}; }

 private:
  std::string_view reply_;
  const std::size_t piece_;
};

class ReplyUpstream final : public flow::Upstream {
 public:
  ReplyUpstream(std::string_view reply, std::size_t piece) : reply_(reply), piece_(piece) {}
  std::string Description() const override { return "fuzz"; }
  asio::awaitable<flow::Result<std::unique_ptr<flow::Stream>>> DialTCP(flow::Context, flow::Target) override {
    co_return std::make_unique<ReplyStream>(reply_, piece_);
  }
  asio::awaitable<flow::Result<std::unique_ptr<flow::PacketSession>>> DialUDP(flow::Context) override {
    co_return std::unexpected(flow::Error("no UDP"));
  }
  bool MayCarryUDP() const override { return false; }

 private:
  const std::string_view reply_;
  const std::size_t piece_;
};

void CheckRecord(const flow::Result<ipcheck::Info>& info) {
  if (!info) return;
  (void)ipcheck::ToJSON(*info).dump();  // throws, and so fails, on text that is not UTF-8
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);

  asio::io_context io;
  const ipcheck::HTTPClient client(std::make_shared<ReplyUpstream>(reply, piece), nullptr);
  std::optional<flow::Result<ipcheck::Response>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await client.Get(flow::Context::Background(io.get_executor()), "http://127.0.0.1/json");
      },
      asio::detached);
  io.run();
  if (!got) std::abort();
  if (!*got) return 0;
  const std::string& body = (*got)->body;
  if (body.size() > ipcheck::kBodyLimit) std::abort();

  CheckRecord(ipcheck::ParseJSONLocation("fuzz", body));
  CheckRecord(ipcheck::ParseStatusJSON("fuzz", body));
  const flow::Result<ipcheck::Info> text = ipcheck::ParseAddressText("fuzz", body);
  CheckRecord(text);
  if (text) {
    const flow::Result<ipcheck::Info> again = ipcheck::ParseAddressText("fuzz", text->Address);
    if (!again || again->Address != text->Address) std::abort();
  }
  return 0;
}
