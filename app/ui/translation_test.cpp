/*
 * Checks translation from both ends. The first tests parse the XML of extracted English texts and
 * compare it, context by context, with the wording expected. The others install a German test
 * translation, directly or through Translation, and read the titles that freshly loaded QML then
 * shows. Translators belong to the whole application, so a test has to take its own out again
 * before it ends, or later tests that expect English would see German.
 */
#include <gtest/gtest.h>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTranslator>

#include "DesignSystem/testing/screen.h"
#include "ui/translation.h"

namespace trelk::ui {
namespace {

using design::testing::Screen;

// The extracted source's English texts by context (the file they come from).
QMap<QString, QStringList> extractedSources() {
  // Texts are appended in document order, which is why comparisons with a list below also fix the
  // order of the texts. An entry is made on the first text, so a context without any is absent
  // from the map.
  QMap<QString, QStringList> sources;
  QFile file(QStringLiteral(TRELK_UI_STRINGS));
  // EXPECT, since ASSERT can't be used in a function that returns a value. If the file can't be
  // read, the map comes back empty and the comparisons with expected texts fail too.
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << TRELK_UI_STRINGS;
  QDomDocument document;
  EXPECT_TRUE(document.setContent(&file));
  const QDomNodeList contexts = document.elementsByTagName(QStringLiteral("context"));
  for (int i = 0; i < contexts.count(); ++i) {
    const QDomElement context = contexts.at(i).toElement();
    const QString name = context.firstChildElement(QStringLiteral("name")).text();
    const QDomNodeList messages = context.elementsByTagName(QStringLiteral("source"));
    for (int j = 0; j < messages.count(); ++j) sources[name].append(messages.at(j).toElement().text());
  }
  return sources;
}

// For contexts whose order of texts doesn't matter; repeated texts fall together into one.
QSet<QString> asSet(const QStringList& texts) { return QSet<QString>(texts.begin(), texts.end()); }

// The extracted source lists every user-interface text under its English wording, in the context of its
// file, and nothing that is data.
TEST(Translations, TheBuildExtractsEveryTextWithItsEnglishKey) {
  const QMap<QString, QStringList> sources = extractedSources();
  // value() gives an empty list for an unknown context, so a missing context fails the comparison
  // just as a missing text does.
  EXPECT_EQ(sources.value(QStringLiteral("HomeToolbar")), (QStringList{"Profiles", "Account"}));
  EXPECT_EQ(sources.value(QStringLiteral("RefreshToolbar")), (QStringList{"Refresh"}));
  // Asked with contains(), because value() would give the same empty list for a context that is
  // there without texts.
  EXPECT_FALSE(sources.contains(QStringLiteral("CheckSubtitle"))) << "the caption shows data only";
  EXPECT_EQ(sources.value(QStringLiteral("ProfileScreen")),
            (QStringList{"Trelk proxy", "Profile settings for %1", "Opens the profile settings",
                         "Check proxy", "Add a proxy to this profile to connect.", "Add proxy"}));
  EXPECT_EQ(sources.value(QStringLiteral("ProfilesScreen")),
            (QStringList{"Profiles", "No proxy", "New profile"}));
  EXPECT_EQ(sources.value(QStringLiteral("MainWindow")), (QStringList{"Trelk proxy"}));
  // The model's titles of the tunnel button, the running time an argument of one text.
  EXPECT_EQ(sources.value(QStringLiteral("TunnelButton")),
            (QStringList{"Connect", "Waiting for permission\u2026", "Starting\u2026", "Reconnecting\u2026",
                         "Disconnecting\u2026", "Switch", "Connection failed", "Disconnect (%1)"}));
  // Texts that the layers below the user interface make for the user, each with its arguments in one
  // text; the tunnel's own fixed failure details stay English.
  EXPECT_EQ(sources.value(QStringLiteral("TrelkModel")), (QStringList{"Add a proxy to this profile first"}));
  EXPECT_EQ(sources.value(QStringLiteral("TunnelFailure")), (QStringList{"Could not start the tunnel"}));
  EXPECT_EQ(sources.value(QStringLiteral("ProxyConfigError")),
            (QStringList{"Port %1 is outside the range 1\u201365535", "Enter the proxy address",
                         "Password is set without a login"}));
  // Compared as a set: a text added or dropped fails, a changed order doesn't.
  EXPECT_EQ(asSet(sources.value(QStringLiteral("CheckError"))),
            (QSet<QString>{"Check failed", "All services timed out", "Could not parse the response",
                           "Cancelled", "This proxy type is not supported yet"}));
  EXPECT_EQ(sources.value(QStringLiteral("KeychainError")),
            (QStringList{"Could not access the keyring: %1", "status %1"}));
  // Pins the number of texts and one full wording, so a new Keychain text means raising this
  // count.
  EXPECT_EQ(sources.value(QStringLiteral("Keychain")).size(), 10);
  EXPECT_TRUE(sources.value(QStringLiteral("Keychain"))
                  .contains("No keyring is available: the Secret Service cannot be reached or did not answer "
                            "in time."));
  EXPECT_EQ(sources.value(QStringLiteral("ResolveError")),
            (QStringList{"Could not resolve the proxy address %1: %2"}));
  EXPECT_EQ(asSet(sources.value(QStringLiteral("UpdateFeed"))),
            (QSet<QString>{"The update feed is malformed: %1.", "it is not valid JSON",
                           "it is not a JSON object", "\"%1\" appears twice", "\"%1\" is missing",
                           "\"%1\" is not a text", "its version %1", "its build %1",
                           "its download page is not an https address", "\"%1\" is not a version number"}));
  EXPECT_EQ(sources.value(QStringLiteral("Updater")),
            (QStringList{"This app's own version can't be compared: %1."}));
  EXPECT_TRUE(sources.value(QStringLiteral("HttpsFeedFetcher"))
                  .contains("The update server answered with status %1."));
  EXPECT_TRUE(sources.value(QStringLiteral("TunnelHelper")).contains("The tunnel helper is not running."));
  EXPECT_TRUE(
      sources.value(QStringLiteral("VpnConfiguration")).contains("The VPN configuration is invalid."));
  EXPECT_TRUE(
      sources.value(QStringLiteral("SystemExtension")).contains("The deactivation request was abandoned."));
  EXPECT_EQ(sources.value(QStringLiteral("TunnelService")), (QStringList{"The operation was abandoned."}));
  // Iterating a QMap yields its values, so this looks through the texts of every context,
  // whichever file they came from.
  for (const QStringList& texts : sources) {
    EXPECT_FALSE(texts.contains("The tunnel went down before it came up."));
  }
}

// Texts written over several lines are one key each; arguments stay placeholders; the package command
// is data.
TEST(Translations, ThePagesTextsAreWholeKeysAndTheCommandIsNone) {
  const QMap<QString, QStringList> sources = extractedSources();
  // The adjacent literals join into one string, and contains() compares whole entries. A text
  // extracted in pieces, or with the account name in place of %1, would therefore not be found.
  EXPECT_TRUE(
      sources.value(QStringLiteral("SystemExtensionScreen"))
          .contains("Trelk proxy routes traffic through a tunnel helper, which an administrator lets in "
                    "once: start it with sudo systemctl enable --now trelk-tunneld and add your account to "
                    "its group with sudo usermod -aG trelk %1, then log out and in again."));
  // Even a text made of nothing but placeholders and brackets is a key, so a translation can
  // reorder the two parts.
  EXPECT_TRUE(sources.value(QStringLiteral("AccountScreen")).contains("%1 (%2)"));
  EXPECT_TRUE(
      sources.value(QStringLiteral("DataDisclosureScreen"))
          .contains("No ads, no analytics. Besides your proxy, the app talks to three kinds of outside "
                    "services: four public address services, asked through your proxy when you check it and "
                    "each time you connect, to find the address your traffic leaves from; a public DNS "
                    "resolver, asked through your proxy while connected, for the lookups the app doesn't "
                    "answer itself; and our update server, when the app checks for updates. We don't "
                    "collect contact info, identifiers, usage data or diagnostics."));
  // The button's label has to be among the keys, while the command, which must be typed exactly as
  // it stands, must not be offered for translation.
  const QStringList uninstall = sources.value(QStringLiteral("UninstallScreen"));
  EXPECT_TRUE(uninstall.contains("Open Software Centre and Quit"));
  EXPECT_FALSE(uninstall.contains("sudo apt purge trelk-proxy"));
}

const QString refreshPage = QStringLiteral(R"(
import QtQuick
import TrelkUi
RefreshToolbar {}
)");

TEST(Translations, ATranslationReplacesTheEnglishKeyAndEnglishShowsWithoutOne) {
  {
    // Each state gets a page of its own, loaded after the translator was changed and gone before
    // the next change, so the title read is the one a new page shows in that state.
    Screen screen(refreshPage);
    EXPECT_EQ(screen.item("refreshItem")->property("title").toString(), "Refresh");
  }
  QTranslator german;
  ASSERT_TRUE(german.load(QStringLiteral(TRELK_UI_TEST_QM)));
  QCoreApplication::installTranslator(&german);
  {
    Screen screen(refreshPage);
    EXPECT_EQ(screen.item("refreshItem")->property("title").toString(), "Aktualisieren");
  }
  // Taken out by hand because this test uses QTranslator directly, without a Translation whose
  // destructor would do it.
  QCoreApplication::removeTranslator(&german);
}

// The compiled test translation as the build and the package lay it out: translations/ beside the
// information property list.
class InstalledTranslations : public ::testing::Test {
 protected:
  // Builds the layout that installedFolder() expects: it takes the parent of the property list's
  // path and adds "translations". The copy's name is put together as the loader does it,
  // "trelk-proxy", "_" and the language "de". Info.json itself is never written, as only its path
  // matters here.
  void SetUp() override {
    ASSERT_TRUE(folder_.isValid());
    ASSERT_TRUE(QDir(folder_.path()).mkdir(QStringLiteral("translations")));
    ASSERT_TRUE(
        QFile::copy(QStringLiteral(TRELK_UI_TEST_QM), folder_.filePath("translations/trelk-proxy_de.qm")));
    // Read before the next line overwrites it, for TearDown to write back.
    saved_ = qgetenv("TRELK_INFO_PLIST");
    qputenv("TRELK_INFO_PLIST", folder_.filePath(QStringLiteral("Info.json")).toLocal8Bit());
  }
  void TearDown() override { qputenv("TRELK_INFO_PLIST", saved_); }

