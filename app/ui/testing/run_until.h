// Runs the toolkit's loop in a test until a condition holds.
#pragma once

#include <chrono>
#include <functional>

#include <QEventLoop>
#include <QTimer>

namespace trelk::ui::testing {

// Looks every few milliseconds; a minute at most, as a safety net. Whether it held.
inline bool RunUntil(const std::function<bool()>& done) {
  QEventLoop loop;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (done()) loop.quit();
  });
  look.start(5);
  QTimer::singleShot(std::chrono::minutes(1), &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

}  // namespace trelk::ui::testing
