/*
 * Puts the updater's state in Qt's terms: an observer relays each member change as a signal and
 * decides when to ask for the window, while the getters read the updater's current status at each
 * call. The app's factory builds the updater from the bundle's release, its settings and an HTTPS
 * fetcher. The fetcher is handed to the object along with the updater, which only gets a reference
 * to it.
 */
#include "ui/updates_object.h"

#include "bundle/info_plist.h"
#include "defaults/defaults.h"
#include "ui/https_feed_fetcher.h"
#include "ui/links.h"

namespace trelk::ui {

namespace {

// Points into `status`, so the result is good only while that status stands. It is null in each
// state but UpdateAvailable, and the getters turn that into an empty value.
const updates::Feed* newest(const updates::CheckStatus& status) {
  const auto* available = std::get_if<updates::UpdateAvailable>(&status.state);
  return available ? &available->feed : nullptr;
}

}  // namespace

UpdatesObject::UpdatesObject(std::unique_ptr<updates::Updater> updater, std::shared_ptr<void> owned,
                             QObject* parent)
    : QObject(parent), owned_(std::move(owned)), updater_(std::move(updater)) {
  observer_ = updater_->addObserver([this](updates::Updater::Member member) {
    switch (member) {
      case updates::Updater::Member::canCheck:
        emit canCheckChanged();
        break;
      case updates::Updater::Member::consent:
        emit consentChanged();
        break;
      case updates::Updater::Member::status: {
        emit statusChanged();
        const updates::CheckStatus& status = updater_->status();
        // A user's check asks for the window as it begins and not again with its outcome. A check
        // of the schedule asks only with its outcome, so its Checking state passes unnoticed.
        const bool userStarted = !status.automatic && std::holds_alternative<updates::Checking>(status.state);
        if (userStarted || (status.automatic && newest(status))) emit windowRequested();
        break;
      }
    }
  });
}

UpdatesObject::~UpdatesObject() {
  // The callback reads updater_ and emits on this object, so it has to be gone before either is
  // torn down.
  updater_->removeObserver(observer_);
  // The updater goes before what it uses.
  updater_.reset();
}

std::unique_ptr<UpdatesObject> UpdatesObject::forApp(runtime::Executor& executor,
                                                     const runtime::Clock& clock) {
  const bundle::InfoPlist& bundle = bundle::mainBundle();
  const updates::Release current{bundle.appVersion(), bundle.appBuildNumber()};
  // A bundle without a usable identifier names no settings domain; the updater then keeps its
  // answers for the run. (An unreadable property list stops the app at the application group.)
  auto settings = defaults::UserDefaults::standard(bundle.bundleIdentifier());
  auto fetcher = std::make_shared<HttpsFeedFetcher>(userAgent(current));
  auto updater = std::make_unique<updates::Updater>(
      executor, clock, *fetcher, settings ? std::optional(std::move(*settings)) : std::nullopt, current,
      Links::updateFeed().toString().toStdString());
  // A shared_ptr<void> still destroys the fetcher as its own type, so the object can own it
  // without knowing it.
  return std::make_unique<UpdatesObject>(std::move(updater), std::move(fetcher));
}

QByteArray UpdatesObject::userAgent(const updates::Release& current) {
  return "TrelkProxy/" + QByteArray::fromStdString(current.version);
}

UpdatesObject::Face UpdatesObject::face() const {
  return std::visit(
      [](const auto& state) {
        using State = std::decay_t<decltype(state)>;
        // The unqualified names are this class's Face values, the others the state types. A state
        // added without a branch here would make the lambda return void for it, which std::visit
        // rejects at compile time.
        if constexpr (std::is_same_v<State, updates::NotChecked>) return NotChecked;
        if constexpr (std::is_same_v<State, updates::Checking>) return Checking;
        if constexpr (std::is_same_v<State, updates::UpToDate>) return UpToDate;
        if constexpr (std::is_same_v<State, updates::UpdateAvailable>) return UpdateAvailable;
        if constexpr (std::is_same_v<State, updates::CheckFailed>) return CheckFailed;
      },
      updater_->status().state);
}

QString UpdatesObject::newestVersion() const {
  const updates::Feed* feed = newest(updater_->status());
  return feed ? QString::fromStdString(feed->newest.version) : QString();
}
QString UpdatesObject::newestBuild() const {
  const updates::Feed* feed = newest(updater_->status());
  return feed ? QString::fromStdString(feed->newest.build) : QString();
}
QString UpdatesObject::notes() const {
  const updates::Feed* feed = newest(updater_->status());
  return feed ? QString::fromStdString(feed->notes) : QString();
}
QUrl UpdatesObject::downloadPage() const {
  const updates::Feed* feed = newest(updater_->status());
  return feed ? QUrl(QString::fromStdString(feed->downloadPage)) : QUrl();
}
QString UpdatesObject::errorText() const {
  const auto* failed = std::get_if<updates::CheckFailed>(&updater_->status().state);
  return failed ? QString::fromStdString(failed->message) : QString();
}

}  // namespace trelk::ui
