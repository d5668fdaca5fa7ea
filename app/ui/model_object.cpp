/*
 * Carries the model's changes to QML and page requests back to the model. One observer, registered
 * at construction, hears of a changed member, raises its plain signal, then works out again the
 * values that depend on it. Those values are cached here and compared with the new ones, so a
 * binding wakes only when there is something different to show. A proxy check takes another path:
 * a spawned task waits for the outcome and answers the object that asked.
 */
#include "ui/model_object.h"

#include <type_traits>
#include <variant>

#include <QPointer>

#include "checker/core_checker.h"  // the user text of a request that could not be encoded
#include "runtime/task.h"
#include "ui/translation.h"

namespace trelk::ui {

using model::Member;
using model::TunnelButton;

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// A country the checker did not learn becomes an empty string, so QML finds the same four keys in
// the map either way.
QVariantMap checkMap(const profiles::ProxyCheck& check) {
  return {{QStringLiteral("address"), text(check.info.address)},
          {QStringLiteral("country"), text(check.info.country.value_or(""))},
          {QStringLiteral("countryCode"), text(check.info.countryCode.value_or(""))},
          {QStringLiteral("checkedAt"), check.checkedAt.secondsSinceReference()}};
}

template <class T>
bool replace(T& field, T value) {
  // The comparison has to come before the move, and its answer tells the caller whether to emit.
  if (field == value) return false;
  field = std::move(value);
  return true;
}

// What the home screen shows of a check that ended: the checker's error with its user text, nothing
// to show (no proxy to check, or the proxy changed meanwhile), or the result.
profiles::IPCheckState checkState(const model::TrelkModel::CheckProxyOutcome& outcome) {
  if (!outcome) return profiles::IPCheckState::error(profiles::checkErrorMessage(outcome.error()));
  // The outcome has two layers, an error or a value outside and a value that may be absent inside.
  // Both must be tested before the double dereference below.
  if (!outcome->has_value()) return profiles::IPCheckState::idle();
  return profiles::IPCheckState::success(**outcome);
}

QString stateName(const profiles::IPCheckState& state) {
  using S = profiles::IPCheckState;
  return std::visit(
      [](const auto& value) -> QString {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, S::Idle>) return QStringLiteral("idle");
        if constexpr (std::is_same_v<T, S::Checking>) return QStringLiteral("checking");
        if constexpr (std::is_same_v<T, S::Success>) return QStringLiteral("success");
        // The last return takes whatever alternative the tests above did not name, so a new state
        // needs its own line or it shows as "error".
        return QStringLiteral("error");
      },
      state.value);
}

// Both parameters are taken by value so that they live in the coroutine while it is suspended.
runtime::Task<void> replyWhenChecked(runtime::Task<model::TrelkModel::CheckProxyOutcome> check,
                                     QPointer<QObject> receiver) {
  const profiles::IPCheckState state = checkState(co_await std::move(check));
  const auto* error = std::get_if<profiles::IPCheckState::Error>(&state.value);
  // The receiver may have been destroyed during the wait; the QPointer is then null and the reply
  // is dropped.
  if (receiver) {
    QMetaObject::invokeMethod(receiver, "checkFinished", Q_ARG(QVariant, stateName(state)),
                              Q_ARG(QVariant, error ? text(error->message) : QString()));
  }
}

}  // namespace

// The initializers rely on the declaration order in the class: the button reads model_, and the
// title reads button_.
ModelObject::ModelObject(std::shared_ptr<model::TrelkModel> model, runtime::Executor& main, QObject* parent)
    : QObject(parent),
      model_(std::move(model)),
      main_(main),
      button_(model_->state(), model_->tunnelButtonSelection()),
      title_(translatedTitle(button_.title, model_->clockTick())) {
  deriveLibrary();
  deriveFailure();
  observer_ = model_->addObserver([this](Member member) { memberChanged(member); });
}

// The observer captured this object, and the shared model may live on after it.
ModelObject::~ModelObject() { model_->removeObserver(observer_); }

QString ModelObject::errorMessage() const { return text(model_->errorMessage().value_or(std::string())); }

QVariantMap ModelObject::row(const profiles::Profile& profile) {
  const auto& proxy = profile.proxy;
  return {{QStringLiteral("profileID"), text(profile.id.string())},
          {QStringLiteral("name"), text(profile.name)},
          {QStringLiteral("hasProxy"), proxy.has_value()},
          // The host exactly as stored: an IPv6 literal gets no brackets here.
          {QStringLiteral("headline"),
           proxy ? text(proxy->host) + u':' + QString::number(proxy->port) : QString()},
          {QStringLiteral("description"), proxy ? text(proxy->redactedDescription()) : QString()}};
}

void ModelObject::checkProxy(const QString& profileID, QObject* receiver) {
  const auto id = values::Uuid::parse(profileID.toStdString());
  // A malformed identifier ends the call here, and the receiver gets no reply.
  if (!id) return;
  runtime::spawn(main_, replyWhenChecked(model_->checkProxy(*id), QPointer<QObject>(receiver)));
}

void ModelObject::memberChanged(Member member) {
  switch (member) {
    case Member::library:
      // The plain signal goes out before the derived values are renewed, so a handler of it still
      // reads the old rows and selection.
      emit libraryChanged();
      deriveLibrary();
      break;
    case Member::deviceState:
      emit deviceStateChanged();
      deriveLibrary();
      break;
    case Member::state:
      emit stateChanged();
      deriveFailure();
      break;
    case Member::clockTick:
      emit clockTickChanged();
      break;
    case Member::errorMessage:
      emit errorMessageChanged();
      // Returning skips the button, which does not depend on the error message or the conflict.
      return;
    case Member::conflict:
      emit conflictChanged();
      return;
    case Member::activeProfileID:
      emit activeProfileIDChanged();
      break;
  }
  // Every other member is an input of the button.
  if (deriveButton()) emit tunnelButtonChanged();
}

bool ModelObject::deriveButton() {
  TunnelButton button(model_->state(), model_->tunnelButtonSelection());
  QString title = translatedTitle(button.title, model_->clockTick());
  // The title is compared apart from the button because the clock can move the title while the
  // button stays equal.
  if (button == button_ && title == title_) return false;
  button_ = std::move(button);
  title_ = std::move(title);
  return true;
}

void ModelObject::deriveLibrary() {
  std::vector<QVariantMap> rows;
  for (const profiles::Profile& profile : model_->library().profiles) rows.push_back(row(profile));
  const auto& selectedID = model_->deviceState().selectedProfileID;
  // Stays an empty map when the library has no profile with the stored identifier; the identifier
  // itself is still published below.
  QVariantMap selected;
  if (const profiles::Profile* profile = model_->library().profile(selectedID)) {
    selected = row(*profile);
    if (profile->lastCheck) selected.insert(QStringLiteral("lastCheck"), checkMap(*profile->lastCheck));
  }
  // Rows come first, so handlers of the two selection signals find the list already current.
  profiles_.update(rows);
  if (replace(selectedProfileID_, selectedID ? text(selectedID->string()) : QString())) {
    emit selectedProfileIDChanged();
  }
  if (replace(selectedProfile_, std::move(selected))) emit selectedProfileChanged();
}

void ModelObject::deriveFailure() {
  const auto& failure = model_->state().failure();
  QString detail;
  // A detail equal to the short text would show the same words twice. Without a failure the detail
  // is empty, so leaving the failed state also clears it.
  if (failure && failure->detail != failure->shortText) detail = text(failure->detail);
  if (replace(failureDetail_, std::move(detail))) emit failureDetailChanged();
}

}  // namespace trelk::ui
