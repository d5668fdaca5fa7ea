/*
 * Plays the back end by hand and checks what reaches the delegate, in which order and when. The
 * fake back end gives access to the reporter it was last handed, and the test answers through it.
 * Answers wait on the queue until the test runs it, which is why expectations stand both before
 * and after that step.
 */
#include "sysext/system_extension.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/manual_executor.h"
#include "sysext/fake_backend.h"

namespace trelk::sysext {
namespace {

// Writes down calls in the order they arrive. It agrees to replacements, so an answer of cancel
// can't have come from here.
class RecordingDelegate final : public OSSystemExtensionRequestDelegate {
 public:
  OSSystemExtensionReplacementAction actionForReplacingExtension(
      const OSSystemExtensionRequest&, const OSSystemExtensionProperties& existing,
      const OSSystemExtensionProperties& replacement) override {
    calls.push_back("replace " + existing.bundleVersion + "->" + replacement.bundleVersion);
    return OSSystemExtensionReplacementAction::replace;
  }
  void requestNeedsUserApproval(const OSSystemExtensionRequest& request) override {
    calls.push_back("approval " + request.identifier());
  }
  void didFinishWithResult(const OSSystemExtensionRequest&, std::int64_t result) override {
    calls.push_back("finished " + std::to_string(result));
  }
  void didFailWithError(const OSSystemExtensionRequest&, const NSError& error) override {
    calls.push_back("failed " + std::to_string(error.code));
  }
  std::vector<std::string> calls;
};

class SystemExtensionTest : public testing::Test {
 protected:
  runtime::ManualExecutor queue;
  FakeSystemExtensionBackend backend;
  // Keeps a reference to `backend`, which therefore has to be declared before it.
  OSSystemExtensionManager manager{backend};
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(SystemExtensionTest, CallbacksReachTheDelegateOnTheRequestsQueueAndEndWithTheOutcome) {
  auto request = OSSystemExtensionRequest::activationRequest("net.example.app.tunnel", queue);
  request->setDelegate(delegate);
  manager.submitRequest(request);
  ASSERT_EQ(backend.submitted().size(), 1u);
  EXPECT_EQ(backend.last().request().kind(), OSSystemExtensionRequest::Kind::activation);

  std::optional<OSSystemExtensionReplacementAction> answer;
  // The answer is written to a local variable from the queue, so the queue must be run before the
  // test ends.
  backend.last().replacing({"net.example.app.tunnel", "1", "1.0"}, {"net.example.app.tunnel", "2", "2.0"},
                           [&](OSSystemExtensionReplacementAction a) { answer = a; });
  backend.last().needsUserApproval();
  backend.last().finished(OSSystemExtensionRequestWillCompleteAfterReboot);
  // Posted after the finish, so the ended flag drops it: four answers go in and three entries come
  // out.
  backend.last().failed({std::string(OSSystemExtensionErrorDomain), 1, "late"});
  EXPECT_TRUE(delegate->calls.empty()) << "nothing is delivered inside the back end's call";
  queue.runUntilIdle();
  EXPECT_EQ(delegate->calls,
            (std::vector<std::string>{"replace 1->2", "approval net.example.app.tunnel", "finished 1"}));
  EXPECT_EQ(answer, OSSystemExtensionReplacementAction::replace);
}

TEST_F(SystemExtensionTest, ADelegateThatIsGoneReplacesNothing) {
  auto request = OSSystemExtensionRequest::deactivationRequest("net.example.app.tunnel", queue);
  request->setDelegate(delegate);
  manager.submitRequest(request);
  // The request holds the delegate weakly, so this lets go of the last owner and the queued tasks
  // find none.
  delegate.reset();
  std::optional<OSSystemExtensionReplacementAction> answer;
  backend.last().replacing({}, {}, [&](OSSystemExtensionReplacementAction a) { answer = a; });
  backend.last().finished(OSSystemExtensionRequestCompleted);
  queue.runUntilIdle();
  // The recording delegate would have said replace; cancel is the reporter's own answer when there
  // is no delegate.
  EXPECT_EQ(answer, OSSystemExtensionReplacementAction::cancel);
}

}  // namespace
}  // namespace trelk::sysext
