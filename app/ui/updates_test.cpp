/*
 * Tests the update check in three layers: the HTTPS fetcher against a scripted server on loopback,
 * the Qt adapter over a fetcher whose answers the test holds back, and the QML pages on top of
 * that adapter. A shared fixture gives each test its own settings folder and a manual clock, so
 * the daily schedule moves only when a test advances it. The guard against outside hosts and the
 * trusted TLS authority are both settings of the whole process, made before the tests that rely on
 * them.
 */
#include <cstdlib>
#include <map>
#include <memory>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

#include "DesignSystem/testing/screen.h"
#include "ipcheck/testing/stand_ins.h"
#include "peers.h"
#include "runtime/manual_executor.h"
#include "ui/https_feed_fetcher.h"
#include "ui/links.h"
#include "ui/testing/keyboard.h"
#include "ui/testing/loopback_only.h"
#include "ui/testing/pages.h"
#include "ui/translation.h"
#include "ui/updates_object.h"
#include "updates/testing/held_fetcher.h"

namespace trelk::ui {
namespace {

using design::ColorScheme;
using design::RoleName;
using design::testing::Screen;
using ipcheck::testing::Reply;
using ipcheck::testing::ScriptedServer;
using testing::RecordingOpener;
using testing::resolved;
using namespace std::chrono_literals;
using updates::testing::feedOf;
using updates::testing::HeldFetcher;

const updates::Release kCurrent{"1.4.2", "57"};

// The built-in feed, as every host but loopback, fails the test if contacted.
[[maybe_unused]] const bool guarded = [] {
  // The lambda runs while the process's globals are initialised, so the guard and the variable are
  // in place before a test body starts. The bool exists only to trigger the call.
  testing::LoopbackOnly::install();
  qputenv("TRELK_INFO_PLIST", TRELK_BUILD_INFO_PLIST);
  return true;
}();

// Each test keeps its settings in a folder of its own.
class UpdatesFixture : public ::testing::Test {
 protected:
  UpdatesFixture() {
    // XDG_CONFIG_HOME is where a Linux desktop keeps per-user settings, so it is pointed at the
    // test's folder before make() opens any. dir_ is a member and therefore already built when
    // this body runs.
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    // A fixed date keeps the schedule independent of the day the tests run.
    executor_.clock().set(
        runtime::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1).time_since_epoch()));
  }
  // The body runs before dir_ is destroyed, so the variable is gone before the folder it names.
  ~UpdatesFixture() override { unsetenv("XDG_CONFIG_HOME"); }

  // `settings` is used without a check, so the identifier must be one that standard() accepts.
  // Each call opens the same domain, so a second object in one test sees the answers the first one
  // stored. The object is given no owned fetcher: the caller's must outlive it, which is why the
  // tests declare the fetcher first.
  std::unique_ptr<UpdatesObject> make(updates::FeedFetcher& fetcher, const std::string& url) {
    auto settings = defaults::UserDefaults::standard("net.trelk.proxy.test");
    auto updater = std::make_unique<updates::Updater>(executor_, executor_.clock(), fetcher,
                                                      std::move(*settings), kCurrent, url);
    return std::make_unique<UpdatesObject>(std::move(updater));
  }

  testpeers::TempDir dir_;
  // Serves as the updater's executor and as the source of its clock, so advanceBy() moves the time
  // and the scheduled work together.
  runtime::ManualExecutor executor_;
};

// --- The fetch over HTTPS, against a stand-in of the feed on loopback ---

