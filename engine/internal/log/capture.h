// For tests: keeps every line the engine logs while it lives, with its sink level, and restores
// the default logger when it goes.
#ifndef TRELK_LOG_CAPTURE_H
#define TRELK_LOG_CAPTURE_H

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace trelk::log {

class Capture {
 public:
  Capture() {
    SetSink(kDebug, [this](int level, std::string_view text) {
      lines_.push_back({level, std::string(text)});
    });
  }
  ~Capture() { Reset(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Lines at the sink level that contain the text.
  int Count(int level, std::string_view text) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& line) {
      return line.level == level && line.text.find(text) != std::string::npos;
    }));
  }
  std::vector<std::string> At(int level) const {
    std::vector<std::string> texts;
    for (const Line& line : lines_) {
      if (line.level == level) texts.push_back(line.text);
    }
    return texts;
  }
  std::string All() const {
    std::string all;
    for (const Line& line : lines_) all += std::to_string(line.level) + " " + line.text + "\n";
    return all;
  }

 private:
  struct Line {
    int level;
    std::string text;
  };
  std::vector<Line> lines_;
};

}  // namespace trelk::log

#endif
