/*
 * Looks texts up through one translator shared by the whole process, and fills numbered
 * placeholders in a text.
 */
#include "values/localized.h"

#include <atomic>

namespace trelk::values {
namespace {

std::atomic<Translator> installed{nullptr};

}  // namespace

void setTranslator(Translator translator) { installed.store(translator); }

std::string localized(const char* context, const char* english) {
  // Loaded once, so that the null check and the call use the same pointer even if another thread
  // changes it in between.
  const Translator translate = installed.load();
  return translate != nullptr ? translate(context, english) : std::string(english);
}

std::string arguments(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '9') {
      const auto index = static_cast<std::size_t>(format[i + 1] - '1');
      // Without a value the percent sign is copied below and the digit on the next turn. "%10"
      // reads as "%1" followed by "0".
      if (index < values.size()) {
        out += values.begin()[index];
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

}  // namespace trelk::values
