#include <gtest/gtest.h>
#include <QSignalSpy>

#include "runtime/manual_executor.h"
#include "ui/profile_editor_object.h"
#include "ui/testing/recorded_editor_actions.h"

namespace trelk::ui {
namespace {

using profiles::ProxyConfig;
using profiles::ProxyKind;

class ProfileEditorObjectTest : public ::testing::Test {
 protected:
  ProfileEditorObjectTest() {
    profiles::Profile home;
    home.name = "Home";
    home.proxy = ProxyConfig{ProxyKind::socks5, "proxy.example.net", 1080, "alice", "s3cret"};
    editor = ProfileEditor::make(main, home, recorded.actions(true));
    object = std::make_unique<ProfileEditorObject>(editor);
  }

  runtime::ManualExecutor main;
  testing::RecordedEditorActions recorded{main};
  std::shared_ptr<ProfileEditor> editor;
  std::unique_ptr<ProfileEditorObject> object;
};

TEST_F(ProfileEditorObjectTest, EachPropertyNotifiesOnlyWhenWhatItGivesChanges) {
  QSignalSpy host(object.get(), &ProfileEditorObject::hostChanged);
  QSignalSpy port(object.get(), &ProfileEditorObject::portTextChanged);
  QSignalSpy login(object.get(), &ProfileEditorObject::usernameChanged);
  QSignalSpy dirty(object.get(), &ProfileEditorObject::hasUnsavedChangesChanged);
  QSignalSpy canSave(object.get(), &ProfileEditorObject::canSaveChanged);
  QSignalSpy valid(object.get(), &ProfileEditorObject::formValidChanged);
  QSignalSpy validation(object.get(), &ProfileEditorObject::validationMessageChanged);
  QSignalSpy name(object.get(), &ProfileEditorObject::draftNameChanged);

  object->setPortText("1080");
  object->setHost("proxy.example.net");
  EXPECT_EQ(host.count() + port.count() + dirty.count(), 0) << "the same text again is no change";

  object->setPortText("01080");  // dirty, but the same port: Save stays off
  EXPECT_EQ(port.count(), 1);
  EXPECT_EQ(dirty.count(), 1);
  EXPECT_EQ(canSave.count(), 0);
  EXPECT_EQ(host.count(), 0) << "another field of the form did not change";
  EXPECT_TRUE(object->hasUnsavedChanges());

  object->setPortText("0");
  EXPECT_EQ(validation.count(), 1);
  EXPECT_EQ(object->validationMessage(), QString::fromUtf8("Port 0 is outside the range 1\u201365535"));
  EXPECT_EQ(valid.count(), 1);
  object->setPortText("00");
  EXPECT_EQ(validation.count(), 1) << "still port 0";
  EXPECT_EQ(valid.count(), 1);

  object->setHost("socks5://bob:pw@192.0.2.1:1081");
  EXPECT_EQ(object->host(), "192.0.2.1");
  EXPECT_EQ(object->portText(), "1081");
  EXPECT_EQ(object->username(), "bob");
  EXPECT_EQ(host.count(), 1) << "the paste and its parsed host are one change of what the property gives";
  EXPECT_EQ(login.count(), 1);
  EXPECT_EQ(name.count(), 0);
  EXPECT_EQ(validation.count(), 2);
  EXPECT_EQ(object->validationMessage(), "");
}

TEST_F(ProfileEditorObjectTest, TheCheckAndItsResultAsTheirOwnProperties) {
  QSignalSpy check(object.get(), &ProfileEditorObject::checkStateChanged);
  QSignalSpy focus(object.get(), &ProfileEditorObject::focusedFieldChanged);
  object->setFocusedField(1);
  EXPECT_EQ(editor->focusedField(), ProfileField::address);
  object->runCheck();
  EXPECT_EQ(object->checkState(), ProfileEditorObject::Checking);
  EXPECT_EQ(object->focusedField(), -1);
  EXPECT_EQ(focus.count(), 2);
  EXPECT_TRUE(object->resultUdp().isNull());
  EXPECT_FALSE(object->resultHasIp());
  main.runUntilIdle();

  profiles::IPInfoResult info;
  info.address = "198.51.100.23";
  info.isp = "Example Net";
  recorded.pending.at(0).resolve(profiles::ProxyCheckResult{info, false});
  main.runUntilIdle();
  EXPECT_EQ(check.count(), 2);
  EXPECT_EQ(object->checkState(), ProfileEditorObject::Success);
  EXPECT_TRUE(object->resultHasIp());
  EXPECT_EQ(object->resultAddress(), "198.51.100.23");
  EXPECT_EQ(object->resultLocation(), "");
  EXPECT_EQ(object->resultNetwork(), "Example Net");
  EXPECT_EQ(object->resultUdp(), QVariant(false));
  EXPECT_EQ(object->checkError(), "");
}

}  // namespace
}  // namespace trelk::ui
