#include "ui/single_instance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace trelk::ui {

SingleInstance::Role SingleInstance::claim(QString* why) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    if (why) *why = bus.lastError().message();
    return Role::alone;
  }
  // The object first, so that a later start never finds the name without it.
  bus.registerObject(kPath, this, QDBusConnection::ExportScriptableSlots);
  const auto reply = bus.interface()->registerService(kName, QDBusConnectionInterface::DontQueueService,
                                                      QDBusConnectionInterface::DontAllowReplacement);
  if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) return Role::first;
  bus.unregisterObject(kPath);
  const QDBusMessage call =
      QDBusMessage::createMethodCall(kName, kPath, kInterface, QStringLiteral("Activate"));
  const QDBusMessage answer = bus.call(call);
  if (answer.type() == QDBusMessage::ReplyMessage) return Role::second;
  // The name is held by something that does not answer as the application does.
  if (why) *why = answer.errorMessage();
  return Role::alone;
}

void SingleInstance::Activate() { emit activationRequested(); }

}  // namespace trelk::ui
