// The tray icon and its menu: the selected profile's name, the tunnel item, opening the window, the
// update command and quitting. Everything is derived from the model afresh whenever a member that the
// last build read changes, so the menu and the window always offer the same action.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include "logging/logger.h"
#include "model/trelk_model.h"
#include "runtime/clock.h"
#include "runtime/executor.h"

class QAction;

namespace trelk::ui {

class MenuBar : public QObject {
  Q_OBJECT

 public:
  // What the app does for the menu.
  struct Actions {
    std::function<void()> openWindow;       // brings the main window forward, opening it if closed
    std::function<void()> checkForUpdates;  // the check the user asks for
    std::function<void()> quit;             // ends the app; the model has had its stop by then
  };

  // The icons' names in the icon theme; the built-in artwork stands in where the theme has none.
  static constexpr const char* kIconName = "net.trelk.proxy-symbolic";
  static constexpr const char* kConnectedIconName = "net.trelk.proxy-connected-symbolic";
  static QIcon icon(bool connected);
  // The text of an item that shows data (a profile's name) as it is.
  static QString itemText(const std::string& data);

  // The tunnel item's task runs on `main`, the model's executor; `clock` gives the time that the
  // running time in the tunnel item's title counts to. Without a system tray the icon stays hidden
  // and `log` says so once.
  MenuBar(std::shared_ptr<model::TrelkModel> model, runtime::Executor& main, const runtime::Clock& clock,
          Actions actions, logging::TrelkLogger log, QObject* parent = nullptr);
  ~MenuBar() override;

  // Whether the desktop shows the icon; without one, closing the window must not leave the app unseen.
  bool inTray() const { return inTray_; }
  QMenu& menu() { return menu_; }
  const QSystemTrayIcon& trayIcon() const { return tray_; }

 public slots:
  // Whether a check for updates can start now; the update command is enabled only then.
  void setCanCheckForUpdates(bool canCheck);
  // The menu's quit: the model's stop at quit, then the app's quit. The window's Ctrl+Q comes here too.
  void quit();

 private:
  // Derives every item and the icon from the model, and notes what it read.
  void rebuild();
  void memberChanged(model::Member member);

  std::shared_ptr<model::TrelkModel> model_;
  runtime::Executor& main_;
  const runtime::Clock& clock_;
  Actions actions_;
  logging::TrelkLogger log_;
  std::uint64_t observer_ = 0;
  std::set<model::Member> reads_;
  bool inTray_ = false;
  QMenu menu_;
  QAction* profileItem_;
  QAction* tunnelItem_;
  QAction* openItem_;
  QAction* updateItem_;
  QAction* quitItem_;
  QSystemTrayIcon tray_;
  bool connectedIcon_ = false;
};

}  // namespace trelk::ui
