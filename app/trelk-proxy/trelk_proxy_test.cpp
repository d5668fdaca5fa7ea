// The program as users start it, on a session bus of the test's own: a second start while one runs
// brings the running one's window forward and ends; a signal from outside ends the program as Quit
// does.
#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>

#include "ui/single_instance.h"
#include "ui/testing/run_until.h"

// Qt's D-Bus connection manager runs a thread of its own, which Qt frees at exit only when that
// thread has already ended; in this short process it sometimes has not, and the leak checker
// reports the thread object, allocated inside Qt Core (whose frames it cannot follow further).
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt6Core.so\n"; }

namespace trelk::ui {
namespace {

using namespace std::chrono_literals;

using testing::RunUntil;

bool NameOwned() {
  return QDBusConnection::sessionBus().interface()->isServiceRegistered(SingleInstance::kName).value();
}

class TrelkProxyProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus of the test's own";
    ASSERT_FALSE(NameOwned()) << "a copy of the program is left from before";
  }

  // The program as built, offscreen, reaching no helper.
  static void Start(QProcess& process) {
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("TRELK_TUNNELD_SOCKET", "/nonexistent/trelk-proxy-test.sock");
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(TRELK_PROXY_PROGRAM, {});
    ASSERT_TRUE(process.waitForStarted());
  }

  static bool Ended(QProcess& process) {
    return RunUntil([&] { return process.state() == QProcess::NotRunning; });
  }

  int argc_ = 1;
  char name_[20] = "trelk_proxy_test";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication application_{argc_, argv_};
};

TEST_F(TrelkProxyProgram, ASecondStartAsksTheRunningOneToShowItsWindowAndEnds) {
  SingleInstance running;
  ASSERT_EQ(running.claim(), SingleInstance::Role::first);
  int asked = 0;
  QObject::connect(&running, &SingleInstance::activationRequested, [&] { ++asked; });

  QProcess second;
  Start(second);
  ASSERT_TRUE(Ended(second));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(asked, 1);
  QDBusConnection::sessionBus().unregisterService(SingleInstance::kName);
  QDBusConnection::sessionBus().unregisterObject(SingleInstance::kPath);
}

TEST_F(TrelkProxyProgram, ASecondStartOfTheProgramEndsAndTheFirstRunsOn) {
  QProcess first;
  Start(first);
  ASSERT_TRUE(RunUntil([&] { return NameOwned() || first.state() == QProcess::NotRunning; }));
  ASSERT_TRUE(NameOwned()) << "the first start owns the application's name";

  QProcess second;
  Start(second);
  ASSERT_TRUE(Ended(second));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running);
  first.terminate();
  ASSERT_TRUE(Ended(first));
}

// The application group is the one setting without which the program cannot run: with no readable
// information property list it stops at the group, saying so, before anything else can fail.
TEST_F(TrelkProxyProgram, AnUnreadablePropertyListStopsTheProgramAtTheApplicationGroup) {
  QProcess program;
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  environment.insert("TRELK_TUNNELD_SOCKET", "/nonexistent/trelk-proxy-test.sock");
  environment.insert("TRELK_INFO_PLIST", "/nonexistent/Info.json");
  // The stop is an abort: no core file and no sanitizer report for it.
  environment.insert("ASAN_OPTIONS", "abort_on_error=0:handle_abort=0:disable_coredump=1");
  program.setProcessEnvironment(environment);
  program.start(TRELK_PROXY_PROGRAM, {});
  ASSERT_TRUE(program.waitForStarted());
  ASSERT_TRUE(Ended(program));
  const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
  EXPECT_EQ(program.exitStatus(), QProcess::CrashExit) << errors.toStdString();
  EXPECT_TRUE(errors.contains("no application group: \"AppGroupID\" in /nonexistent/Info.json is missing"))
      << errors.toStdString();
  EXPECT_FALSE(errors.contains("updater")) << errors.toStdString();
}

// The session's end, a terminal's interrupt and hang-up: each ends the program through its own quit,
// with 0 and its name given back, not by the signal.
class TrelkProxySignal : public TrelkProxyProgram, public ::testing::WithParamInterface<int> {};

TEST_P(TrelkProxySignal, EndsTheProgramAsQuitDoes) {
  QProcess program;
  Start(program);
  ASSERT_TRUE(RunUntil([&] { return NameOwned() || program.state() == QProcess::NotRunning; }));
  ASSERT_TRUE(NameOwned());
  ::kill(static_cast<pid_t>(program.processId()), GetParam());
  ASSERT_TRUE(Ended(program));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
  EXPECT_FALSE(NameOwned());
}

INSTANTIATE_TEST_SUITE_P(Signals, TrelkProxySignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

}  // namespace
}  // namespace trelk::ui
