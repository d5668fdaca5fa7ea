/*
 * Runs the back end against a scripted helper and checks which delegate calls follow from each
 * kind of answer. The fixture's submit builds a new back end and manager, sends one request and
 * runs the hand-driven executor until the recorder has heard something. Tests of the retry and the
 * time-out move the executor's clock forward instead of sleeping. The recorder lives as long as
 * the test, so its list has to be cleared before a second submit.
 */
#include "sysext/helper_backend.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/manual_executor.h"
#include "sysext/installation.h"
#include "vpn/scripted_helper.h"

namespace trelk::sysext {
namespace {

using vpn::helper::Json;

// Turns delegate calls into short strings, so a test can compare the whole history with one
// vector. Failures keep their domain, as in "OSSystemExtensionErrorDomain 4", which tells a
// system-extension code from the same number in another domain.
class Recorder final : public OSSystemExtensionRequestDelegate {
 public:
  OSSystemExtensionReplacementAction actionForReplacingExtension(
      const OSSystemExtensionRequest&, const OSSystemExtensionProperties&,
      const OSSystemExtensionProperties&) override {
    return OSSystemExtensionReplacementAction::replace;
  }
  void requestNeedsUserApproval(const OSSystemExtensionRequest&) override { calls.push_back("approval"); }
  void didFinishWithResult(const OSSystemExtensionRequest&, std::int64_t result) override {
    calls.push_back("finished " + std::to_string(result));
  }
  void didFailWithError(const OSSystemExtensionRequest&, const NSError& error) override {
    calls.push_back(error.domain + " " + std::to_string(error.code));
  }
  std::vector<std::string> calls;
};

// Answers hello with `identity` and deactivate with `result`.
vpn::ScriptedHelper::Answer helper(std::string identity, std::string result = "done") {
  // Both strings are captured by copy, because the scripted helper calls this after helper() has
  // returned.
  return [identity, result](const vpn::helper::Message& m) -> std::vector<std::string> {
    if (m.name == vpn::helper::op::hello) {
      return {
          vpn::helper::encodeLine(vpn::helper::okReply(*m.id, {{"protocol", 1}, {"identifier", identity}}))};
    }
    if (m.name == vpn::helper::op::deactivate) {
      return {vpn::helper::encodeLine(vpn::helper::okReply(*m.id, {{"result", result}}))};
    }
    // An empty list means that no line is sent back.
    return {};
  };
}

class HelperSystemExtensionBackendTest : public testing::Test {
 protected:
  // Replacing the back end also silences a retry still queued by the previous one, through its
  // alive flag. The wait at the end looks for a non-empty list, so entries left from an earlier
  // submit could end it before the new request is answered.
  void submit(OSSystemExtensionRequest::Kind kind, HelperSystemExtensionBackend::Environment environment) {
    backend = std::make_unique<HelperSystemExtensionBackend>(main, std::move(environment));
    manager = std::make_unique<OSSystemExtensionManager>(*backend);
    auto request = kind == OSSystemExtensionRequest::Kind::activation
                       ? OSSystemExtensionRequest::activationRequest("net.example.trelk.tunnel", main)
                       : OSSystemExtensionRequest::deactivationRequest("net.example.trelk.tunnel", main);
    request->setDelegate(recorder);
    manager->submitRequest(request);
    // The scripted helper answers from its own thread.
    EXPECT_TRUE(main.runUntil([&] { return !recorder->calls.empty(); }));
  }

  static HelperSystemExtensionBackend::Environment environment(const vpn::ScriptedHelper& server,
                                                               bool installed, bool inPlace) {
    // Both checks are constants, so the result does not depend on what is installed on the machine
    // running the test. The interval is written out because the retry test advances the clock by
    // exactly these two seconds.
    return {.connection = server.options(),
            .helperInstalled = [installed] { return installed; },
            .runsFromInstalledLocation = [inPlace] { return inPlace; },
            .retryInterval = std::chrono::seconds(2)};
  }

  // Members are destroyed from the last to the first: the manager goes before the back end it
  // refers to, and the back end before the executor it posts to.
  runtime::ManualExecutor main;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<HelperSystemExtensionBackend> backend;
  std::unique_ptr<OSSystemExtensionManager> manager;
};

TEST_F(HelperSystemExtensionBackendTest, ARunningHelperWithTheIdentityCompletesTheActivation) {
  vpn::ScriptedHelper server(helper("net.example.trelk.tunnel"));
  submit(OSSystemExtensionRequest::Kind::activation, environment(server, true, true));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"finished 0"});
}

TEST_F(HelperSystemExtensionBackendTest, AHelperOfAnotherApplicationIsNotFound) {
  // The hello succeeds, but the identity differs from the requested "net.example.trelk.tunnel", so
  // activation ends in code 4 without asking whether the helper is installed.
  vpn::ScriptedHelper server(helper("net.example.other.tunnel"));
  submit(OSSystemExtensionRequest::Kind::activation, environment(server, true, true));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"OSSystemExtensionErrorDomain 4"});
}

