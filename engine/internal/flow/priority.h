// The scheduling priority of the engine's own threads.
#ifndef TRELK_FLOW_PRIORITY_H
#define TRELK_FLOW_PRIORITY_H

namespace trelk::flow {

// The nice value the engine's threads take where the process may raise its threads' priority.
// Every byte a program on the machine sends or receives waits for one of them (its ACKs, its
// window), as it waits for the kernel's own network processing, which runs ahead of every
// program: at the ordinary priority, with 1000 uploading programs' threads beside eight of them,
// each waited on the run queue longer than it ran and its ACKs went out 40 ms late, long enough
// for the senders to time out and send again.
inline constexpr int kEngineNice = -10;

// Has the calling thread run at kEngineNice; false (the thread keeps its priority) where the
// process may not raise it: without root or a nice limit that allows it.
bool RaiseThreadPriority();

}  // namespace trelk::flow

#endif
