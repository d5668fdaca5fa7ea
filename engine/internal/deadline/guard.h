// Ties a connection's deadline to a cancellation context for the length of a handshake.
//
//   auto finish = deadline::Guard(ctx, stream, 10s);
//   if (!finish) return unexpected(finish.error());
//   Status result = co_await Handshake(stream);
//   result = (*finish)(std::move(result));
//
// Between Guard and finish the stream's deadline is the context's deadline (or now plus the
// fallback), and the context's end breaks off any blocked read or write at once. The stream
// must outlive the Finish.
#ifndef TRELK_DEADLINE_GUARD_H
#define TRELK_DEADLINE_GUARD_H

#include <chrono>

#include "flow/context.h"
#include "flow/error.h"
#include "flow/stream.h"

namespace trelk::deadline {

// The long-past instant that breaks off blocked input and output: one second after the clock's
// epoch.
inline constexpr flow::TimePoint kLongPast{std::chrono::seconds(1)};

class Finish {
 public:
  Finish(Finish&&) = default;
  Finish& operator=(Finish&&) = default;

  // Unregisters the context's watch and clears the stream's deadline. When the context ended
  // meanwhile and result is a success, the result becomes the context's error (cancelled or
  // deadline exceeded).
  flow::Status operator()(flow::Status result);
  template <class T>
  flow::Result<T> operator()(flow::Result<T> result) {
    if (!result) {
      (void)(*this)(flow::Status(std::unexpect, result.error()));
      return result;
    }
    flow::Status status = (*this)(flow::Status());
    if (!status) return std::unexpected(std::move(status).error());
    return result;
  }

 private:
  friend flow::Result<Finish> Guard(const flow::Context& ctx, flow::Stream& conn, flow::Duration fallback);
  Finish(flow::Context ctx, flow::Stream& conn) : ctx_(std::move(ctx)), conn_(&conn) {}

  flow::Context ctx_;
  flow::Stream* conn_;
  flow::Watch watch_;
};

// Sets the stream's read and write deadline and watches the context; fails with the stream's
// error when the deadline cannot be set.
flow::Result<Finish> Guard(const flow::Context& ctx, flow::Stream& conn, flow::Duration fallback);

}  // namespace trelk::deadline

#endif
