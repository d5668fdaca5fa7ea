#include <chrono>

#include <gtest/gtest.h>
#include <QSignalSpy>

#include "model/trelk_model.h"
#include "runtime/manual_executor.h"
#include "ui/model_object.h"

namespace trelk::ui {
namespace {

using namespace std::chrono_literals;

// A model that is only told things: no storage, tunnel service or checker is ever reached.
class ModelObjectTest : public ::testing::Test {
 protected:
  runtime::ManualExecutor main;
  std::shared_ptr<model::TrelkModel> model =
      model::TrelkModel::make({main, main.clock(), nullptr, nullptr, nullptr, tunnel::TunnelTimeouts{}});
  ModelObject object{model};
};

TEST_F(ModelObjectTest, AMemberNotifiesOnlyWhenTheModelSaysItChanged) {
  QSignalSpy error(&object, &ModelObject::errorMessageChanged);
  QSignalSpy button(&object, &ModelObject::tunnelButtonChanged);
  model->setErrorMessage("The profile could not be saved");
  model->setErrorMessage("The profile could not be saved");
  EXPECT_EQ(error.count(), 1) << "the same value again is no change";
  EXPECT_EQ(object.errorMessage(), "The profile could not be saved");
  model->setErrorMessage(std::nullopt);
  EXPECT_EQ(error.count(), 2);
  EXPECT_EQ(button.count(), 0) << "the error message is no input of the button";
}

TEST_F(ModelObjectTest, TheTunnelButtonNotifiesOnlyWhenWhatItShowsChanges) {
  QSignalSpy state(&object, &ModelObject::stateChanged);
  QSignalSpy device(&object, &ModelObject::deviceStateChanged);
  QSignalSpy button(&object, &ModelObject::tunnelButtonChanged);
  EXPECT_EQ(object.tunnelTitle(), "Connect");
  EXPECT_FALSE(object.tunnelEnabled());

  // A selection that no profile has: the device state notifies, the button stays as it was.
  model->setSelectedProfileID(values::Uuid::parse("11111111-1111-4111-8111-111111111111"));
  EXPECT_EQ(device.count(), 1);
  EXPECT_EQ(button.count(), 0);

  // The system reports the tunnel up for a configuration of its own.
  const tunnel::TunnelConfiguration running{
      *values::Uuid::parse("22222222-2222-4222-8222-222222222222"),
      profiles::ProxyConfig{profiles::ProxyKind::socks5, "proxy.example.net", 1080, "", ""}.normalized()};
  model->apply(tunnel::TunnelEvent::system(tunnel::TunnelStatus::on, running));
  EXPECT_EQ(state.count(), 1);
  ASSERT_EQ(button.count(), 1);
  EXPECT_TRUE(object.tunnelTitle().startsWith("Disconnect (")) << object.tunnelTitle().toStdString();
  EXPECT_TRUE(object.tunnelDestructive());
  EXPECT_TRUE(object.tunnelEnabled());

  // While connected, the running time moves the title each second.
  const QString before = object.tunnelTitle();
  main.advanceBy(1s);
  EXPECT_EQ(button.count(), 2);
  EXPECT_NE(object.tunnelTitle().toStdString(), before.toStdString());

  model->apply(tunnel::TunnelEvent::system(tunnel::TunnelStatus::off, std::nullopt));
  const int afterOff = button.count();
  EXPECT_EQ(object.tunnelTitle(), "Connect");
  main.advanceBy(5s);
  EXPECT_EQ(button.count(), afterOff) << "no clock runs while off";
}

}  // namespace
}  // namespace trelk::ui
