// One direction's I/O deadline of a socket: while an operation is pending, a timer cancels that
// operation (and only that one) when the deadline passes. Streams and datagram sockets keep one
// for reading and one for writing.
//
//   if (d.Expired()) return TimeoutError();
//   co_await socket.async_receive(buffer, asio::bind_cancellation_slot(d.Begin(), ...));
//   const bool timedOut = d.End();
#ifndef TRELK_FLOW_IO_DEADLINE_H
#define TRELK_FLOW_IO_DEADLINE_H

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <memory>
#include <optional>

#include "flow/context.h"

namespace trelk::flow {

class IoDeadline {
 public:
  explicit IoDeadline(const asio::any_io_executor& executor);
  ~IoDeadline();
  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;

  // Sets (or with nullopt clears) the deadline; a pending operation is held to it too, and one in
  // the past cuts it short at once.
  void Set(std::optional<TimePoint> deadline);
  // True when a deadline is set and has passed.
  bool Expired() const;
  // Marks the start of an operation; bind the operation to the returned slot.
  asio::cancellation_slot Begin();
  // Marks the end of the operation; true when the deadline cut it short.
  bool End();
  // Stops the timer for good (the socket is closing).
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the timer's handler, which holds it weakly
};

}  // namespace trelk::flow

#endif
