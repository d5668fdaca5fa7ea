// Cancellation contexts: a tree of cancellation with optional deadlines, on the flow clock (clock.h).
//
// A Context is a cheap handle; copies share one state. It ends once, either by Cancel (its error
// is CancelledError) or by its deadline passing (DeadlineExceededError, from the instant it
// passes, also for a Cancel after it); ending a context ends every context derived from it, with
// the same error. A context and everything derived from it
// belong to one executor and are used on that executor's thread only (each of the engine's shards
// runs one io_context on one thread, and a flow stays on its shard; a check runs its own). Nothing
// here takes a lock.
//
// Watches (AfterEnd) run synchronously on the stack of whatever ends the context: inside Cancel,
// or inside the deadline timer's handler. A watch registered on an ended context runs at once.
#ifndef TRELK_FLOW_CONTEXT_H
#define TRELK_FLOW_CONTEXT_H

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "flow/clock.h"
#include "flow/error.h"

namespace trelk::flow {

namespace detail {
class ContextState;
}

// The registration of a function to run when a context ends. Stopping (or destroying) it before
// the context ends means the function never runs.
class Watch {
 public:
  Watch() = default;
  Watch(Watch&& other) noexcept;
  Watch& operator=(Watch&& other) noexcept;
  ~Watch() { Stop(); }

  // True when the function had not run and now never will; false when it has run already (the
  // context ended) or the watch is empty.
  bool Stop();

 private:
  friend class Context;
  friend class detail::ContextState;
  Watch(std::weak_ptr<detail::ContextState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // A root that ends only when cancelled.
  static Context Background(asio::any_io_executor executor);
  // A child that ends with its parent or when cancelled itself.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline (the parent's deadline still applies when earlier).
  static Context WithDeadline(const Context& parent, TimePoint deadline);
  // A timeout beyond the clock's range gives the clock's last instant.
  static Context WithTimeout(const Context& parent, Duration timeout);

  // Ends the context (and its children) with CancelledError; nothing when it has ended already.
  void Cancel() const;
  bool Done() const;
  // CancelledError or DeadlineExceededError once ended; nothing before.
  std::optional<Error> Err() const;
  // The instant at which the context ends by itself, if any.
  std::optional<TimePoint> Deadline() const;
  const asio::any_io_executor& Executor() const;

  // Runs fn once when the context ends (at once when it has ended already).
  [[nodiscard]] Watch AfterEnd(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Binds an Asio operation to a context: the operation is cancelled when the context ends.
//   ContextCancellation cancel(ctx);
//   std::error_code ec;
//   co_await socket.async_connect(endpoint,
//       asio::bind_cancellation_slot(cancel.slot(), asio::redirect_error(asio::use_awaitable, ec)));
//   if (ec == asio::error::operation_aborted && ctx.Done()) ... ctx.Err() ...
// It must outlive the operation it is bound to. An end that comes before the operation is bound
// is not replayed: test ctx.Done() right before starting the operation.
class ContextCancellation {
 public:
  explicit ContextCancellation(const Context& ctx);
  ContextCancellation(const ContextCancellation&) = delete;
  ContextCancellation& operator=(const ContextCancellation&) = delete;

  asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  asio::cancellation_signal signal_;
  Watch watch_;
};

}  // namespace trelk::flow

#endif
