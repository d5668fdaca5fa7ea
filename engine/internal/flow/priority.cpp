#include "flow/priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace trelk::flow {

bool RaiseThreadPriority() {
  // On Linux the nice value is a thread's own: PRIO_PROCESS with the thread's id sets only it.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kEngineNice) == 0;
}

}  // namespace trelk::flow
