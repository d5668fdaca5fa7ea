// The one way the app opens an address: the desktop's default handler for it. Attached to a QML
// engine so that the screens' links find it; tests attach one that records what was asked for.
#pragma once

#include <QUrl>

class QQmlEngine;

namespace trelk::ui {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the address on and returns at once; whether it opened is not looked at.
  virtual void open(const QUrl& url) = 0;

  // `opener` must outlive every component the engine makes.
  static void attach(QQmlEngine& engine, UrlOpener& opener);
  // The opener attached to `engine`, else the desktop's.
  static UrlOpener& of(const QQmlEngine* engine);
};

// Opens through QDesktopServices.
class DesktopUrlOpener final : public UrlOpener {
 public:
  void open(const QUrl& url) override;
  static DesktopUrlOpener& instance();
};

}  // namespace trelk::ui
