#include "ui/check_caption.h"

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
  if (!complete_) return;
  schedule();
  draw();
}

void CheckCaption::componentComplete() {
  complete_ = true;
  schedule();
  draw();
}

void CheckCaption::draw() {
  UiTime* time = UiTime::of(this);
  const values::Date now = time ? values::Date::fromSystemClock(time->clock.now()) : values::Date::now();
  fresh_ = isFresh(checkedAt_, now);
  ++drawings_;
  emit drawn();
}

// One timer at the moment the check goes stale, replacing any earlier one; none when that moment has
// passed already.
void CheckCaption::schedule() {
  staleTimer_.cancel();
  staleTimer_ = {};
  UiTime* time = UiTime::of(this);
  if (!time) return;
  const values::Date now = values::Date::fromSystemClock(time->clock.now());
  const double remaining =
      checkedAt_.advanced(freshnessWindow).secondsSinceReference() - now.secondsSinceReference();
  if (remaining <= 0) return;
  const auto delay = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(remaining));
  staleTimer_ = time->executor.postAfter(delay, [this] { draw(); });
}

QColor CheckCaption::addressColor() const {
  const auto name = fresh_ ? design::RoleName::success : design::RoleName::textSecondary;
  return design::Appearance::instance().resolve(design::role(name));
}

QString CheckCaption::styledText() const {
  const CaptionText parts = captionText(info_, fresh_);
  QString text = QString::fromStdString(parts.prefix).toHtmlEscaped();
  if (!parts.address.empty()) {
    text += QStringLiteral("<font color=\"%1\">%2</font>")
                .arg(addressColor().name(), QString::fromStdString(parts.address).toHtmlEscaped());
  }
  return text;
}

}  // namespace trelk::ui
