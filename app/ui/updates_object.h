// The updater as QML and the tray menu see it: whether a check can start now (`canCheck`), what the
// last check found, the question about automatic checks, and the user's check. `windowRequested`
// asks the app to bring the updates window forward: when the user starts a check, when a check of
// the schedule finds a newer version (its other outcomes stay quiet), and to ask the question.
// Each property notifies only when the updater reports that its member changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QUrl>

#include "runtime/clock.h"
#include "runtime/executor.h"
#include "updates/updater.h"

namespace trelk::ui {

class UpdatesObject : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app makes it around its updater")
  Q_PROPERTY(bool canCheck READ canCheck NOTIFY canCheckChanged)
  Q_PROPERTY(Face face READ face NOTIFY statusChanged)
  Q_PROPERTY(QString newestVersion READ newestVersion NOTIFY statusChanged)
  Q_PROPERTY(QString newestBuild READ newestBuild NOTIFY statusChanged)
  Q_PROPERTY(QString notes READ notes NOTIFY statusChanged)
  Q_PROPERTY(QUrl downloadPage READ downloadPage NOTIFY statusChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY statusChanged)
  Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
  Q_PROPERTY(QString currentBuild READ currentBuild CONSTANT)
  Q_PROPERTY(bool consentAsked READ consentAsked NOTIFY consentChanged)
  Q_PROPERTY(bool automaticChecks READ automaticChecks NOTIFY consentChanged)

 public:
  // The last check's outcome; QML names them with a capital.
  enum Face { NotChecked, Checking, UpToDate, UpdateAvailable, CheckFailed };
  Q_ENUM(Face)

  // `owned`: what the updater uses and must outlive it (the fetcher), kept by this object.
  explicit UpdatesObject(std::unique_ptr<updates::Updater> updater, std::shared_ptr<void> owned = nullptr,
                         QObject* parent = nullptr);
  ~UpdatesObject() override;

  // The app's updater: the HTTPS fetch of the feed at the build's address, the app's own settings, the
  // release of its information property list. Not started yet. Never fails.
  static std::unique_ptr<UpdatesObject> forApp(runtime::Executor& executor, const runtime::Clock& clock);
  // "TrelkProxy/1.4.2": the app's name and version, and nothing else.
  static QByteArray userAgent(const updates::Release& current);

  bool canCheck() const { return updater_->canCheck(); }
  Face face() const;
  QString newestVersion() const;
  QString newestBuild() const;
  QString notes() const;
  QUrl downloadPage() const;
  QString errorText() const;
  QString currentVersion() const { return QString::fromStdString(updater_->current().version); }
  QString currentBuild() const { return QString::fromStdString(updater_->current().build); }
  bool consentAsked() const { return updater_->consent() != updates::Consent::notAsked; }
  bool automaticChecks() const { return updater_->consent() == updates::Consent::allowed; }

  // Starts the updater: from then on a check can start, and the schedule runs once allowed.
  void start() { updater_->start(); }
  // The user's check, from the tray menu or the window; ignored while `canCheck` is false.
  Q_INVOKABLE void checkForUpdates() { updater_->checkForUpdates(); }
  // The user's answer to the question about automatic checks.
  Q_INVOKABLE void setAutomaticChecks(bool allowed) { updater_->setAutomaticChecks(allowed); }
  // Brings the window forward with the question about automatic checks while it has no answer; the
  // app asks this once a run, when onboarding is over.
  Q_INVOKABLE void askAboutAutomaticChecks() {
    if (!consentAsked()) emit windowRequested();
  }

 signals:
  void canCheckChanged();
  void statusChanged();
  void consentChanged();
  void windowRequested();

 private:
  std::shared_ptr<void> owned_;
  std::unique_ptr<updates::Updater> updater_;
  std::uint64_t observer_ = 0;
};

}  // namespace trelk::ui
