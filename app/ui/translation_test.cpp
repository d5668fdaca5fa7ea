#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDomDocument>
#include <QFile>
#include <QQuickItem>
#include <QTranslator>

#include "DesignSystem/testing/screen.h"

namespace trelk::ui {
namespace {

using design::testing::Screen;

// The extracted source lists every user-interface text under its English wording, in the context of its
// file, and nothing that is data.
TEST(Translations, TheBuildExtractsEveryTextWithItsEnglishKey) {
  QFile file(QStringLiteral(TRELK_UI_STRINGS));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << TRELK_UI_STRINGS;
  QDomDocument document;
  ASSERT_TRUE(document.setContent(&file));
  QMap<QString, QStringList> sources;
  const QDomNodeList contexts = document.elementsByTagName(QStringLiteral("context"));
  for (int i = 0; i < contexts.count(); ++i) {
    const QDomElement context = contexts.at(i).toElement();
    const QString name = context.firstChildElement(QStringLiteral("name")).text();
    const QDomNodeList messages = context.elementsByTagName(QStringLiteral("source"));
    for (int j = 0; j < messages.count(); ++j) sources[name].append(messages.at(j).toElement().text());
  }
  EXPECT_EQ(sources.value(QStringLiteral("HomeToolbar")), (QStringList{"Profiles", "Account"}));
  EXPECT_EQ(sources.value(QStringLiteral("RefreshToolbar")), (QStringList{"Refresh"}));
  EXPECT_FALSE(sources.contains(QStringLiteral("CheckSubtitle"))) << "the caption shows data only";
  EXPECT_EQ(sources.value(QStringLiteral("ProfileScreen")),
            (QStringList{"Trelk proxy", "Profile settings for %1", "Opens the profile settings",
                         "Check proxy", "Add a proxy to this profile to connect.", "Add proxy"}));
  EXPECT_EQ(sources.value(QStringLiteral("ProfilesScreen")),
            (QStringList{"Profiles", "No proxy", "New profile"}));
}

const QString refreshPage = QStringLiteral(R"(
import QtQuick
import TrelkUi
RefreshToolbar {}
)");

TEST(Translations, ATranslationReplacesTheEnglishKeyAndEnglishShowsWithoutOne) {
  {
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
  QCoreApplication::removeTranslator(&german);
}

}  // namespace
}  // namespace trelk::ui