class FeedOverHttps : public UpdatesFixture {
 protected:
  // GoogleTest runs this once for each suite, and FeedReply is a suite of its own that inherits
  // it. Each therefore makes its own keys and installs its own authority, after the teardown of
  // the one before has deleted pki_.
  static void SetUpTestSuite() {
    pki_ = new tlsstream::testing::TestPki;
    const auto authority = pki_->Authority("feed-ca");
    trusted_ = pki_->Server("feed-ca", "feed", "DNS:localhost,IP:127.0.0.1");
    // The second authority issues a certificate for the same names, so what sets it apart from the
    // first is only that the process does not trust its issuer.
    pki_->Authority("other-ca");
    untrusted_ = pki_->Server("other-ca", "other", "DNS:localhost,IP:127.0.0.1");
    // The stand-in's authority is the only one this process trusts, in place of the system's store.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(authority.cert)));
    // Qt applies a new default to connections made later and leaves existing ones alone, so this
    // has to happen before a test opens one.
    QSslConfiguration::setDefaultConfiguration(tls);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Runs one check of `url` to its end; the updater's outcome.
  updates::CheckStatus check(const std::string& url) {
    // Each call has a fetcher and an updater of its own, so two checks in one test share nothing
    // but the stored settings. The fetcher comes first because the updater refers to it.
    HttpsFeedFetcher fetcher(UpdatesObject::userAgent(kCurrent));
    auto updates = make(fetcher, url);
    updates->start();
    updates->checkForUpdates();
    // This holds for a refused address too: even that outcome arrives later through the event
    // loop, not inside checkForUpdates(). That canCheck() turns true again is the sign that the
    // check has ended.
    EXPECT_FALSE(updates->canCheck());
    // The bound only keeps a broken test from hanging.
    EXPECT_TRUE(QTest::qWaitFor([&] { return updates->canCheck(); }, 60'000));
    return statusOf(*updates);
  }
  static updates::CheckStatus statusOf(const UpdatesObject& updates);

  static std::string urlOf(const ScriptedServer& server) {
    return "https://127.0.0.1:" + std::to_string(server.port()) + "/feed.json";
  }

  static inline tlsstream::testing::TestPki* pki_ = nullptr;
  static inline tlsstream::testing::KeyPair trusted_;
  static inline tlsstream::testing::KeyPair untrusted_;
};

// What the window shows of an outcome is all the adapter tells; read back through it.
updates::CheckStatus FeedOverHttps::statusOf(const UpdatesObject& updates) {
  switch (updates.face()) {
    case UpdatesObject::UpToDate:
      // Only the state is rebuilt. The adapter has no property for `automatic`, so the tests
      // compare `.state` and not the whole status.
      return {updates::UpToDate{}};
    case UpdatesObject::UpdateAvailable:
      return {updates::UpdateAvailable{
          updates::Feed{{updates.newestVersion().toStdString(), updates.newestBuild().toStdString()},
                        updates.downloadPage().toString().toStdString(),
                        updates.notes().toStdString()}}};
    case UpdatesObject::CheckFailed:
      return {updates::CheckFailed{updates.errorText().toStdString()}};
    // Checking lands here as well as NotChecked. No case expects NotChecked, so a check that never
    // ended cannot pass for a finished one.
    default:
      return {updates::NotChecked{}};
  }
}

// `reply` holds the raw bytes the server sends, status line included, so a case can break HTTP
// itself and not just the feed inside it.
struct FetchCase {
  const char* name;
  std::string reply;
  updates::CheckState state;
};

class FeedReply : public FeedOverHttps, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(FeedReply, EndsInWhatTheFeedSays) {
  ScriptedServer server(trusted_, "/feed.json");
  server.SetReply(GetParam().reply);
  EXPECT_EQ(check(urlOf(server)).state, GetParam().state);
  // One request for each outcome: a failed check is not tried again on the spot.
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The version decides before the build: 1.3 with build 99 is older than 1.4.2 with build 57,
// although 99 is the higher build. The cutShort reply announces 500 bytes and sends 10, so the
// fetcher must notice the missing rest instead of handing the fragment to the feed's parser, which
// would report a malformed feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeedReply,
    ::testing::Values(
        FetchCase{"newer", Reply(200, feedOf("1.5", "60")),
                  updates::UpdateAvailable{{{"1.5", "60"}, "https://trelk.test/download", "Faster checks."}}},
        FetchCase{"same", Reply(200, feedOf("1.4.2", "57")), updates::UpToDate{}},
        FetchCase{"older", Reply(200, feedOf("1.3", "99")), updates::UpToDate{}},
        FetchCase{"malformed", Reply(200, R"({"version": "1.5"})"),
                  updates::CheckFailed{"The update feed is malformed: \"build\" is missing."}},
        FetchCase{"chunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                      [] {
                        // Sends the last 10 bytes as a second chunk, so the fetcher has to join
                        // two. Chunk sizes are hexadecimal: a body of 90 bytes gives 50 for the
                        // first chunk (80 bytes) and a for the second, and the chunk of size 0
                        // ends the body. The body must be longer than 10 bytes, or the subtraction
                        // would wrap around or leave an empty first chunk, which would end the
                        // body early.
                        const std::string body = feedOf("1.5", "60");
                        char size[16];
                        std::snprintf(size, sizeof size, "%zx", body.size() - 10);
                        return std::string(size) + "\r\n" + body.substr(0, body.size() - 10) + "\r\na\r\n" +
                               body.substr(body.size() - 10) + "\r\n0\r\n\r\n";
                      }(),
                  updates::UpdateAvailable{{{"1.5", "60"}, "https://trelk.test/download", "Faster checks."}}},
        FetchCase{"notFound", Reply(404, "gone"),
                  updates::CheckFailed{"The update server answered with status 404."}},
        FetchCase{"cutShort", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"version\"",
                  updates::CheckFailed{"The update server's reply was cut short."}},
        FetchCase{"notHttp", "SSH-2.0-OpenSSH\r\n",
                  updates::CheckFailed{"The update server's reply is not a valid HTTP reply."}}),
    [](const auto& info) { return info.param.name; });

// The download's and the feed's errors speak the user's language, each with its parts in one text.
TEST_F(FeedOverHttps, ItsErrorsSpeakTheUsersLanguage) {
  const Translation german(QLocale(QLocale::German, QLocale::Germany),
                           QFileInfo(QStringLiteral(TRELK_UI_TEST_QM)).absolutePath());
  // Without this, a translation file that was not found would show up below as a puzzling English
  // message.
  ASSERT_TRUE(german.installed());
  ScriptedServer server(trusted_, "/feed.json");
  server.SetReply(Reply(404, "gone"));
  EXPECT_EQ(
      check(urlOf(server)).state,
      updates::CheckState(updates::CheckFailed{"Der Update-Server hat mit dem Status 404 geantwortet."}));
  // The same server gives this reply from now on. The first error came from the download, this one
  // comes from reading the feed, and both have to be translated.
  server.SetReply(Reply(200, R"({"version": "1.5"})"));
  // The escapes are German quotation marks, where the English text has straight ones, so the marks
  // around the field's name are translated too.
  EXPECT_EQ(
      check(urlOf(server)).state,
      updates::CheckState(updates::CheckFailed{"Der Update-Feed ist fehlerhaft: \u201ebuild\u201c fehlt."}));
}

TEST_F(FeedOverHttps, SendsTheAppsNameAndVersionAndNothingAboutTheMachine) {
  ScriptedServer server(trusted_, "/feed.json");
  server.SetReply(Reply(200, feedOf("1.4.2", "57")));
  check(urlOf(server));
  ASSERT_EQ(server.Requests().size(), 1u);
  // Splitting at the line feed leaves the carriage return on each line. The request line is
  // compared with it, which checks the line ending as well; trimmed() drops it from the headers.
  const QList<QByteArray> lines = QByteArray::fromStdString(server.Requests().front()).split('\n');
  EXPECT_EQ(lines.front(), "GET /feed.json HTTP/1.1\r");
  std::map<std::string, std::string> headers;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    // The blank line that ends the headers becomes empty here and is skipped, as it has no colon
    // to split at.
    const QByteArray line = lines[i].trimmed();
    if (line.isEmpty()) continue;
    const qsizetype colon = line.indexOf(':');
    headers[line.left(colon).toLower().toStdString()] = line.mid(colon + 1).trimmed().toStdString();
  }
  // The whole map is compared, so an extra header, such as the user's language, fails the test
  // just as a missing one does.
  EXPECT_EQ(headers,
            (std::map<std::string, std::string>{{"host", "127.0.0.1:" + std::to_string(server.port())},
                                                {"user-agent", "TrelkProxy/1.4.2"},
                                                {"accept", "application/json"},
                                                {"connection", "close"}}));
}

TEST_F(FeedOverHttps, AnUnreachableServerIsAnError) {
  // FreePort() gives a port on which nothing listens, so loopback refuses the connection. The
  // reason after the colon is part of the expected text.
  const updates::CheckStatus status =
      check("https://127.0.0.1:" + std::to_string(testpeers::FreePort()) + "/feed.json");
  EXPECT_EQ(
      status.state,
      updates::CheckState(updates::CheckFailed{"The update server can't be reached: Connection refused"}));
}

TEST_F(FeedOverHttps, ACertificateNotTrustedIsAnErrorAndGetsNoRequest) {
  ScriptedServer server(untrusted_, "/feed.json");
  server.SetReply(Reply(200, feedOf("1.5", "60")));
  const updates::CheckStatus status = check(urlOf(server));
  const auto* failed = std::get_if<updates::CheckFailed>(&status.state);
  ASSERT_NE(failed, nullptr);
  // Only the start of the message is fixed; the wording of the reason after it is left open.
  EXPECT_TRUE(failed->message.starts_with("The update server's certificate is not trusted: "))
      << failed->message;
  // The handshake has to fail before anything is sent, so the server sees neither the path nor the
  // headers.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(FeedOverHttps, APlainHttpAddressIsRefused) {
  ScriptedServer server(std::nullopt, "/feed.json");
  server.SetReply(Reply(200, feedOf("1.5", "60")));
  const updates::CheckStatus status =
      check("http://127.0.0.1:" + std::to_string(server.port()) + "/feed.json");
  EXPECT_EQ(status.state,
            updates::CheckState(updates::CheckFailed{"The update feed's address is not an https address."}));
  EXPECT_TRUE(server.Requests().empty());
}

// The guard above catches the app's own updater, whose feed is the built-in address.
TEST_F(UpdatesFixture, TheBuiltInFeedWouldFailTheTests) {
  // forApp() takes its feed address from the same place, so this pins which address the guard is
  // about to catch.
  EXPECT_EQ(Links::updateFeed(), QUrl(QStringLiteral(TRELK_UPDATE_FEED_URL)));
  auto updates = UpdatesObject::forApp(executor_, executor_.clock());
  updates->start();
  // The macro passes only if the block records exactly one non-fatal failure that contains the
  // given words. The guard has to supply that one, and the wait has to succeed, since its own
  // failure would be a second.
  EXPECT_NONFATAL_FAILURE(
      {
        updates->checkForUpdates();
        EXPECT_TRUE(QTest::qWaitFor([&] { return updates->canCheck(); }, 60'000));
      },
      "a test would contact");
  // The blocked fetch still ends as a failed check, so the updater does not stay in Checking.
  EXPECT_EQ(updates->face(), UpdatesObject::CheckFailed);
}

// --- The adapter ---

constexpr const char* kStandInUrl = "https://127.0.0.1:9/feed.json";

TEST_F(UpdatesFixture, CanCheckIsFalseUntilStartedAndWhileACheckRuns) {
  HeldFetcher fetcher;
  auto updates = make(fetcher, kStandInUrl);
  QSignalSpy canCheck(updates.get(), &UpdatesObject::canCheckChanged);
  EXPECT_FALSE(updates->canCheck());
  updates->start();
  EXPECT_TRUE(updates->canCheck());
  updates->checkForUpdates();
  EXPECT_FALSE(updates->canCheck());
  // The answer completes the check during this call, so the next line can read the outcome without
  // draining the executor.
  fetcher.answer(feedOf("1.4.2", "57"));
  EXPECT_TRUE(updates->canCheck());
  // The three changes are true at the start, false as the check begins and true as it ends. A
  // repeated notice of the same value would raise the count.
  EXPECT_EQ(canCheck.count(), 3);
  EXPECT_EQ(fetcher.urls, std::vector<std::string>{kStandInUrl});
}

TEST_F(UpdatesFixture, TheWindowIsAskedForByTheUsersCheckAndByANewerVersionFoundAlone) {
  HeldFetcher fetcher;
  auto updates = make(fetcher, kStandInUrl);
  QSignalSpy window(updates.get(), &UpdatesObject::windowRequested);
  updates->start();
  updates->checkForUpdates();
  // The request comes with the start of the check, while the fetch is still unanswered. The
  // failure that follows must add none.
  EXPECT_EQ(window.count(), 1);
  fetcher.answer(std::unexpected(std::string("offline")));
  EXPECT_EQ(window.count(), 1);

  updates->setAutomaticChecks(true);
  // A check has just been made, so the next is due a day later. Each advance of 24 hours brings
  // one scheduled check, whether the last one succeeded or failed.
  executor_.advanceBy(24h);
  fetcher.answer(feedOf("1.4.2", "57"));  // up to date: quiet
  EXPECT_EQ(window.count(), 1);
  executor_.advanceBy(24h);
  fetcher.answer(std::unexpected(std::string("offline")));  // failed: quiet
  EXPECT_EQ(window.count(), 1);
  executor_.advanceBy(24h);
  fetcher.answer(feedOf("1.5", "60"));
  // A newer version is the only outcome of the schedule that asks for the window, so two is the
  // user's check plus this one.
  EXPECT_EQ(window.count(), 2);
  // The user's check and three of the schedule.
  EXPECT_EQ(fetcher.urls.size(), 4u);
}

TEST_F(UpdatesFixture, TheQuestionBringsTheWindowOnlyUntilAnswered) {
  HeldFetcher fetcher;
  auto updates = make(fetcher, kStandInUrl);
  QSignalSpy window(updates.get(), &UpdatesObject::windowRequested);
  // The updater has not been started here: the question depends on the stored consent alone.
  updates->askAboutAutomaticChecks();
  EXPECT_EQ(window.count(), 1);
  // A refusal is an answer too. Consent leaves notAsked, so consentAsked() turns true although
  // automatic checks stay off.
  updates->setAutomaticChecks(false);
  updates->askAboutAutomaticChecks();
  EXPECT_EQ(window.count(), 1);
  // The answer holds for the next run.
  EXPECT_TRUE(make(fetcher, kStandInUrl)->consentAsked());
}

// --- The window ---

TEST_F(UpdatesFixture, TheWindowComesForwardWhenAskedForAndHidesOnClose) {
  HeldFetcher fetcher;
  auto updates = make(fetcher, kStandInUrl);
  updates->start();
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  component.setData("import TrelkUi\nUpdatesWindow {}\n", QUrl());
  // Initial properties are set before the component completes, so the window does not begin
  // without its updater. The window is declared after the engine and the updater and is therefore
  // destroyed before them.
  std::unique_ptr<QObject> made(component.createWithInitialProperties(
      {{QStringLiteral("updates"), QVariant::fromValue(static_cast<QObject*>(updates.get()))}}));
  ASSERT_NE(made, nullptr) << component.errorString().toStdString();
  auto* window = qobject_cast<QQuickWindow*>(made.get());
  ASSERT_NE(window, nullptr);
  // Creating the window must not show it; it waits for the first windowRequested.
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->title(), QStringLiteral("Trelk proxy updates"));
  EXPECT_EQ(window->width(), Screen::width);

  updates->checkForUpdates();
  EXPECT_TRUE(window->isVisible());
  // Closing only hides the window. The same object has to come forward again for the next check
  // below.
  window->close();
  EXPECT_FALSE(window->isVisible());
  // The check's outcome alone does not bring it back; the user's next check does.
  fetcher.answer(feedOf("1.4.2", "57"));
  EXPECT_FALSE(window->isVisible());
  updates->checkForUpdates();
  EXPECT_TRUE(window->isVisible());
  // The window has to be at least as tall as its page asks for, or the page's end would be cut
  // off.
  EXPECT_GE(
      window->height(),
      design::testing::findItem(window->contentItem(), QStringLiteral("updatesPage"))->implicitHeight());
  window->close();
}

// One state of the page and all it must show. Colours are given as roles, not values, so that one
// case can be checked in the light and the dark scheme.
struct FaceCase {
  const char* name;
  bool consentAsked;
  std::optional<updates::FeedFetcher::Result> reply;  // none: the check still runs; no check without `check`
  bool check;
  QString title;
  QString text;
  RoleName symbolRole;
  RoleName textRole;
  bool checkEnabled;
  bool download;
  bool notes;
};

// Only the TEST_P test has a parameter. The TEST_F tests on this class use show() and the opener
// and must not call GetParam().
class UpdatesWindow : public UpdatesFixture, public ::testing::WithParamInterface<FaceCase> {
 protected:
  // The screen refers to `updates` and to opener_ without owning them, so both must outlive it.
  // The tests create the screen after the updater, and the opener is a member of the fixture.
  std::unique_ptr<Screen> show(UpdatesObject& updates) {
    auto screen = std::make_unique<Screen>(
        QStringLiteral("import QtQuick\nimport TrelkUi\nUpdates {}\n"),
        QVariantMap{{QStringLiteral("updates"), QVariant::fromValue(static_cast<QObject*>(&updates))}},
        [this](QQmlEngine& engine) { UrlOpener::attach(engine, opener_); });
    return screen;
  }
  // Takes the place of the browser: a link opened from the page is recorded here, and the test can
  // compare the addresses.
  RecordingOpener opener_;
};

TEST_P(UpdatesWindow, ShowsTheFace) {
  const FaceCase& c = GetParam();
  HeldFetcher fetcher;
  auto updates = make(fetcher, kStandInUrl);
  // Answering with false settles the question without switching the schedule on, so a fetch can
  // come only from the case's own check.
  if (c.consentAsked) updates->setAutomaticChecks(false);
  updates->start();
  if (c.check) updates->checkForUpdates();
  if (c.reply) fetcher.answer(*c.reply);
  auto screen = show(*updates);

  EXPECT_EQ(screen->item("statusTitle")->property("text").toString(), c.title);
  EXPECT_EQ(screen->item("statusText")->property("text").toString(), c.text);
  // Each colour is compared with its role resolved for the same scheme, so a page that kept its
  // light colours would fail in dark.
  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    screen->setScheme(scheme);
    EXPECT_EQ(screen->item("statusSymbol")->property("color").value<QColor>(),
              resolved(c.symbolRole, scheme));
    EXPECT_EQ(screen->item("statusText")->property("color").value<QColor>(), resolved(c.textRole, scheme));
  }
  screen->setScheme(ColorScheme::light);
  EXPECT_EQ(screen->item("checkButton")->isEnabled(), c.checkEnabled);
  EXPECT_EQ(screen->item("checkButton")->property("text").toString(),
            QStringLiteral("Check for Updates\u2026"))
      << "as the command reads everywhere";
  EXPECT_EQ(screen->item("downloadButton")->isVisible(), c.download);
  EXPECT_EQ(screen->item("notesCard")->isVisible(), c.notes);
  // The question and the line about the schedule take turns: an unanswered consent shows the
  // first, an answered one the second.
  EXPECT_EQ(screen->item("consentCard")->isVisible(), !c.consentAsked);
  EXPECT_EQ(screen->item("scheduleText")->isVisible(), c.consentAsked);
  // Qt sets `truncated` when a text is elided, so this makes sure that even the longest message is
  // shown in full.
  EXPECT_FALSE(screen->item("statusText")->property("truncated").toBool());
  // QML reports a broken binding as a warning and carries on, so a page can pass the checks above
  // and still have one.
  EXPECT_TRUE(screen->warnings().isEmpty()) << screen->warnings().join('\n').toStdString();

  // A screen reader reads the cards in order, the status symbol left out, and then the buttons.
  auto text = [&screen](const char* name) { return screen->item(name)->property("text").toString(); };
  // Grows by the same conditions that show the cards, so it is the complete read-out of the case.
  // For upToDate it has four entries: title, text, the schedule and the check button. For
  // available it has eight, with the notes' heading and text and the download button's name and
  // description added.
  QStringList read{c.title, c.text};
  if (c.notes) read << "What's new" << text("notesText");
  if (c.consentAsked)
    read << "Trelk proxy checks for updates only when you ask.";
  else
    read << "Check for updates automatically?" << text("consentText") << "Check Automatically"
         << "Don't Check";
  if (c.download)
    read << "Open Download Page"
         << "Opens the page of the new version in your browser";
  read << "Check for Updates\u2026";
  design::testing::expectReadOut(screen->window(), read);
  screen->saveScreenshots(std::string("updates-") + c.name);
}

// The first case is the only one with the question unanswered, so it alone covers the consent
// card. In the notes, the doubled backslash leaves a backslash and an n in the feed, which JSON
// reads as a line break; a raw line break is not allowed inside a JSON string. Empty notes must
// hide their card and leave the download button in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdatesWindow,
    ::testing::Values(
        FaceCase{"notChecked", false, std::nullopt, false, "Check for updates",
                 "You have Trelk proxy 1.4.2 (57).", RoleName::tint, RoleName::textSecondary, true, false,
                 false},
        FaceCase{"checking", true, std::nullopt, true, "Checking for updates…",
                 "Looking for a version newer than 1.4.2 (57).", RoleName::tint, RoleName::textSecondary,
                 false, false, false},
        FaceCase{"upToDate", true, feedOf("1.4.2", "57"), true, "Trelk proxy is up to date",
                 "Version 1.4.2 (57) is the newest version.", RoleName::success, RoleName::textSecondary,
                 true, false, false},
        FaceCase{
            "available", true,
            feedOf(
                "1.5", "60",
                "Checks a proxy faster.\\nThe tray menu shows the running time.\\nFixes a crash on start."),
            true, "Trelk proxy 1.5 is available", "Version 1.5 (60) is out. You have version 1.4.2 (57).",
            RoleName::tint, RoleName::textSecondary, true, true, true},
        FaceCase{"availableWithoutNotes", true, feedOf("1.5", "60", ""), true, "Trelk proxy 1.5 is available",
                 "Version 1.5 (60) is out. You have version 1.4.2 (57).", RoleName::tint,
                 RoleName::textSecondary, true, true, false},
        FaceCase{"failed", true,
                 updates::FeedFetcher::Result(std::unexpected(
                     std::string("The update server can't be reached: Host trelk.net not found"))),
                 true, "Couldn't check for updates",
                 "The update server can't be reached: Host trelk.net not found", RoleName::danger,
                 RoleName::danger, true, false, false}),
    [](const auto& info) { return info.param.name; });

