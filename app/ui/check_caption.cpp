#include "ui/check_caption.h"

#include <algorithm>
#include <chrono>

#include "DesignSystem/appearance.h"
#include "DesignSystem/role_color.h"
#include "ui/ui_time.h"

namespace trelk::ui {

bool isFresh(values::Date checkedAt, values::Date now) { return now < checkedAt.advanced(freshnessWindow); }

CaptionText captionText(const profiles::IPInfoResult& info, bool fresh) {
  std::string prefix = info.flagAndCountry().value_or("");
  if (!prefix.empty() && !info.address.empty()) prefix += " \u00B7 ";
  return {prefix, info.address, fresh};
}

CheckCaption::CheckCaption(QObject* parent) : QObject(parent) {
  // The address colour is a role: a switch of appearance draws the caption again.
  connect(&design::Appearance::instance(), &design::Appearance::changed, this, &CheckCaption::drawn);
}

CheckCaption::~CheckCaption() { staleTimer_.cancel(); }

void CheckCaption::setAddress(const QString& address) {
  if (address.toStdString() == info_.address) return;
  info_.address = address.toStdString();
  checkUpdated();
}

void CheckCaption::setCountry(const QString& country) {
  if (country == this->country()) return;
  info_.country = country.isEmpty() ? std::nullopt : std::optional(country.toStdString());
  checkUpdated();
}

void CheckCaption::setCountryCode(const QString& code) {
  if (code == countryCode()) return;
  info_.countryCode = code.isEmpty() ? std::nullopt : std::optional(code.toStdString());
  checkUpdated();
}

void CheckCaption::setCheckedAt(double seconds) {
  if (seconds == checkedAt_.secondsSinceReference()) return;
  checkedAt_ = values::Date(seconds);
  checkUpdated();
}

void CheckCaption::checkUpdated() {
  emit checkChanged();
  if (complete_) draw();
}

void CheckCaption::componentComplete() {
  complete_ = true;
  draw();
}

void CheckCaption::draw() {
  UiTime* time = UiTime::of(this);
  const values::Date now = time ? values::Date::fromSystemClock(time->clock.now()) : values::Date::now();
  fresh_ = isFresh(checkedAt_, now);
  ++drawings_;
  schedule(now);
  emit drawn();
}

// While the check is fresh, one timer at the moment it goes stale, replacing any earlier one. The
// moment is a wall-clock date and the timer runs on the continuous clock: when the wall clock is set
// back or runs slow, the timer fires before the moment, and that drawing, still fresh, schedules again.
void CheckCaption::schedule(values::Date now) {
  staleTimer_.cancel();
  staleTimer_ = {};
  UiTime* time = UiTime::of(this);
  if (!time || !fresh_) return;
  const double remaining =
      checkedAt_.advanced(freshnessWindow).secondsSinceReference() - now.secondsSinceReference();
  const auto delay =
      std::max(std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(remaining)),
               runtime::Duration(1));
  staleTimer_ = time->executor.postAfter(delay, [this] { draw(); });
}

QColor CheckCaption::addressColor() const {
  const auto name = fresh_ ? design::RoleName::success : design::RoleName::textSecondary;
  return design::Appearance::instance().resolve(design::role(name));
}

QString CheckCaption::prefix() const { return QString::fromStdString(captionText(info_, fresh_).prefix); }

}  // namespace trelk::ui