 private:
  // Deletes the folder and the copy in it when the fixture is destroyed, so it has to be a member
  // that outlives the test body.
  QTemporaryDir folder_;
  QByteArray saved_;
};

// The first of the user's languages that has a translation is the one loaded; a language without one
// leaves the English keys.
TEST_F(InstalledTranslations, TheUsersLanguageIsLoadedFromBesideTheInformationPropertyList) {
  // Only a "de" file exists. German for Switzerland still finds it, because the search falls back
  // from the language with its country to the language alone. English has no file either, so
  // installed() is false there although the texts are right.
  const struct {
    QLocale locale;
    bool installed;
    const char* refresh;
  } cases[] = {
      {QLocale(QLocale::German, QLocale::Germany), true, "Aktualisieren"},
      {QLocale(QLocale::German, QLocale::Switzerland), true, "Aktualisieren"},
      {QLocale(QLocale::French, QLocale::France), false, "Refresh"},
      {QLocale(QLocale::English, QLocale::UnitedStates), false, "Refresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale.name().toStdString());
    // The folder is left to the default argument, which is evaluated at each call and so sees the
    // variable set in SetUp. Declared before the Screen, the translation outlives the page and is
    // removed at the end of each round, so no case inherits German from the one before.
    const Translation translation(c.locale);
    EXPECT_EQ(translation.installed(), c.installed);
    Screen screen(refreshPage);
    EXPECT_EQ(screen.item("refreshItem")->property("title").toString(), c.refresh);
  }
  // Gone with the translation.
  Screen screen(refreshPage);
  EXPECT_EQ(screen.item("refreshItem")->property("title").toString(), "Refresh");
}

TEST(Translations, TheWindowsTitleIsTranslated) {
  // Makes a new engine and window at each call, so the second call can't return a title kept from
  // the first. The engine is declared first and thus destroyed last, after the window that depends
  // on it. If the window can't be made, the empty title fails the comparison as well.
  const auto title = [] {
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData("import TrelkUi\nMainWindow {}", QUrl());
    std::unique_ptr<QObject> window(component.create());
    EXPECT_TRUE(window) << component.errorString().toStdString();
    return window ? window->property("title").toString() : QString();
  };
  EXPECT_EQ(title(), "Trelk proxy");
  // Outside the fixture nothing points to a temporary folder, so the test file's own folder is
  // passed. The file must then bear a name the loader looks for, such as trelk-proxy_de.qm, or the
  // assertion below stops the test.
  const Translation german(QLocale(QLocale::German, QLocale::Germany),
                           QFileInfo(QStringLiteral(TRELK_UI_TEST_QM)).absolutePath());
  ASSERT_TRUE(german.installed());
  // Differs from the English title only by the hyphen and the capital P, so the comparison has to
  // stay exact.
  EXPECT_EQ(title(), "Trelk-Proxy");
}

}  // namespace
}  // namespace trelk::ui
