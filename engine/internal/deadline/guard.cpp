/*
 * The context's end sets the stream's deadline to a long-past instant, which fails blocked reads
 * and writes; finishing removes that watch and then the deadline.
 */
#include "deadline/guard.h"

namespace trelk::deadline {

flow::Status Finish::operator()(flow::Status result) {
  // Stopped before the deadline is cleared, or a late watch could set the long-past one again.
  const bool watchRan = !watch_.Stop();
  if (watchRan && result) {
    if (std::optional<flow::Error> err = ctx_.Err()) result = std::unexpected(*err);
  }
  (void)conn_->SetDeadline(std::nullopt);  // a closed stream has no deadline to clear
  return result;
}

flow::Result<Finish> Guard(const flow::Context& ctx, flow::Stream& conn, flow::Duration fallback) {
  const flow::TimePoint deadline = ctx.Deadline().value_or(flow::Now() + fallback);
  if (flow::Status set = conn.SetDeadline(deadline); !set) return std::unexpected(set.error());
  Finish finish(ctx, conn);
  finish.watch_ = ctx.AfterEnd([stream = &conn] { (void)stream->SetDeadline(kLongPast); });
  return finish;
}

}  // namespace trelk::deadline
