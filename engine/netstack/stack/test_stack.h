// A stack set up as the engine sets it up (one NIC, promiscuous, spoofing, default routes for
// both families) on a link that the test feeds and drains packet by packet.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "netstack/stack/stack.h"

namespace netstack {

class TestStack : public ::testing::Test {
 protected:
  TestStack() : link(io.get_executor(), 1024, 1500), stack(io.get_executor()) {
    EXPECT_TRUE(stack.CreateNic(1, link));
    EXPECT_TRUE(stack.SetPromiscuousMode(1, true));
    EXPECT_TRUE(stack.SetSpoofing(1, true));
    stack.SetRouteTable({{Subnet{Address::Parse("0.0.0.0"), 0}, 1}, {Subnet{Address::Parse("::"), 0}, 1}});
  }

  void Inject(const std::vector<uint8_t>& packet) {
    Deliver(packet);
    Poll();
  }

  // Hands the packet over as the link's read loop does within one batch: nothing else runs on
  // the stack's thread before the next one, so no timer fires between them.
  void Deliver(const std::vector<uint8_t>& packet) { link.InjectInbound(packet[0] >> 4, packet); }

  // Runs what is ready; the context stays usable for later polls.
  void Poll() {
    io.restart();
    io.poll();
  }

  // Everything the stack queued for the link, oldest first.
  std::vector<std::vector<uint8_t>> Drain() {
    Poll();
    std::vector<std::vector<uint8_t>> out;
    for (auto p = link.Front(); !p.empty(); p = link.Front()) {
      out.emplace_back(p.begin(), p.end());
      link.Pop();
    }
    return out;
  }

  // Starts a task; its result shows up once the context has run it to the end.
  template <typename T>
  std::shared_ptr<std::optional<T>> Start(asio::awaitable<T> task) {
    auto result = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(task), [result](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result->emplace(std::move(value));
    });
    return result;
  }

  // Runs a task that must finish without waiting for anything outside the context.
  template <typename T>
  T Run(asio::awaitable<T> task) {
    auto result = Start(std::move(task));
    Poll();
    EXPECT_TRUE(result->has_value()) << "task did not finish";
    return result->has_value() ? std::move(**result) : T{};
  }

  asio::io_context io;
  ChannelEndpoint link;
  Stack stack;
};

}  // namespace netstack
