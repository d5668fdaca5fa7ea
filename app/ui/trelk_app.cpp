#include "ui/trelk_app.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QScreen>

#include "appgroup/app_group.h"
#include "keychain/keychain.h"
#include "sysext/installation.h"
#include "tunnel/tunnel_configuration.h"

namespace trelk::ui {

namespace {

vpn::HelperConnection::Options helperConnection(const bundle::InfoPlist& info) {
  return {.socketPath = vpn::helperSocketPath(),
          .application = info.bundleIdentifier(),
          .appGroup = info.appGroupID()};
}

// The updater comes first, started at once, so that a check can start as soon as there is a menu.
std::unique_ptr<UpdatesObject> startedUpdates(runtime::Executor& main, const runtime::Clock& clock) {
  auto updates = UpdatesObject::forApp(main, clock);
  updates->start();
  return updates;
}

sysext::Installation installation() {
  auto installed = sysext::systemInstallation();
  installed.helperSocket = vpn::helperSocketPath();
  return installed;
}

}  // namespace

TrelkApp::TrelkApp(runtime::Executor& main, MakeLogger logger)
    : main_(main),
      updates_(startedUpdates(main, clock_)),
      info_(bundle::mainBundle()),
      vpnBackend_(main, helperConnection(info_)),
      preferences_(main, vpnBackend_, center_),
      extensionBackend_(main, sysext::helperEnvironment(helperConnection(info_), installation())),
      extensionManager_(extensionBackend_),
      // The storage is the application group's first use: without a usable group the process
      // stops here.
      records_(std::make_shared<profiles::KeychainProfileRecords>(
          std::make_shared<keychain::SecretServiceKeychain>(), std::string(kProfileService),
          kProfilesSynchronizable)),
      storage_(std::make_shared<profiles::RecordLibraryStorage>(records_, appgroup::appGroupDefaults(),
                                                                std::string(profiles::kDeviceStateKey))),
      // Its "manager" logger is the process's first.
      tunnel_(tunnel::SystemTunnelService::make(
          {main, preferences_, center_, notify::NotifyCenter::shared(), info_},
          logger(logging::kManagerCategory))),
      checker_(std::make_shared<checker::CoreChecker>(
          main, kCheckTimeout, checker::realEngine(),
          std::make_shared<const logging::TrelkLogger>(logger(logging::kCheckerCategory)))),
      model_(model::TrelkModel::make({main, clock_, storage_, tunnel_, checker_, kTimeouts},
                                     logger(logging::kModelCategory))),
      // The model's one chance to stop the tunnel: whichever way the application ends, its main loop
      // announces it first.
      terminationObserver_(QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                                            [model = std::weak_ptr(model_)] {
                                              if (auto alive = model.lock()) alive->stopOnQuit();
                                            })),
      activation_(tunnel::SystemExtensionActivation::make(
          main, extensionManager_, tunnel::tunnelExtensionIdentifier(info_.bundleIdentifier()),
          logger(logging::kSystemExtensionCategory))),
      uninstallActions_(std::make_shared<uninstall::DirectUninstallActions>(
          model_, activation_, logger(logging::kUninstallCategory))),
      uninstaller_(
          uninstall::Uninstaller::make(main, uninstallActions_, logger(logging::kUninstallCategory))),
      disclosure_(appgroup::appGroupDefaults()) {
  // The question about automatic update checks waits until the user has read what the app sends.
  disclosureObserver_ = disclosure_.addObserver([this] {
    if (disclosure_.seen() && updatesWindow_) updates_->askAboutAutomaticChecks();
  });
}

TrelkApp::~TrelkApp() {
  disclosure_.removeObserver(disclosureObserver_);
  QObject::disconnect(terminationObserver_);
  QObject::disconnect(windowClosed_);
  dropContent();
  delete window_.data();
  delete updatesWindow_.data();
}

void TrelkApp::dropContent() {
  // The item first: as it goes it tells its view that the window no longer shows it.
  delete content_.data();
  rootView_.reset();
}

void TrelkApp::showWindow() {
  if (!engine_) {
    engine_.emplace();
    engine_->addImportPath(QStringLiteral("qrc:/"));
    UiTime::attach(*engine_, time_);
    engine_->load(QUrl(QStringLiteral("qrc:/TrelkUi/MainWindow.qml")));
    window_ = engine_->rootObjects().isEmpty()
                  ? nullptr
                  : qobject_cast<QQuickWindow*>(engine_->rootObjects().constFirst());
    if (!window_) qFatal("The main window could not be made.");
    // Once closed, the content goes on the next turn (never inside one of its own handlers).
    windowClosed_ = QObject::connect(window_, &QWindow::visibleChanged, window_, [this](bool visible) {
      if (!visible)
        QMetaObject::invokeMethod(
            window_,
            [this] {
              if (window_ && !window_->isVisible()) dropContent();
            },
            Qt::QueuedConnection);
    });
    // The updates window, in the same engine: it comes forward whenever the updater asks.
    QQmlComponent updatesWindow(&*engine_);
    updatesWindow.setData("import TrelkUi\nUpdatesWindow {}", QUrl());
    updatesWindow_ = updatesWindow.createWithInitialProperties(
        {{QStringLiteral("updates"), QVariant::fromValue(static_cast<QObject*>(updates_.get()))}});
    if (!updatesWindow_) qFatal("The updates window could not be made.");
    if (disclosure_.seen()) updates_->askAboutAutomaticChecks();
    // Centred on the screen it opens on, the first time; afterwards where the user left it.
    if (QScreen* screen = window_->screen()) {
      const QRect area = screen->availableGeometry();
      window_->setPosition(area.x() + (area.width() - window_->width()) / 2,
                           area.y() + (area.height() - window_->height()) / 2);
    }
  }
  if (!window_->isVisible()) dropContent();  // a close whose content has not gone yet
  if (!rootView_) {
    rootView_ = std::make_unique<RootViewObject>(RootView::Services{.main = main_,
                                                                    .model = model_,
                                                                    .activation = activation_,
                                                                    .uninstaller = uninstaller_,
                                                                    .disclosure = disclosure_},
                                                 &TrelkApp::quit, updates_.get());
    content_ = rootView_->createItem(*engine_);
    if (!content_) qFatal("The main window's content could not be made.");
    window_->setProperty("content", QVariant::fromValue(content_.data()));
  }
  window_->show();
  window_->raise();
  window_->requestActivate();
}

void TrelkApp::quit() { QCoreApplication::quit(); }

}  // namespace trelk::ui
