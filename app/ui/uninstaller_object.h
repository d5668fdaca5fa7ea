// The uninstall sequence as QML sees it: the face its state gives the page (the phase, the step
// under way, whether the report lists a failure or a removal that ends with a restart), the
// "Also delete my profiles" choice, and the start. Each notifies only when the uninstaller reports
// that member changed.
#pragma once

#include <cstdint>
#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "uninstall/uninstaller.h"

namespace trelk::ui {

class UninstallerObject : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app makes it around its uninstaller")
  Q_PROPERTY(Phase phase READ phase NOTIFY stateChanged)
  Q_PROPERTY(Step step READ step NOTIFY stateChanged)
  Q_PROPERTY(bool somethingFailed READ somethingFailed NOTIFY stateChanged)
  Q_PROPERTY(bool finishesAfterRestart READ finishesAfterRestart NOTIFY stateChanged)
  Q_PROPERTY(bool deleteProfiles READ deleteProfiles WRITE setDeleteProfiles NOTIFY deleteProfilesChanged)

 public:
  // The state's cases and the steps in their order; QML names them with a capital.
  enum Phase { Working, Finished, Confirming, WaitingForApproval };
  Q_ENUM(Phase)
  enum Step { StopTunnel, RemoveConfiguration, RemoveExtension, DeleteProfiles, ClearData };
  Q_ENUM(Step)

  // What the page shows of a state.
  struct Face {
    Phase phase;
    Step step = StopTunnel;  // the step under way while working, else StopTunnel
    bool somethingFailed = false;
    bool finishesAfterRestart = false;
    friend bool operator==(const Face&, const Face&) = default;
  };
  static Face face(const uninstall::UninstallState& state);

  explicit UninstallerObject(std::shared_ptr<uninstall::Uninstaller> uninstaller, QObject* parent = nullptr);
  ~UninstallerObject() override;

  Phase phase() const { return face(uninstaller_->state()).phase; }
  Step step() const { return face(uninstaller_->state()).step; }
  bool somethingFailed() const { return face(uninstaller_->state()).somethingFailed; }
  bool finishesAfterRestart() const { return face(uninstaller_->state()).finishesAfterRestart; }
  bool deleteProfiles() const { return uninstaller_->deleteProfiles(); }
  void setDeleteProfiles(bool value) { uninstaller_->setDeleteProfiles(value); }

  // Starts the run from the confirmation and returns at once; the run goes on without the page.
  Q_INVOKABLE void start() { uninstaller_->start(); }

 signals:
  void stateChanged();
  void deleteProfilesChanged();

 private:
  std::shared_ptr<uninstall::Uninstaller> uninstaller_;
  std::uint64_t observer_ = 0;
};

}  // namespace trelk::ui
