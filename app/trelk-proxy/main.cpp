// trelk-proxy: the desktop application. A second start brings the running one's window forward
// and ends; the first builds the application and runs its main loop until it quits.
#include <cstdio>

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>

#include "DesignSystem/accessibility.h"
#include "logging/logger.h"
#include "ui/menu_bar.h"
#include "ui/qt_executor.h"
#include "ui/quit_signals.h"
#include "ui/single_instance.h"
#include "ui/translation.h"
#include "ui/trelk_app.h"

Q_IMPORT_QML_PLUGIN(DesignSystemPlugin)
Q_IMPORT_QML_PLUGIN(TrelkUiPlugin)

int main(int argc, char** argv) {
  trelk::ui::QuitSignals::block();
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("trelk-proxy"));
  QApplication::setDesktopFileName(QString::fromLatin1(trelk::ui::SingleInstance::kName));
  // Closing the window leaves the application in the tray; only Quit ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  trelk::design::installAccessibility();
  // Before anything makes a text: the tray menu's items are made once.
  const trelk::ui::Translation translation;

  trelk::ui::SingleInstance instance;
  QString why;
  switch (instance.claim(&why)) {
    case trelk::ui::SingleInstance::Role::second:
      return 0;
    case trelk::ui::SingleInstance::Role::alone:
      std::fprintf(stderr, "trelk-proxy: no session bus to find another running copy on (%s)\n",
                   why.toLocal8Bit().constData());
      break;
    case trelk::ui::SingleInstance::Role::first:
      break;
  }

  trelk::ui::QtExecutor main;
  trelk::ui::TrelkApp app(main);
  trelk::ui::QuitSignals quitSignals(main, &trelk::ui::TrelkApp::quit);
  QObject::connect(&instance, &trelk::ui::SingleInstance::activationRequested, [&app] { app.showWindow(); });
  trelk::ui::MenuBar tray(app.model(), main, app.clock(),
                          {.openWindow = [&app] { app.showWindow(); },
                           .checkForUpdates = [&app] { app.updates().checkForUpdates(); },
                           .quit = &trelk::ui::TrelkApp::quit},
                          trelk::logging::TrelkLogger(trelk::logging::kMenuBarCategory));
  tray.setCanCheckForUpdates(app.updates().canCheck());
  QObject::connect(&app.updates(), &trelk::ui::UpdatesObject::canCheckChanged, &tray,
                   [&app, &tray] { tray.setCanCheckForUpdates(app.updates().canCheck()); });
  // Without a tray, a closed window would leave the app running unseen: closing it quits.
  if (!tray.inTray()) QApplication::setQuitOnLastWindowClosed(true);
  app.showWindow();
  const int status = QApplication::exec();
  // The tasks go while every service they may hold still has what it reaches.
  main.shutdown();
  return status;
}
