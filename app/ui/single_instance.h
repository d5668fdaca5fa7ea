// One running application per user session: the first start owns the application's name on the
// session bus; a later start asks it to bring its window forward and ends.
#pragma once

#include <QObject>
#include <QString>

namespace trelk::ui {

class SingleInstance : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "net.trelk.proxy.Application")

 public:
  // The application's identifier: its name on the bus.
  static constexpr const char* kName = "net.trelk.proxy";
  static constexpr const char* kPath = "/net/trelk/proxy";
  static constexpr const char* kInterface = "net.trelk.proxy.Application";  // as in the class information

  enum class Role {
    first,   // this process owns the name and answers later starts
    second,  // another process owns it and was asked to show its window
    alone,   // no session bus: nothing to share the name on, so this one runs
  };

  explicit SingleInstance(QObject* parent = nullptr) : QObject(parent) {}

  // Claims the name, or asks its owner to show its window. `why` gets the reason for `alone`.
  Role claim(QString* why = nullptr);

 public slots:
  // Called over the bus by a later start.
  Q_SCRIPTABLE void Activate();

 signals:
  void activationRequested();
};

}  // namespace trelk::ui
