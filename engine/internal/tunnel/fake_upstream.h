// A proxy client for the tunnel's tests: hands out prepared streams or a dial error, records
// the targets it was asked for.
#ifndef TRELK_TUNNEL_FAKE_UPSTREAM_H
#define TRELK_TUNNEL_FAKE_UPSTREAM_H

#include <memory>
#include <optional>
#include <vector>

#include "flow/upstream.h"

namespace trelk::tunnel {

class FakeUpstream final : public flow::Upstream {
 public:
  std::string Description() const override { return "fake proxy"; }
  asio::awaitable<flow::Result<std::unique_ptr<flow::Stream>>> DialTCP(flow::Context,
                                                                       flow::Target target) override {
    dialled.push_back(target);
    if (!next) co_return std::unexpected(flow::Error("connection refused"));
    co_return std::move(next);
  }
  asio::awaitable<flow::Result<std::unique_ptr<flow::PacketSession>>> DialUDP(flow::Context) override {
    co_return std::unexpected(flow::Error(flow::ErrorKind::kRefusedUDP, "refused UDP"));
  }
  bool MayCarryUDP() const override { return may_carry_udp; }

  std::unique_ptr<flow::Stream> next;
  std::vector<flow::Target> dialled;
  bool may_carry_udp = true;
};

}  // namespace trelk::tunnel

#endif