TEST_F(HelperSystemExtensionBackendTest, NoAnswerFailsWithTheLocationCodeOnlyOutsideTheInstalledPlace) {
  const auto options = vpn::ScriptedHelper(helper("x")).options();  // nothing listens there any more
  struct Case {
    bool installed;
    bool inPlace;
    std::string expected;
  };
  // With no connection, {false, false} gives code 3 and {false, true} gives code 4. {true, false}
  // shows the order of the checks: an installed helper leads to the approval, and the
  // application's place is not asked for.
  for (const auto& c : {Case{false, false, "OSSystemExtensionErrorDomain 3"},
                        Case{false, true, "OSSystemExtensionErrorDomain 4"}, Case{true, false, "approval"}}) {
    recorder->calls.clear();
    submit(OSSystemExtensionRequest::Kind::activation,
           {.connection = options,
            .helperInstalled = [installed = c.installed] { return installed; },
            .runsFromInstalledLocation = [inPlace = c.inPlace] { return inPlace; },
            .retryInterval = std::chrono::seconds(2)});
    EXPECT_EQ(recorder->calls, std::vector<std::string>{c.expected}) << c.installed << c.inPlace;
  }
}

TEST_F(HelperSystemExtensionBackendTest, ARefusingHelperNeedsApprovalOnceAndCompletesWhenItAnswers) {
  vpn::ScriptedHelper server(helper("net.example.trelk.tunnel"));
  server.refuse(true);
  submit(OSSystemExtensionRequest::Kind::activation, environment(server, true, true));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"approval"});
  main.advanceBy(std::chrono::seconds(2));
  // The two connections are the first attempt's and the retry's. Without this wait the next check
  // could pass merely because the second refusal had not come yet.
  server.waitForClosedConnections(2);
  main.runUntilIdle();
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"approval"}) << "asked again, still refused, said once";
  server.refuse(false);
  // Starts the third attempt, which the helper now answers. It carries the note that approval was
  // already reported, so the list grows by the result alone.
  main.advanceBy(std::chrono::seconds(2));
  EXPECT_TRUE(main.runUntil([&] { return recorder->calls.size() == 2; }));
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"approval", "finished 0"}));
}

TEST_F(HelperSystemExtensionBackendTest, ASilentHelperLeavesTheExecutorFreeAndNeedsApprovalAfterTheTimeOut) {
  vpn::ScriptedHelper server([](const vpn::helper::Message&) { return std::vector<std::string>{}; });
  // The fixture's submit can't be used here: it waits for a delegate call, and none may come
  // before the time-out.
  backend = std::make_unique<HelperSystemExtensionBackend>(main, environment(server, true, true));
  manager = std::make_unique<OSSystemExtensionManager>(*backend);
  auto request = OSSystemExtensionRequest::activationRequest("net.example.trelk.tunnel", main);
  request->setDelegate(recorder);
  manager->submitRequest(request);
  main.runUntilIdle();
  // Makes sure the hello has reached the helper, so that the reply is really outstanding while the
  // other work below is run.
  server.waitForRequests(1);
  bool otherWork = false;
  main.post([&] { otherWork = true; });
  main.runUntilIdle();
  EXPECT_TRUE(otherWork);
  // One millisecond before the time-out nothing may have been reported; the last millisecond then
  // brings the approval, since the helper counts as installed.
  main.advanceBy(server.options().replyTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{});
  main.advanceBy(std::chrono::milliseconds(1));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"approval"}) << "installed, not answering";
}

TEST_F(HelperSystemExtensionBackendTest, DeactivationReportsTheHelpersResult) {
  // "later" is neither of the two words the back end knows, so it becomes an error with code 1.
  // The 1 in "finished 1" is a result code instead: completion after a restart.
  for (auto [result, expected] : {std::pair{"done", "finished 0"}, std::pair{"afterRestart", "finished 1"},
                                  std::pair{"later", "OSSystemExtensionErrorDomain 1"}}) {
    vpn::ScriptedHelper server(helper("net.example.trelk.tunnel", result));
    recorder->calls.clear();
    submit(OSSystemExtensionRequest::Kind::deactivation, environment(server, true, true));
    EXPECT_EQ(recorder->calls, std::vector<std::string>{expected}) << result;
    const auto requests = server.requests();
    // The hello comes first and the deactivation second. The assertion also guards the index
    // below, as it leaves the test when the count is wrong.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].name, "deactivate");
  }
}

TEST_F(HelperSystemExtensionBackendTest, TheSystemsInstallationDecidesBetweenApprovalAndTheLocationCode) {
  namespace fs = std::filesystem;
  // The process id keeps test programs that run at the same time out of each other's folder.
  const auto root = fs::temp_directory_path() / ("trelk-sysext-" + std::to_string(getpid()));
  fs::create_directories(root);
  // Unit and socket are looked for under this folder, so a helper really installed on the machine
  // does not change the outcome.
  const Installation installation{
      .prefix = root, .helperUnits = {root / "trelk-tunneld.service"}, .helperSocket = root / "tunneld.sock"};
  const vpn::HelperConnection::Options connection{.socketPath = installation.helperSocket.string(),
                                                  .application = "net.example.trelk",
                                                  .appGroup = std::nullopt};
  submit(OSSystemExtensionRequest::Kind::activation, helperEnvironment(connection, installation));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"OSSystemExtensionErrorDomain 3"})
      << "this test program lies outside the prefix and no helper is there";

  // Only the presence of the unit counts, not its text. The program still lies outside the prefix,
  // yet the answer changes from code 3 to the approval, because the installed check comes first.
  std::ofstream(root / "trelk-tunneld.service") << "[Service]\n";
  recorder->calls.clear();
  submit(OSSystemExtensionRequest::Kind::activation, helperEnvironment(connection, installation));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"approval"}) << "installed, not running";
  fs::remove_all(root);
}

}  // namespace
}  // namespace trelk::sysext
