#include "netstack/stack/waiter.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace netstack {
namespace {

using std::chrono::milliseconds;

struct Case {
  const char* name;
  bool deadline;  // a far one: it never ends the wait here
};

class WaiterTest : public ::testing::TestWithParam<Case> {
 protected:
  std::optional<Clock::time_point> Far() const {
    if (!GetParam().deadline) return std::nullopt;
    return Clock::now() + std::chrono::hours(1);
  }

  // Starts a wait; its outcome shows once the context has run the task to its end.
  std::shared_ptr<std::optional<bool>> Start(std::optional<Clock::time_point> deadline,
                                             asio::cancellation_slot slot = {}) {
    auto result = std::make_shared<std::optional<bool>>();
    asio::co_spawn(
        io,
        [](Waiter& w, std::optional<Clock::time_point> d) -> asio::awaitable<bool> {
          co_await w.Wait(d);
          co_return !Waiter::Cancelled(co_await asio::this_coro::cancellation_state);
        }(waiter, deadline),
        asio::bind_cancellation_slot(slot, [result](std::exception_ptr e, bool woken) {
          if (e) std::rethrow_exception(e);
          result->emplace(woken);
        }));
    return result;
  }

  void Poll() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  Waiter waiter{io.get_executor()};
};

// Wake ends the wait, and the task goes on from the context, never inside Wake's caller.
TEST_P(WaiterTest, WakeEndsTheWaitFromTheContext) {
  auto result = Start(Far());
  Poll();
  EXPECT_FALSE(result->has_value());
  waiter.Wake();
  EXPECT_FALSE(result->has_value());
  Poll();
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE(**result);
  // A Wake with nobody waiting is not kept for the next wait.
  waiter.Wake();
  result = Start(Far());
  Poll();
  EXPECT_FALSE(result->has_value());
  waiter.Wake();
  Poll();
  EXPECT_TRUE(result->has_value());
}

TEST_P(WaiterTest, CancellingTheTaskEndsTheWaitAsCancelled) {
  asio::cancellation_signal signal;
  auto result = Start(Far(), signal.slot());
  Poll();
  EXPECT_FALSE(result->has_value());
  signal.emit(asio::cancellation_type::terminal);
  Poll();
  ASSERT_TRUE(result->has_value());
  EXPECT_FALSE(**result);
  // The waiter serves the next wait as before.
  result = Start(Far());
  Poll();
  waiter.Wake();
  Poll();
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE(**result);
}

// A wait still held when its context goes is dropped with the context, its task with it.
TEST_P(WaiterTest, AWaitLeftWhenTheContextGoesIsDropped) {
  auto context = std::make_unique<asio::io_context>();
  auto owned = std::make_shared<Waiter>(context->get_executor());
  std::weak_ptr<Waiter> alive = owned;
  asio::co_spawn(
      *context,
      [](std::shared_ptr<Waiter> w, std::optional<Clock::time_point> d) -> asio::awaitable<void> {
        co_await w->Wait(d);
      }(std::move(owned), Far()),
      asio::detached);
  context->poll();
  EXPECT_FALSE(alive.expired());  // the task holds it while it waits
  context.reset();
  EXPECT_TRUE(alive.expired());
}

INSTANTIATE_TEST_SUITE_P(Waits, WaiterTest,
                         ::testing::Values(Case{"WithoutDeadline", false}, Case{"WithDeadline", true}),
                         [](const auto& info) { return info.param.name; });

// The tasks woken together go on in the order they were woken, and a task that wakes another
// as it goes on has it go on too.
TEST(WaiterQueueTest, WokenTasksGoOnInTheirOrder) {
  asio::io_context io;
  constexpr int kWaiters = 50;
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < kWaiters; ++i) waiters.push_back(std::make_unique<Waiter>(io.get_executor()));
  std::vector<int> order;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          co_await waiters[i]->Wait(std::nullopt);
          order.push_back(i);
          if (i == 0) waiters[kWaiters - 1]->Wake();
        },
        asio::detached);
  }
  io.poll();
  EXPECT_TRUE(order.empty());
  std::vector<int> woken;
  for (int i = kWaiters - 2; i >= 0; --i) {
    waiters[i]->Wake();
    waiters[i]->Wake();  // once is enough
    woken.push_back(i);
  }
  woken.push_back(kWaiters - 1);
  io.restart();
  io.poll();
  EXPECT_EQ(order, woken);
}

TEST(WaiterDeadlineTest, TheDeadlineEndsTheWait) {
  asio::io_context io;
  Waiter waiter(io.get_executor());
  bool ended = false;
  asio::co_spawn(io, waiter.Wait(Clock::now() + milliseconds(5)), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    ended = true;
  });
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace netstack