// The keyboard alone: the question's two answers, then the download and the check below.
TEST_F(UpdatesWindow, TheKeyboardReachesEveryButtonInReadingOrder) {
  HeldFetcher fetcher;
  auto updates = make(fetcher, kStandInUrl);
  updates->start();
  // With the consent unanswered and a newer version found, the page shows all four buttons at
  // once, which the tab order needs.
  updates->checkForUpdates();
  fetcher.answer(feedOf("1.5", "60"));
  auto screen = show(*updates);
  testing::expectTabOrder(*screen, {screen->item("allowButton"), screen->item("declineButton"),
                                    screen->item("downloadButton"), screen->item("checkButton")});
  screen->saveScreenshots("updates-focused-allow");
}

TEST_F(UpdatesWindow, AMalformedFeedIsToldInTheUsersLanguage) {
  const Translation german(QLocale(QLocale::German, QLocale::Germany),
                           QFileInfo(QStringLiteral(TRELK_UI_TEST_QM)).absolutePath());
  // The error is stored as finished text when the check fails, so the translation has to be in
  // place before the check runs.
  ASSERT_TRUE(german.installed());
  HeldFetcher fetcher;
  auto updates = make(fetcher, kStandInUrl);
  updates->start();
  updates->checkForUpdates();
  // The fetch itself succeeds here. The error comes from reading the feed, which has a version but
  // no build.
  fetcher.answer(std::string(R"({"version": "1.5"})"));
  auto screen = show(*updates);
  EXPECT_EQ(screen->item("statusText")->property("text").toString(),
            QString::fromUtf8("Der Update-Feed ist fehlerhaft: \u201ebuild\u201c fehlt."));
  screen->saveScreenshots("updates-malformed-translated");
}

