// The main executor and the wall clock that the screens' own scheduling uses, attached to a QML engine
// so that its components find them (tests attach a manual executor with virtual time).
#pragma once

#include "runtime/clock.h"
#include "runtime/executor.h"

class QObject;
class QQmlEngine;

namespace trelk::ui {

struct UiTime {
  runtime::Executor& executor;
  runtime::Clock& clock;

  // `time` must outlive every component the engine makes.
  static void attach(QQmlEngine& engine, UiTime& time);
  // The time attached to the engine of `qmlObject`, or null.
  static UiTime* of(const QObject* qmlObject);
};

}  // namespace trelk::ui
