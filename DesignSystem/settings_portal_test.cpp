// Against a stand-in Settings portal on a session bus of the test's own (the launcher starts one).
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>

#include "DesignSystem/appearance.h"
#include "DesignSystem/settings_portal.h"

namespace trelk::design {
namespace {

// Answers Read for every key of the appearance namespace from a table and emits SettingChanged.
class StandInPortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  // The portal has a named connection of its own, apart from the follower's, so calls and signals
  // travel over the bus. The object is registered before the service name is claimed: whoever sees
  // the name can already call Read.
  explicit StandInPortal(QVariant colorScheme)
      : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stand-in-portal"))),
        colorScheme_(std::move(colorScheme)) {
    EXPECT_TRUE(bus_.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    EXPECT_TRUE(bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
  }
  // Gives up the name, the object and the connection in turn, so that the next portal in the same
  // process can claim the same service and connection names.
  ~StandInPortal() override {
    bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    bus_.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    QDBusConnection::disconnectFromBus(QStringLiteral("stand-in-portal"));
  }

  // Sends the signal for whatever key it is given, but stores only the colour scheme for later
  // reads. The value travels in a single variant here, while Read nests it in two.
  void change(const QString& nameSpace, const QString& key, QVariant value) {
    if (nameSpace == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme")) {
      colorScheme_ = value;
    }
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                     QStringLiteral("org.freedesktop.portal.Settings"),
                                                     QStringLiteral("SettingChanged"));
    signal << nameSpace << key << QVariant::fromValue(QDBusVariant(value));
    bus_.send(signal);
  }

  // Counts the calls for any key, including those answered with the default 0.
  int reads = 0;

 public slots:
  // Has to be a public slot, since the object is exported by its slots. A scheme of 1 goes out as
  // a variant holding a variant holding 1, which makes the follower unwrap twice.
  QDBusVariant Read(const QString& nameSpace, const QString& key) {
    ++reads;
    if (nameSpace != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) {
      return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(0u))));
    }
    return QDBusVariant(QVariant::fromValue(QDBusVariant(colorScheme_)));
  }

 private:
  QDBusConnection bus_;
  QVariant colorScheme_;
};

class SettingsPortal : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, but TearDown still runs. The scheme is reset
  // because Appearance is shared by the whole process.
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no private session bus";
    appearance.setScheme(ColorScheme::noPreference);
  }
  void TearDown() override { appearance.setScheme(ColorScheme::noPreference); }

  // QCoreApplication keeps a reference to argc and uses argv for as long as it lives. These
  // members are declared before the application so that they are built first and destroyed last.
  int argc = 1;
  char name[16] = "portal-test";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
  Appearance& appearance = Appearance::instance();
};

// The portal's 7 falls to the default case and the text "dark" fails the type check, so both must
// end as no preference.
TEST_F(SettingsPortal, ReadsTheSchemeAtStart) {
  const struct {
    QVariant portal;
    ColorScheme expected;
  } cases[] = {
      {QVariant(1u), ColorScheme::dark},
      {QVariant(2u), ColorScheme::light},
      {QVariant(0u), ColorScheme::noPreference},
      {QVariant(7u), ColorScheme::noPreference},
      {QVariant(QStringLiteral("dark")), ColorScheme::noPreference},
  };
  for (const auto& c : cases) {
    // Starting from light makes the no-preference cases prove that the reply was applied, not
    // merely that nothing happened.
    appearance.setScheme(ColorScheme::light);
    StandInPortal portal(c.portal);
    SettingsPortalAppearance follower(QDBusConnection::sessionBus(), appearance);
    // The spy can be attached after construction because the reply is handled only once the event
    // loop runs, inside wait().
    QSignalSpy settled(&follower, &SettingsPortalAppearance::settled);
    ASSERT_TRUE(settled.wait());
    EXPECT_EQ(portal.reads, 1);
    EXPECT_EQ(appearance.scheme(), c.expected) << c.portal.toString().toStdString();
  }
}

TEST_F(SettingsPortal, FollowsTheChangeSignalLive) {
  StandInPortal portal(QVariant(0u));
  QDBusConnection app =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("app-side"));
  SettingsPortalAppearance follower(app, appearance);
  QSignalSpy settled(&follower, &SettingsPortalAppearance::settled);
  ASSERT_TRUE(settled.wait());
  EXPECT_FALSE(appearance.dark());

  // Created after the first read has settled, so it records only what the live signals cause.
  QSignalSpy changed(&appearance, &Appearance::changed);
  portal.change(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant(1u));
  ASSERT_TRUE(changed.wait());
  EXPECT_TRUE(appearance.dark());

  // Another key or another namespace leaves the scheme alone. Signals arrive in order: once the last
  // change is seen, the two before it were delivered and ignored.
  changed.clear();
  // Both of these carry 2, which would mean light. Following either would move the scheme away
  // from dark before the last signal does.
  portal.change(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"), QVariant(2u));
  portal.change(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), QVariant(2u));
  portal.change(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant(0u));
  ASSERT_TRUE(changed.wait());
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(appearance.scheme(), ColorScheme::noPreference);
}

// The error reply skips setScheme but still emits settled, so the scheme set in SetUp must remain.
TEST_F(SettingsPortal, WithoutAPortalTheAppearanceIsLight) {
  // Nothing on this bus owns the portal's name and nothing can start it, so the read fails.
  SettingsPortalAppearance follower(QDBusConnection::sessionBus(), appearance);
  QSignalSpy settled(&follower, &SettingsPortalAppearance::settled);
  ASSERT_TRUE(settled.wait());
  EXPECT_FALSE(appearance.dark());
  EXPECT_EQ(appearance.scheme(), ColorScheme::noPreference);
}

// Does not use the fixture, so it runs even where there is no session bus address.
TEST(SettingsPortalWithoutBus, LeavesTheAppearanceLight) {
  int argc = 1;
  char name[] = "portal-test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  // The follower never touches the scheme on this path, so a dark scheme left by an earlier test
  // would fail the check.
  Appearance::instance().setScheme(ColorScheme::noPreference);
  SettingsPortalAppearance follower(QDBusConnection(QStringLiteral("never-connected")),
                                    Appearance::instance());
  // With an unconnected bus the constructor queues settled instead of emitting it directly, which
  // gives this spy time to attach.
  QSignalSpy settled(&follower, &SettingsPortalAppearance::settled);
  EXPECT_TRUE(settled.wait());
  EXPECT_FALSE(Appearance::instance().dark());
}

}  // namespace
}  // namespace trelk::design

#include "settings_portal_test.moc"