TEST_F(UpdatesWindow, NotesAreShownAsTheyAre) {
  HeldFetcher fetcher;
  auto updates = make(fetcher, kStandInUrl);
  updates->start();
  updates->checkForUpdates();
  fetcher.answer(feedOf("1.5", "60", "<b>Bold</b> & more"));
  auto screen = show(*updates);
  EXPECT_EQ(screen->item("notesText")->property("text").toString(), QStringLiteral("<b>Bold</b> & more"));
  // The text property would read the same if the markup were rendered, so the format is checked
  // too: the notes come from the feed and must appear letter for letter.
  EXPECT_EQ(screen->item("notesText")->property("textFormat").toInt(), Qt::PlainText);
}

TEST_F(UpdatesWindow, TheDownloadButtonOpensTheFeedsPage) {
  HeldFetcher fetcher;
  auto updates = make(fetcher, kStandInUrl);
  updates->setAutomaticChecks(false);
  updates->start();
  updates->checkForUpdates();
  fetcher.answer(feedOf("1.5", "60"));
  auto screen = show(*updates);
  screen->click(screen->item("downloadButton"));
  EXPECT_EQ(opener_.opened, std::vector<QUrl>{QUrl(QStringLiteral("https://trelk.test/download"))});
  // Opening the page must not start another check; the one fetch is the check made above.
  EXPECT_TRUE(fetcher.urls.size() == 1u);
}

