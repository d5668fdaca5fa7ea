/*
 * Stores the time's address as a dynamic property of the engine, where an object of that engine
 * looks it up again.
 */
#include "ui/ui_time.h"

#include <QQmlEngine>

namespace trelk::ui {

namespace {
constexpr const char* property = "trelkUiTime";
}

void UiTime::attach(QQmlEngine& engine, UiTime& time) {
  engine.setProperty(property, QVariant::fromValue(static_cast<void*>(&time)));
}

UiTime* UiTime::of(const QObject* qmlObject) {
  const QQmlEngine* engine = qmlEngine(qmlObject);
  if (!engine) return nullptr;
  // An engine with nothing attached gives an invalid variant, which reads as null.
  return static_cast<UiTime*>(engine->property(property).value<void*>());
}

}  // namespace trelk::ui
