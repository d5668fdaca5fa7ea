/*
 * Turns the group identifier of the property list into an open settings suite, carrying each
 * failure as one line of text. openAppGroupSuite only returns that line, so it can be run on any
 * list, while appGroupDefaults applies it to the main bundle and is the one place that ends the
 * process.
 */
#include "appgroup/app_group.h"

#include <cstdlib>
#include <iostream>

namespace trelk::appgroup {

const std::optional<std::string>& appGroupID() {
  static const std::optional<std::string> id = bundle::mainBundle().appGroupID();
  return id;
}

std::expected<defaults::UserDefaults, std::string> openAppGroupSuite(const bundle::InfoPlist& info,
                                                                     const std::filesystem::path& file) {
  const std::string key(bundle::kAppGroupIDKey);
  const auto id = info.appGroupID();
  if (!id) {
    return std::unexpected("no application group: \"" + key + "\" in " + file.string() +
                           " is missing, empty or not a text");
  }
  auto suite = defaults::UserDefaults::suite(*id);
  if (!suite) {
    return std::unexpected("no application group: \"" + key + "\" in " + file.string() +
                           " names no settings suite: " + suite.error().message);
  }
  return *std::move(suite);
}

defaults::UserDefaults& appGroupDefaults() {
  // A function-local static, so threads racing for the first use wait for one initialisation and
  // then share its suite.
  static defaults::UserDefaults suite = [] {
    auto opened = openAppGroupSuite(bundle::mainBundle(), bundle::infoPlistPath());
    if (!opened) {
      // Logging reads the same list and may not be set up: the reason goes to standard error.
      std::cerr << opened.error() << std::endl;
      std::abort();
    }
    return *std::move(opened);
  }();
  return suite;
}

}  // namespace trelk::appgroup
