#include "ui/menu_bar.h"

#include <utility>

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QShortcut>

#include "model/tunnel_button.h"
#include "runtime/task.h"
#include "ui/translation.h"
#include "values/date.h"

namespace trelk::ui {

using model::Member;
using model::TunnelButton;

// A menu item's text takes "&" for the marker of its shortcut letter and a tab for the start of its
// key's text; a name is data and shows as stored, so its "&" is doubled and a tab becomes the space that
// a one-line item can show.
QString MenuBar::itemText(const std::string& data) {
  QString text = QString::fromStdString(data);
  text.replace(QLatin1Char('&'), QLatin1String("&&"));
  text.replace(QLatin1Char('\t'), QLatin1Char(' '));
  return text;
}

QIcon MenuBar::icon(bool connected) {
  if (connected) {
    return QIcon::fromTheme(QString::fromLatin1(kConnectedIconName),
                            QIcon(QStringLiteral(":/trelk/icons/net.trelk.proxy-connected-symbolic.svg")));
  }
  return QIcon::fromTheme(QString::fromLatin1(kIconName),
                          QIcon(QStringLiteral(":/trelk/icons/net.trelk.proxy-symbolic.svg")));
}

MenuBar::MenuBar(std::shared_ptr<model::TrelkModel> model, runtime::Executor& main,
                 const runtime::Clock& clock, Actions actions, logging::TrelkLogger log, QObject* parent)
    : QObject(parent),
      model_(std::move(model)),
      main_(main),
      clock_(clock),
      actions_(std::move(actions)),
      log_(std::move(log)) {
  // Texts are looked up under "MenuBar", the context that the translation source lists them in: the
  // class's own `tr` would look under its qualified name, which the source does not know.
  // The profile's name is a heading, not a command.
  profileItem_ = menu_.addAction(QString());
  profileItem_->setEnabled(false);
  tunnelItem_ = menu_.addAction(QString());
  connect(tunnelItem_, &QAction::triggered, this,
          [this] { runtime::spawn(main_, model_->tunnelButtonTapped()); });
  menu_.addSeparator();
  openItem_ = menu_.addAction(QCoreApplication::translate("MenuBar", "Open Trelk proxy"));
  connect(openItem_, &QAction::triggered, this, [this] { actions_.openWindow(); });
  updateItem_ = menu_.addAction(QCoreApplication::translate("MenuBar", "Check for Updates\u2026"));
  updateItem_->setEnabled(false);
  connect(updateItem_, &QAction::triggered, this, [this] { actions_.checkForUpdates(); });
  menu_.addSeparator();
  quitItem_ = menu_.addAction(QCoreApplication::translate("MenuBar", "Quit Trelk proxy"));
  // A popup menu's own actions take no shortcuts, so the key is shown on the item and taken by the
  // menu while it is open; the window has its own.
  quitItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quitItem_, &QAction::triggered, this, &MenuBar::quit);
  auto* quitKey = new QShortcut(quitItem_->shortcut(), &menu_, nullptr, nullptr, Qt::WindowShortcut);
  connect(quitKey, &QShortcut::activated, this, &MenuBar::quit);
  menu_.setAccessibleName(QCoreApplication::translate("MenuBar", "Trelk proxy"));

  // On the desktops' status-notifier protocol the tooltip and title are what a screen reader reads.
  tray_.setToolTip(QCoreApplication::translate("MenuBar", "Trelk proxy"));
  tray_.setContextMenu(&menu_);
  tray_.setIcon(icon(false));
  // The tunnel item's running time is the one of the moment the menu opens.
  connect(&menu_, &QMenu::aboutToShow, this, &MenuBar::rebuild);
  observer_ = model_->addObserver([this](Member member) { memberChanged(member); });
  rebuild();

  inTray_ = QSystemTrayIcon::isSystemTrayAvailable();
  if (inTray_) {
    tray_.show();
  } else {
    log_.notice("no system tray on this desktop; the window stays the only way in");
  }
}

MenuBar::~MenuBar() { model_->removeObserver(observer_); }

void MenuBar::setCanCheckForUpdates(bool canCheck) { updateItem_->setEnabled(canCheck); }

void MenuBar::rebuild() {
  const values::Date now = values::Date::fromSystemClock(clock_.now());
  reads_ = model_->readsDuring([&] {
    const profiles::Profile* selected = model_->library().profile(model_->deviceState().selectedProfileID);
    profileItem_->setText(selected != nullptr ? itemText(selected->name)
                                              : QCoreApplication::translate("MenuBar", "Trelk proxy"));
    const TunnelButton button(model_->state(), model_->tunnelButtonSelection());
    tunnelItem_->setText(translatedTitle(button.title, now));
    tunnelItem_->setEnabled(button.isEnabled);
    const bool connected = button.title.kind() == TunnelButton::Title::Case::connected;
    if (connected != connectedIcon_) {
      connectedIcon_ = connected;
      tray_.setIcon(icon(connected));
    }
  });
}

void MenuBar::memberChanged(Member member) {
  if (reads_.contains(member)) rebuild();
}

void MenuBar::quit() {
  model_->stopOnQuit();
  actions_.quit();
}

}  // namespace trelk::ui