TEST_F(UpdatesWindow, TheCheckButtonStartsACheck) {
  HeldFetcher fetcher;
  auto updates = make(fetcher, kStandInUrl);
  updates->setAutomaticChecks(false);
  updates->start();
  auto screen = show(*updates);
  screen->click(screen->item("checkButton"));
  // The held fetcher records the address and gives no answer, so the page stays in its checking
  // face for the rest of the test.
  EXPECT_EQ(fetcher.urls, std::vector<std::string>{kStandInUrl});
  EXPECT_FALSE(screen->item("checkButton")->isEnabled());
  EXPECT_EQ(screen->item("statusTitle")->property("text").toString(),
            QStringLiteral("Checking for updates…"));
  // A second click while the check runs does nothing.
  screen->click(screen->item("checkButton"));
  EXPECT_EQ(fetcher.urls.size(), 1u);
  EXPECT_TRUE(opener_.opened.empty());
}

// The window's own command, for desktops without a tray: the account page's row, enabled while a
// check can start, starts the user's check (which brings the updates window forward).
TEST_F(UpdatesWindow, TheAccountPageOffersTheCommandWhileACheckCanStart) {
  HeldFetcher fetcher;
  auto updates = make(fetcher, kStandInUrl);
  updates->setAutomaticChecks(false);
  QSignalSpy window(updates.get(), &UpdatesObject::windowRequested);
  // The screen is built before the updater starts, so the row has to follow canCheckChanged; a
  // value read once at creation would leave it disabled.
  Screen screen(
      QStringLiteral("import QtQuick\nimport TrelkUi\nAccountScreen {}\n"),
      QVariantMap{{QStringLiteral("updates"), QVariant::fromValue(static_cast<QObject*>(updates.get()))}},
      [this](QQmlEngine& engine) { UrlOpener::attach(engine, opener_); });
  QQuickItem* row = screen.item("checkForUpdatesRow");
  ASSERT_TRUE(row->isVisible());
  EXPECT_EQ(row->property("text").toString(), QStringLiteral("Check for Updates\u2026"));
  EXPECT_FALSE(row->isEnabled()) << "no check can start before the updater starts";
  // A click on the disabled row must not reach the updater, so no address is recorded.
  screen.click(row);
  EXPECT_TRUE(fetcher.urls.empty());

  updates->start();
  EXPECT_TRUE(row->isEnabled());
  screen.saveScreenshots("account-updates");
  screen.click(row);
  EXPECT_EQ(fetcher.urls, std::vector<std::string>{kStandInUrl});
  // The row goes through the same call as the tray menu's command, so the window is asked for once
  // here too.
  EXPECT_EQ(window.count(), 1);
  EXPECT_FALSE(row->isEnabled()) << "while the check runs";
  fetcher.answer(feedOf("1.4.2", "57"));
  EXPECT_TRUE(row->isEnabled());
  EXPECT_TRUE(screen.warnings().isEmpty()) << screen.warnings().join('\n').toStdString();

  // This page gets no `updates` value at all, so it has to cope with a missing updater and hide
  // the card.
  Screen without(QStringLiteral("import QtQuick\nimport TrelkUi\nAccountScreen {}\n"), QVariantMap{},
                 [this](QQmlEngine& engine) { UrlOpener::attach(engine, opener_); });
  EXPECT_FALSE(without.item("updatesCard")->isVisible()) << "no updater, no command";
}

