/*
 * Runs update checks one at a time and keeps the next automatic one on a timer. check() takes
 * canCheck_ away and starts the fetch; finish() turns the reply into a status, records the time,
 * gives canCheck_ back and calls schedule(), which arms the timer again if consent allows. The
 * settings, when present, carry the consent and the last check's time from one run to the next.
 */
#include "updates/updater.h"

#include <algorithm>
#include <charconv>

#include "values/localized.h"

namespace trelk::updates {

namespace {

Consent readConsent(const std::optional<defaults::UserDefaults>& settings) {
  if (!settings) return Consent::notAsked;
  const std::optional<bool> allowed = settings->boolean(kAutomaticChecksKey);
  if (!allowed) return Consent::notAsked;
  return *allowed ? Consent::allowed : Consent::declined;
}

}  // namespace

// consent_ is read from the member settings_, as the parameter has been moved from by then; this
// needs settings_ declared before consent_.
Updater::Updater(runtime::Executor& executor, const runtime::Clock& clock, FeedFetcher& fetcher,
                 std::optional<defaults::UserDefaults> settings, Release current, std::string feedUrl)
    : executor_(executor),
      clock_(clock),
      fetcher_(fetcher),
      settings_(std::move(settings)),
      current_(std::move(current)),
      feedUrl_(std::move(feedUrl)),
      consent_(readConsent(settings_)),
      self_(std::make_shared<Updater*>(this)) {}

Updater::~Updater() { next_.cancel(); }

void Updater::start() {
  if (started_) return;
  started_ = true;
  // Has to precede schedule(), which arms nothing while canCheck_ is false.
  setCanCheck(true);
  schedule();
}

void Updater::checkForUpdates() { check(false); }

void Updater::setAutomaticChecks(bool allowed) {
  const Consent consent = allowed ? Consent::allowed : Consent::declined;
  // Kept for this run even when the settings file cannot be written.
  if (settings_) (void)settings_->setBoolean(kAutomaticChecksKey, allowed);
  // The same answer again leaves a running timer alone.
  if (consent == consent_) return;
  consent_ = consent;
  notify(Member::consent);
  schedule();
}

void Updater::check(bool automatic) {
  if (!canCheck_) return;
  // A user's check replaces the one on the timer; finish() arms a new one.
  next_.cancel();
  setCanCheck(false);
  setStatus({Checking{}, automatic});
  fetcher_.fetch(feedUrl_, [self = std::weak_ptr<Updater*>(self_)](FeedFetcher::Result result) {
    if (auto updater = self.lock()) (*updater)->finish(std::move(result));
  });
}

void Updater::finish(FeedFetcher::Result result) {
  // Read before setStatus() below replaces the Checking status that holds it.
  const bool automatic = status_.automatic;
  CheckState state = [&]() -> CheckState {
    if (!result) return CheckFailed{result.error()};
    auto feed = parseFeed(*result);
    if (!feed) return CheckFailed{feed.error()};
    auto order = compareReleases(feed->newest, current_);
    if (!order) {
      return CheckFailed{values::arguments(
          values::localized("Updater", "This app's own version can't be compared: %1."), {order.error()})};
    }
    if (*order == std::strong_ordering::greater) return UpdateAvailable{std::move(*feed)};
    return UpToDate{};
  }();
  // Failed checks are dated as well, so an unreachable server is not asked again at once.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch());
  lastCheckThisRun_ = runtime::WallTime(seconds);
  if (settings_) (void)settings_->setText(kLastCheckKey, std::to_string(seconds.count()));
  // The status goes first: an observer that starts a new check when told of canCheck would
  // otherwise have its Checking status overwritten by this result.
  setStatus({std::move(state), automatic});
  setCanCheck(true);
  schedule();
}

std::optional<runtime::WallTime> Updater::lastCheck() const {
  const std::optional<std::string> text = settings_ ? settings_->text(kLastCheckKey) : std::nullopt;
  if (!text) return lastCheckThisRun_;
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  // A text with anything after the number, such as "12x", is refused as a whole.
  if (error != std::errc() || end != text->data() + text->size()) return lastCheckThisRun_;
  return runtime::WallTime(std::chrono::seconds(seconds));
}

void Updater::schedule() {
  next_.cancel();
  if (!started_ || consent_ != Consent::allowed || !canCheck_) return;
  runtime::Duration delay{0};
  if (const std::optional<runtime::WallTime> last = lastCheck()) {
    // A last check dated in the future (the clock was set back) counts as just made.
    const auto left = *last + kCheckInterval - clock_.now();
    // A check 10 hours ago leaves 14 to wait; one 30 hours ago gives minus 6, raised to 0, so the
    // next is due at once.
    delay =
        std::clamp(std::chrono::duration_cast<runtime::Duration>(left), runtime::Duration{0}, kCheckInterval);
  }
  next_ = executor_.postAfter(delay, [self = std::weak_ptr<Updater*>(self_)] {
    if (auto updater = self.lock()) (*updater)->check(true);
  });
}

void Updater::setCanCheck(bool value) {
  if (canCheck_ == value) return;
  canCheck_ = value;
  notify(Member::canCheck);
}

void Updater::setStatus(CheckStatus status) {
  if (status_ == status) return;
  status_ = std::move(status);
  notify(Member::status);
}

std::uint64_t Updater::addObserver(Observer observer) {
  const std::uint64_t id = nextObserver_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void Updater::removeObserver(std::uint64_t id) { observers_.erase(id); }

void Updater::notify(Member member) {
  // An observer may remove itself or others while being told.
  const auto observers = observers_;
  for (const auto& [id, observer] : observers) {
    // Skips observers that an earlier one removed in this round; those added meanwhile are first
    // told of the next change.
    if (observers_.contains(id)) observer(member);
  }
}

}  // namespace trelk::updates
