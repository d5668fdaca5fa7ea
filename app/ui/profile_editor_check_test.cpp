// The profile editor with real parts: the page offscreen, the application's checker, the engine's
// check through danted on loopback that takes only a login, and stand-ins of the address services in
// place of the built-in ones. The proxy reaches the editor only by a paste into Address.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

#include "DesignSystem/testing/screen.h"
#include "checker/core_checker.h"
#include "checker/testing/stand_in_engine.h"
#include "ipcheck/testing/stand_ins.h"
#include "peers.h"
#include "runtime/manual_executor.h"
#include "ui/profile_editor.h"
#include "ui/profile_editor_object.h"

Q_IMPORT_QML_PLUGIN(TrelkUiPlugin)

namespace trelk::ui {
namespace {

using design::testing::Screen;

const ipcheck::testing::ExitAddress kExit{"198.51.100.23", "Lisbon", "Portugal", "PT", 38.7223, -9.1393};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProfileEditorCheck, APastedSocksURLWithALoginIsCheckedThroughTheProxyAndNothingIsStored) {
  if (geteuid() != 0) GTEST_SKIP() << "danted checks logins against system accounts: needs root";
  ipcheck::testing::StandIns standIns;
  setenv("SSL_CERT_FILE", standIns.authority().c_str(), 1);
  standIns.Answer(kExit);
  const std::vector<ipcheck::Service> services = standIns.Services();
  checker::testing::standInServices = &services;

  testpeers::SystemUser user;
  ASSERT_TRUE(user.ok()) << "could not create the account " << user.name();
  testpeers::TempDir dir;
  const std::uint16_t port = testpeers::FreePort();
  testpeers::WriteConfig("danted.conf", dir.path() + "/danted.conf",
                         {{"PORT", std::to_string(port)},
                          {"METHOD", "username"},
                          {"USERS", "user.privileged: root\nuser.unprivileged: nobody"}});
  testpeers::Process danted(
      {"/usr/sbin/danted", "-f", dir.path() + "/danted.conf", "-p", dir.path() + "/danted.pid"},
      dir.path() + "/danted.log");
  ASSERT_TRUE(testpeers::WaitForTCP(danted, port)) << ReadFile(dir.path() + "/danted.log");

  runtime::ManualExecutor main;
  checker::CoreChecker checker(main, 40, checker::testing::standInEngine());
  profiles::Profile home;
  home.id = *values::Uuid::parse("11111111-1111-4111-8111-111111111111");
  home.name = "Home";
  home.revision = 1;
  std::vector<ProfileDraft> saves;
  ProfileEditorActions actions;
  actions.save = [&](const ProfileDraft& draft) {
    saves.push_back(draft);
    return std::optional<std::string>();
  };
  actions.checkIP = [&](profiles::ProxyConfig proxy) { return checker.check(std::move(proxy)); };
  actions.deleteProfile = [] {};
  actions.cancel = [] {};
  auto editor = ProfileEditor::make(main, home, std::move(actions));
  {
    ProfileEditorObject object(editor);
    Screen screen(QStringLiteral("import TrelkUi\nProfileEditorScreen {}"),
                  {{QStringLiteral("editor"), QVariant::fromValue(&object)}});
    ASSERT_NE(screen.root(), nullptr);

    const std::string url =
        "socks5://" + user.name() + ":" + user.password() + "@127.0.0.1:" + std::to_string(port);
    QGuiApplication::clipboard()->setText(QString::fromStdString(url));
    screen.click(screen.item("addressField"));
    QTest::keyClick(&screen.window(), Qt::Key_V, Qt::ControlModifier);

    EXPECT_TRUE(screen.item("kindSOCKS5")->property("checked").toBool());
    EXPECT_EQ(screen.item("addressField")->property("text").toString(), "127.0.0.1");
    EXPECT_EQ(screen.item("portField")->property("text").toString(), QString::number(port));
    EXPECT_EQ(screen.item("loginField")->property("text").toString(), QString::fromStdString(user.name()));
    EXPECT_FALSE(screen.item("passwordField")
                     ->property("displayText")
                     .toString()
                     .contains(QString::fromStdString(user.password())));
    EXPECT_EQ(editor->form().draft.password, user.password());

    QQuickItem* check = screen.item("checkButton");
    ASSERT_TRUE(check->isEnabled());
    screen.click(check);
    EXPECT_TRUE(check->property("isChecking").toBool());
    // The check runs on the checker's thread and reports back through the executor; the bound only
    // keeps a broken check from hanging the test.
    ASSERT_TRUE(
        main.runUntil([&] { return !check->property("isChecking").toBool(); }, std::chrono::seconds(90)));

    ASSERT_TRUE(screen.item("resultCard")->isVisible())
        << screen.item("checkErrorText")->property("text").toString().toStdString()
        << ReadFile(dir.path() + "/danted.log");
    EXPECT_EQ(screen.item("ipRowValue")->property("text").toString(), QString::fromStdString(kExit.address));
    EXPECT_TRUE(screen.item("locationRow")->isVisible());
    EXPECT_EQ(screen.item("udpRowValue")->property("text").toString(), "supported") << "danted carries UDP";
    screen.saveScreenshots("editor-checked-through-danted");
  }
  EXPECT_TRUE(saves.empty()) << "a check saves nothing";
  ASSERT_TRUE(editor->editingProfile().has_value());
  EXPECT_EQ(*editor->editingProfile(), home) << "no check is recorded on the profile";
  EXPECT_EQ(ReadFile(dir.path() + "/danted.log").find(user.password()), std::string::npos);
  checker::testing::standInServices = nullptr;
}

}  // namespace
}  // namespace trelk::ui