// `button` is the object name of the item to click, and `schedule` the line that must take the
// question's place afterwards.
struct AnswerCase {
  const char* name;
  const char* button;
  bool allowed;
  QString schedule;
};

class ConsentAnswer : public UpdatesWindow {};

TEST_F(ConsentAnswer, IsKeptAndTheQuestionGoes) {
  for (const AnswerCase& c :
       {AnswerCase{"allow", "allowButton", true, "Trelk proxy checks for updates once a day."},
        AnswerCase{"decline", "declineButton", false, "Trelk proxy checks for updates only when you ask."}}) {
    SCOPED_TRACE(c.name);
    // Both rounds share the test's settings folder, so the answer stored by the first has to be
    // removed. Otherwise the second would open with the question already settled and no button to
    // click.
    ASSERT_TRUE(
        defaults::UserDefaults::standard("net.trelk.proxy.test")->removeValue(updates::kAutomaticChecksKey));
    HeldFetcher fetcher;
    auto updates = make(fetcher, kStandInUrl);
    updates->start();
    auto screen = show(*updates);
    EXPECT_TRUE(screen->item("consentCard")->isVisible());
    screen->click(screen->item(c.button));
    // Reads the setting through a handle of its own and not through the updater, so it checks what
    // was stored under the key.
    EXPECT_EQ(defaults::UserDefaults::standard("net.trelk.proxy.test")->boolean(updates::kAutomaticChecksKey),
              c.allowed);
    EXPECT_FALSE(screen->item("consentCard")->isVisible());
    EXPECT_EQ(screen->item("scheduleText")->property("text").toString(), c.schedule);
    // Lets a check that is due begin. Allowing brings one without the clock moving, since no check
    // has been made before; declining brings none.
    executor_.runUntilIdle();
    EXPECT_EQ(fetcher.urls.size(), c.allowed ? 1u : 0u);
    // Ends the check the answer set off before this round's objects are destroyed. After a refusal
    // there is nothing to answer.
    if (c.allowed) fetcher.answer(feedOf("1.4.2", "57"));
  }
}

}  // namespace
}  // namespace trelk::ui
