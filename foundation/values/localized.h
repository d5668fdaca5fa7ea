// Texts for the user made below the user interface, which knows nothing of the toolkit. The English
// text is the key of its translation: `localized` marks it for the build's translation source under
// its context and looks it up in the translation that the app installed at start; without one the
// English text stands.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace trelk::values {

// Returns the translation of `english` under `context`, or `english` itself where there is none.
using Translator = std::string (*)(const char* context, const char* english);

// The app's translator, or none (nullptr); safe to change while other threads make texts.
void setTranslator(Translator translator);

// `english` translated; both arguments are literals, so that the build finds them.
std::string localized(const char* context, const char* english);

// `format` with "%1" to "%9" replaced by the values in order, in one pass: a value that holds "%2"
// stays as it is. One text with its arguments lets a translation move them.
std::string arguments(std::string_view format, std::initializer_list<std::string_view> values);

}  // namespace trelk::values
