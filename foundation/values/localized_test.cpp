/*
 * Checks how placeholders are filled, and that the installed translator gets both context and
 * text. The second test changes the process-wide translator, so its steps depend on their order.
 */
#include "values/localized.h"

#include <gtest/gtest.h>

namespace trelk::values {
namespace {

TEST(Localized, ArgumentsTakeTheirPlacesInOnePass) {
  const struct {
    const char* format;
    std::initializer_list<std::string_view> values;
    const char* expected;
  } cases[] = {
      {"Port %1 is outside the range", {"70000"}, "Port 70000 is outside the range"},
      {"%2 before %1", {"a", "b"}, "b before a"},
      // A value is never read as a format.
      {"%1 and %2", {"%2", "x"}, "%2 and x"},
      // A placeholder without a value, a lone percent sign and "%0" stay.
      {"%1 %3 100% %0", {"a"}, "a %3 100% %0"},
      {"ends with %", {}, "ends with %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(arguments(c.format, c.values), c.expected);
  }
}

TEST(Localized, TheInstalledTranslatorLooksTextsUpUnderTheirContext) {
  // Expects that no translator is installed yet, so the English text comes back.
  EXPECT_EQ(localized("Context", "Cancelled"), "Cancelled");
  // A lambda without captures converts to the plain function pointer that Translator is; one with
  // captures would not compile here.
  setTranslator([](const char* context, const char* english) {
    return std::string(context) == "Context" && std::string(english) == "Cancelled"
               ? std::string("Abgebrochen")
               : std::string(english);
  });
  EXPECT_EQ(localized("Context", "Cancelled"), "Abgebrochen");
  EXPECT_EQ(localized("Other", "Cancelled"), "Cancelled");
  // Removes the translator again, as it would otherwise stay in place for later tests in the same
  // process.
  setTranslator(nullptr);
  EXPECT_EQ(localized("Context", "Cancelled"), "Cancelled");
}

}  // namespace
}  // namespace trelk::values
