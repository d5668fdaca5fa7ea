/*
 * Runs the resolved client against a real dbus-daemon started for each test, with a fake manager
 * answering in place of systemd-resolved. The fixture points DBUS_SYSTEM_BUS_ADDRESS at that
 * daemon, which is how Find reaches it, and puts the variable back afterwards. The fake serves its
 * own connection on a second thread and records each call as a line of text, so the tests compare
 * the exact calls and their order. It can also refuse one method by name, to show what a failure
 * halfway leaves behind.
 */
#include "trelk-tunneld/resolved_link.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trelk::tunneld {
namespace {

using tunsetup::IpAddress;

// A bus of its own, so no test ever talks to the machine's resolved.
class PrivateBus {
 public:
  // Starts the daemon and blocks until it has printed its address, at which point it can be
  // connected to. If the pipe, the fork or the exec fails, the address stays empty, which SetUp
  // checks.
  PrivateBus() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The duplicate on stdout lacks close-on-exec and survives the exec; the original pipe ends
      // do not.
      dup2(out[1], STDOUT_FILENO);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address",
             nullptr);
      // _exit skips the exit handlers and stdio buffers copied from the test process.
      _exit(127);
    }
    // While the parent held the write end, the read below would never see end of file if the child
    // died early.
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(out[0]);
  }
  ~PrivateBus() {
    // With pid_ still -1, kill would signal every process it may reach.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Plays resolved's manager on the private bus and writes down every call it gets.
class FakeResolved {
 public:
  // An empty refuse matches no method, so every call succeeds. The connection is set up fully
  // before the thread starts; after that the thread alone uses it until the destructor has joined
  // it.
  FakeResolved(const std::string& address, std::string refuse) : refuse_(std::move(refuse)) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    // Makes sd_bus_start say Hello to the daemon, without which it could neither own a name nor be
    // called.
    sd_bus_set_bus_client(bus_, 1);
    // The methods are registered before the name is requested, so whoever sees the name owned
    // finds them there.
    ready_ = sd_bus_start(bus_) >= 0 &&
             sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1",
                                      "org.freedesktop.resolve1.Manager", kVtable, this) >= 0 &&
             sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) >= 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        // A positive result means something was handled and more may be queued, so it goes round
        // again before waiting.
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        // The wait is in microseconds: 50 ms at most, which bounds how long the destructor waits
        // for the thread to notice stop_.
        sd_bus_wait(bus_, 50'000);
      }
    });
  }
  ~FakeResolved() {
    stop_ = true;
    // The thread must be gone before its connection is closed.
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static FakeResolved& Self(void* data) { return *static_cast<FakeResolved*>(data); }

  // Records the call before replying, refused or not, so an entry is already there when the
  // client's blocking call returns.
  int Answer(sd_bus_message* message, const std::string& method, const std::string& call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(method + " " + call);
    }
    if (method == refuse_) {
      sd_bus_error error =
          SD_BUS_ERROR_MAKE_CONST("org.freedesktop.DBus.Error.AccessDenied", "not allowed here");
      return sd_bus_reply_method_error(message, &error);
    }
    return sd_bus_reply_method_return(message, "");
  }

  static int SetLinkDNS(sd_bus_message* message, void* data, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(message, "i", &ifindex);
    std::string call = std::to_string(ifindex);
    sd_bus_message_enter_container(message, 'a', "(iay)");
    while (sd_bus_message_enter_container(message, 'r', "iay") > 0) {
      IpAddress address;
      const void* bytes = nullptr;
      std::size_t size = 0;
      sd_bus_message_read(message, "i", &address.family);
      sd_bus_message_read_array(message, 'y', &bytes, &size);
      // Copies no more than the 16 bytes of an IPv6 address, whatever length the message carries.
      std::memcpy(address.bytes.data(), bytes, std::min<std::size_t>(size, 16));
      call += " " + address.ToString();
      sd_bus_message_exit_container(message);
    }
    return Self(data).Answer(message, "SetLinkDNS", call);
  }
  static int SetLinkDomains(sd_bus_message* message, void* data, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(message, "i", &ifindex);
    std::string call = std::to_string(ifindex);
    sd_bus_message_enter_container(message, 'a', "(sb)");
    const char* domain = nullptr;
    int routeOnly = 0;
    // The read returns 0 at the end of the array. One entry "." with the flag set on link 7 gives
    // "7 . routing".
    while (sd_bus_message_read(message, "(sb)", &domain, &routeOnly) > 0)
      call += std::string(" ") + domain + (routeOnly ? " routing" : " search");
    return Self(data).Answer(message, "SetLinkDomains", call);
  }
  static int SetLinkDefaultRoute(sd_bus_message* message, void* data, sd_bus_error*) {
    int ifindex = 0, enabled = 0;
    sd_bus_message_read(message, "ib", &ifindex, &enabled);
    return Self(data).Answer(message, "SetLinkDefaultRoute",
                             std::to_string(ifindex) + (enabled ? " yes" : " no"));
  }
  static int RevertLink(sd_bus_message* message, void* data, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(message, "i", &ifindex);
    return Self(data).Answer(message, "RevertLink", std::to_string(ifindex));
  }

  // The signatures have to match what the client appends, or sd-bus rejects the call before a
  // handler runs. The unprivileged flag lets the test run without root.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", SetLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", SetLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", SetLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RevertLink", "i", "", RevertLink, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::string refuse_;
  // Set by the test's thread and read by the serving one.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::thread thread_;
};

class ResolvedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
    ASSERT_FALSE(bus_.address().empty());
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied, because setenv may invalidate the pointer getenv returned.
    if (previous != nullptr) previous_ = previous;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override {
    if (previous_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  // One address of each family, so both lengths pass through the byte array.
  const std::vector<IpAddress> servers_{*IpAddress::Parse("198.18.0.2"),
                                        *IpAddress::Parse("fd54:726c:6b00::2")};
  PrivateBus bus_;
  // Empty when the variable was not set, in which case TearDown removes it.
  std::optional<std::string> previous_;
};

// Here the daemon does answer, but nobody owns resolved's name on it.
TEST_F(ResolvedLinkTest, NoResolvedOnTheBusMeansNone) { EXPECT_EQ(ResolvedLink::Find(), nullptr); }

TEST_F(ResolvedLinkTest, NoBusMeansNone) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/trelk-bus", 1);
  EXPECT_EQ(ResolvedLink::Find(), nullptr);
}

TEST_F(ResolvedLinkTest, GivesTheLinkEveryNameAndTakesItBack) {
  // Declared before the link, so it is destroyed after it and can still answer a revert from the
  // link's destructor.
  FakeResolved resolved(bus_.address(), "");
  ASSERT_TRUE(resolved.ready());
  auto bus = ResolvedLink::Find();
  ASSERT_NE(bus, nullptr);
  auto link = ResolvedLink::Apply(bus, 7, servers_);
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(resolved.calls(),
            (std::vector<std::string>{"SetLinkDNS 7 198.18.0.2 fd54:726c:6b00::2",
                                      "SetLinkDomains 7 . routing", "SetLinkDefaultRoute 7 yes"}));
  ASSERT_TRUE(link->Restore());
  ASSERT_TRUE(link->Restore());
  EXPECT_EQ(resolved.calls().back(), "RevertLink 7");
  // Three calls to set up and one to revert; the second Restore finds the index cleared.
  EXPECT_EQ(resolved.calls().size(), 4u) << "restoring twice reverts once";
}

TEST_F(ResolvedLinkTest, ARefusalUndoesWhatWasSet) {
  FakeResolved resolved(bus_.address(), "SetLinkDomains");
  ASSERT_TRUE(resolved.ready());
  auto link = ResolvedLink::Apply(ResolvedLink::Find(), 7, servers_);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "could not route every name to the tunnel with systemd-resolved: not allowed here");
  // The default route is never asked for after the refusal. The revert comes from the link
  // destroyed inside Apply, which waits for the answer, so it is recorded by now.
  EXPECT_EQ(resolved.calls(), (std::vector<std::string>{"SetLinkDNS 7 198.18.0.2 fd54:726c:6b00::2",
                                                        "SetLinkDomains 7 . routing", "RevertLink 7"}));
}

}  // namespace
}  // namespace trelk::tunneld
