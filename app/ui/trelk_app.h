// The application: every long-lived service built once, in a fixed order, and the objects the
// screens share, kept for the life of the process; the main window over them; and the one way out,
// which gives the model its chance to stop the tunnel first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <QMetaObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "bundle/info_plist.h"
#include "foundation/notification_center.h"
#include "logging/logger.h"
#include "model/trelk_model.h"
#include "profiles/library_storage.h"
#include "profiles/profile_records.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "sysext/helper_backend.h"
#include "sysext/system_extension.h"
#include "tunnel/system_extension_activation.h"
#include "tunnel/system_tunnel_service.h"
#include "ui/root_view.h"
#include "ui/root_view_object.h"
#include "ui/ui_time.h"
#include "ui/updates_object.h"
#include "uninstall/direct_uninstall_actions.h"
#include "uninstall/uninstaller.h"
#include "vpn/helper_client.h"
#include "vpn/network_extension.h"

namespace trelk::ui {

class TrelkApp {
 public:
  using MakeLogger = std::function<logging::TrelkLogger(std::string_view category)>;

  // The stored profiles' keyring service: every profile saved so far lives under it, so a change
  // leaves each of them unreadable.
  static constexpr std::string_view kProfileService = "library.profile";
  static constexpr bool kProfilesSynchronizable = true;
  static constexpr double kCheckTimeout = 40;
  static constexpr tunnel::TunnelTimeouts kTimeouts{.start = std::chrono::seconds(10),
                                                    .connect = std::chrono::seconds(30)};

  // `main` is the toolkit's main executor; it outlives the application. `logger` makes each of the
  // application's loggers (the process's one-time logging set-up runs with the first).
  explicit TrelkApp(
      runtime::Executor& main,
      MakeLogger logger = [](std::string_view category) { return logging::TrelkLogger(category); });
  ~TrelkApp();
  TrelkApp(const TrelkApp&) = delete;
  TrelkApp& operator=(const TrelkApp&) = delete;

  // The objects the screens share.
  const std::shared_ptr<model::TrelkModel>& model() const { return model_; }
  const std::shared_ptr<tunnel::SystemExtensionActivation>& activation() const { return activation_; }
  const std::shared_ptr<uninstall::Uninstaller>& uninstaller() const { return uninstaller_; }
  const std::shared_ptr<uninstall::DirectUninstallActions>& uninstallActions() const {
    return uninstallActions_;
  }
  const std::shared_ptr<profiles::KeychainProfileRecords>& records() const { return records_; }
  const std::shared_ptr<checker::CoreChecker>& checker() const { return checker_; }
  // The updater, started with the application; the tray menu's update command and the updates
  // window use it.
  UpdatesObject& updates() const { return *updates_; }
  const runtime::Clock& clock() const { return clock_; }

  // The main window, made on first use: brought forward when it is open; when it was closed (which
  // only hides it), shown again with its content made anew, so that its navigation starts empty.
  void showWindow();
  // The window once made; null before.
  QQuickWindow* window() const { return window_; }
  // The window's content while it is shown; null before and once the window was closed.
  RootViewObject* rootView() const { return rootView_.get(); }

  // Quits the application: the model stops a running tunnel as the application ends (the
  // termination observer registered at construction), then the main loop returns.
  static void quit();

 private:
  runtime::Executor& main_;
  runtime::SystemClock clock_;
  std::unique_ptr<UpdatesObject> updates_;
  // The platform's services the application's objects talk through.
  const bundle::InfoPlist& info_;
  foundation::NotificationCenter center_;
  vpn::HelperVPNBackend vpnBackend_;
  vpn::VPNPreferences preferences_;
  sysext::HelperSystemExtensionBackend extensionBackend_;
  sysext::OSSystemExtensionManager extensionManager_;

  std::shared_ptr<profiles::KeychainProfileRecords> records_;
  std::shared_ptr<profiles::RecordLibraryStorage> storage_;
  std::shared_ptr<tunnel::SystemTunnelService> tunnel_;
  std::shared_ptr<checker::CoreChecker> checker_;
  std::shared_ptr<model::TrelkModel> model_;
  QMetaObject::Connection terminationObserver_;
  std::shared_ptr<tunnel::SystemExtensionActivation> activation_;
  std::shared_ptr<uninstall::DirectUninstallActions> uninstallActions_;
  std::shared_ptr<uninstall::Uninstaller> uninstaller_;

  // Ends the content of a closed window.
  void dropContent();

  DisclosureFlag disclosure_;
  UiTime time_{main_, clock_};
  std::optional<QQmlApplicationEngine> engine_;
  QPointer<QQuickWindow> window_;
  QPointer<QObject> updatesWindow_;
  QMetaObject::Connection windowClosed_;
  std::uint64_t disclosureObserver_ = 0;
  // The window's content and its view, made each time the window is shown after it was closed.
  std::unique_ptr<RootViewObject> rootView_;
  QPointer<QQuickItem> content_;
};

}  // namespace trelk::ui
