/*
 * Drives the object through a real activation and extension manager, with a fake backend giving
 * the system's answers. Each answer is followed by running the manual executor, and the state and
 * the signal count are then compared.
 */
#include "ui/activation_object.h"

#include <gtest/gtest.h>
#include <QSignalSpy>

#include "runtime/manual_executor.h"
#include "sysext/fake_backend.h"

namespace trelk::ui {
namespace {

class ActivationObjectTest : public ::testing::Test {
 protected:
  // Later members are built from earlier ones, so the declaration order matters: the object goes
  // first on destruction.
  runtime::ManualExecutor main;
  sysext::FakeSystemExtensionBackend backend;
  sysext::OSSystemExtensionManager manager{backend};
  std::shared_ptr<tunnel::SystemExtensionActivation> activation =
      tunnel::SystemExtensionActivation::make(main, manager, "net.example.trelk.tunnel");
  ActivationObject object{activation};
};

TEST_F(ActivationObjectTest, TheStateFollowsTheActivationAndNotifiesOnlyOnARealChange) {
  QSignalSpy changed(&object, &ActivationObject::stateChanged);
  EXPECT_EQ(object.state(), ActivationObject::Activating);

  object.activate();
  ASSERT_EQ(backend.submitted().size(), 1u) << "the retry submits an activation";
  // The state was Activating before the call.
  EXPECT_EQ(changed.count(), 0) << "activating again is no change";

  backend.last().needsUserApproval();
  main.runUntilIdle();
  EXPECT_EQ(object.state(), ActivationObject::NeedsApproval);
  EXPECT_EQ(changed.count(), 1);

  backend.last().failed({std::string(sysext::OSSystemExtensionErrorDomain),
                         sysext::OSSystemExtensionErrorUnsupportedParentBundleLocation, "outside its place"});
  main.runUntilIdle();
  EXPECT_EQ(object.state(), ActivationObject::NeedsApplicationsFolder);
  EXPECT_EQ(changed.count(), 2);

  // A retry out of a failed state changes it within the call, so the executor isn't run before the
  // checks.
  object.activate();
  EXPECT_EQ(object.state(), ActivationObject::Activating);
  EXPECT_EQ(changed.count(), 3);
  EXPECT_EQ(backend.submitted().size(), 2u);
}

}  // namespace
}  // namespace trelk::ui
