#include "DesignSystem/settings_portal.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace trelk::design {

namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// The portal's Read wraps the value in a second variant; its change signal does not.
QVariant unwrapped(QVariant value) {
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}
}  // namespace

ColorScheme colorSchemeFromPortal(const QVariant& value) {
  const QVariant plain = unwrapped(value);
  if (plain.userType() != QMetaType::UInt) return ColorScheme::noPreference;
  switch (plain.toUInt()) {
    case 1:
      return ColorScheme::dark;
    case 2:
      return ColorScheme::light;
    default:
      return ColorScheme::noPreference;
  }
}

SettingsPortalAppearance::SettingsPortalAppearance(QDBusConnection bus, Appearance& appearance)
    : bus_(std::move(bus)), appearance_(appearance) {
  if (!bus_.isConnected()) {
    QMetaObject::invokeMethod(this, &SettingsPortalAppearance::settled, Qt::QueuedConnection);
    return;
  }
  // The change signal's slot takes a QDBusVariant; QtDBus delivers to it only once that type is known
  // to the meta-type system, which nothing else may have done yet.
  qRegisterMetaType<QDBusVariant>();
  bus_.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
               SLOT(settingChanged(QString, QString, QDBusVariant)));
  QDBusMessage read =
      QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
  read << appearanceNamespace << colorSchemeKey;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(read), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *call;
    // No portal, or one without the key: the appearance stays light.
    if (!reply.isError() && !changedSinceRead_) {
      appearance_.setScheme(colorSchemeFromPortal(reply.value().variant()));
    }
    emit settled();
  });
}

void SettingsPortalAppearance::settingChanged(const QString& nameSpace, const QString& key,
                                              const QDBusVariant& value) {
  if (nameSpace != appearanceNamespace || key != colorSchemeKey) return;
  changedSinceRead_ = true;
  appearance_.setScheme(colorSchemeFromPortal(value.variant()));
}

}  // namespace trelk::design
