#include "flow/priority.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace trelk::flow {
namespace {

int OwnNice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

// Runs `body` on a thread of its own, whose nice value starts as the process's.
template <class Body>
void OnThread(Body body) {
  std::thread(body).join();
}

TEST(ThreadPriority, OnlyTheCallingThreadRunsAhead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, which may raise a thread's priority";
  const int before = OwnNice();
  int raised = 0;
  bool took = false;
  OnThread([&] {
    took = RaiseThreadPriority();
    raised = OwnNice();
  });
  EXPECT_TRUE(took);
  EXPECT_EQ(raised, kEngineNice);
  EXPECT_EQ(OwnNice(), before);  // the process's other threads keep theirs
}

TEST(ThreadPriority, AThreadThatMayNotRaiseItKeepsItsOwn) {
  // Capabilities are a thread's own: this thread drops the one that lets root raise priorities,
  // so it stands where an ordinary user's process does (the nice limit allows no raise).
  rlimit nice{};
  ASSERT_EQ(::getrlimit(RLIMIT_NICE, &nice), 0);
  if (nice.rlim_cur > 0) GTEST_SKIP() << "the nice limit lets any thread raise its priority";
  bool took = true;
  int before = 0, after = 0;
  bool dropped = false;
  OnThread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    if (::syscall(SYS_capset, &header, data) != 0) return;
    dropped = true;
    before = OwnNice();
    took = RaiseThreadPriority();
    after = OwnNice();
  });
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(took);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace trelk::flow
