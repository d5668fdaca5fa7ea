// The desktop's colour scheme from the Settings portal (org.freedesktop.portal.Settings, namespace
// org.freedesktop.appearance, key color-scheme): read once at start and followed through the portal's
// change signal. Without a bus or a portal the appearance stays as it is: light.
#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

#include "DesignSystem/appearance.h"

namespace trelk::design {

// The portal's value: 1 prefers dark, 2 light, 0 (or anything else) states no preference.
ColorScheme colorSchemeFromPortal(const QVariant& value);

class SettingsPortalAppearance : public QObject {
  Q_OBJECT

 public:
  // Starts following at once; `appearance` must outlive this object.
  SettingsPortalAppearance(QDBusConnection bus, Appearance& appearance);

 signals:
  // The first read has been answered, or failed, or there was nothing to ask.
  void settled();

 private slots:
  void settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

 private:
  QDBusConnection bus_;
  Appearance& appearance_;
  // A change signal that arrives before the reply to the first read is the newer value.
  bool changedSinceRead_ = false;
};

}  // namespace trelk::design
