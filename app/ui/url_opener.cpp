/*
 * Keeps a bare pointer to the opener in a dynamic property of the QML engine, and falls back to
 * the desktop's opener when none is set.
 */
#include "ui/url_opener.h"

#include <QDesktopServices>
#include <QQmlEngine>

namespace trelk::ui {

namespace {
constexpr const char* property = "trelkUrlOpener";
}

void UrlOpener::attach(QQmlEngine& engine, UrlOpener& opener) {
  // Stored from a UrlOpener pointer, the very type of() casts back to.
  engine.setProperty(property, QVariant::fromValue(static_cast<void*>(&opener)));
}

UrlOpener& UrlOpener::of(const QQmlEngine* engine) {
  void* attached = engine ? engine->property(property).value<void*>() : nullptr;
  if (!attached) return DesktopUrlOpener::instance();
  return *static_cast<UrlOpener*>(attached);
}

void DesktopUrlOpener::open(const QUrl& url) { QDesktopServices::openUrl(url); }

DesktopUrlOpener& DesktopUrlOpener::instance() {
  static DesktopUrlOpener opener;
  return opener;
}

}  // namespace trelk::ui
