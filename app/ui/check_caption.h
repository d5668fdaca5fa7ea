// The caption of a profile's last proxy check: flag and country, a middle dot, and the exit address in
// the success colour while the check is fresh. It redraws when the check stops being fresh, through a
// timer on the main executor and no periodic one.
#pragma once

#include <optional>
#include <string>

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QQmlParserStatus>

#include "profiles/check_result.h"
#include "runtime/executor.h"
#include "values/date.h"

namespace trelk::ui {

// Seconds after the check finished during which its address counts as fresh.
inline constexpr double freshnessWindow = 300.0;

// Fresh strictly before checkedAt plus the window.
bool isFresh(values::Date checkedAt, values::Date now);

// The caption's parts; every text is data and shown verbatim.
struct CaptionText {
  std::string prefix;  // flag and country, with " · " before a non-empty address; may be empty
  std::string address;
  bool addressFresh = false;
};
CaptionText captionText(const profiles::IPInfoResult& info, bool fresh);

class CheckCaption : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  // The check: its exit address, country and country code, and when it finished (seconds since the
  // reference date of the profiles' records).
  Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY checkChanged)
  Q_PROPERTY(QString country READ country WRITE setCountry NOTIFY checkChanged)
  Q_PROPERTY(QString countryCode READ countryCode WRITE setCountryCode NOTIFY checkChanged)
  Q_PROPERTY(double checkedAt READ checkedAt WRITE setCheckedAt NOTIFY checkChanged)
  Q_PROPERTY(bool fresh READ fresh NOTIFY drawn)
  Q_PROPERTY(QColor addressColor READ addressColor NOTIFY drawn)
  // What stands before the address: flag and country with the middle dot, or either alone; may be empty.
  Q_PROPERTY(QString prefix READ prefix NOTIFY checkChanged)

 public:
  explicit CheckCaption(QObject* parent = nullptr);
  ~CheckCaption() override;

  QString address() const { return QString::fromStdString(info_.address); }
  void setAddress(const QString& address);
  QString country() const { return QString::fromStdString(info_.country.value_or("")); }
  void setCountry(const QString& country);
  QString countryCode() const { return QString::fromStdString(info_.countryCode.value_or("")); }
  void setCountryCode(const QString& code);
  double checkedAt() const { return checkedAt_.secondsSinceReference(); }
  void setCheckedAt(double seconds);

  bool fresh() const { return fresh_; }
  QColor addressColor() const;
  QString prefix() const;

  // How often the caption has been drawn; each drawing reads the clock anew.
  int drawings() const { return drawings_; }

  void classBegin() override {}
  void componentComplete() override;

 signals:
  void checkChanged();
  void drawn();

 private:
  void checkUpdated();
  void draw();
  void schedule(values::Date now);

  profiles::IPInfoResult info_;
  values::Date checkedAt_;
  bool complete_ = false;
  bool fresh_ = false;
  int drawings_ = 0;
  runtime::Timer staleTimer_;
};

}  // namespace trelk::ui
