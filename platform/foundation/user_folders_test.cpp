/*
 * Checks how the base folders follow the environment, replacing HOME and the XDG variables for the
 * length of each test.
 */
#include "foundation/user_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace trelk::foundation {
namespace {

// Sets a variable for the life of the object, or unsets it, and puts the old value back.
class ScopedVariable {
 public:
  // The old value is copied before the change, because setenv or unsetenv may invalidate the
  // pointer getenv returned.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer and used again in the destructor, so the name must outlive the object, as a
  // literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserFoldersTest, BaseFoldersFollowTheirVariablesWhenAbsolute) {
  ScopedVariable home("HOME", "/home/tester");
  ScopedVariable config("XDG_CONFIG_HOME", "/x/config");
  ScopedVariable cache("XDG_CACHE_HOME", "/x/cache");
  ScopedVariable data("XDG_DATA_HOME", "/x/data");
  EXPECT_EQ(homeFolder(), "/home/tester");
  EXPECT_EQ(configHome(), "/x/config");
  EXPECT_EQ(cacheHome(), "/x/cache");
  EXPECT_EQ(dataHome(), "/x/data");
}

// One variable for each way of having no usable value: unset, empty and relative. All three must
// end in the default folder.
TEST(UserFoldersTest, UnsetEmptyOrRelativeVariablesGiveTheDefaultsInTheHome) {
  ScopedVariable home("HOME", "/home/tester");
  ScopedVariable config("XDG_CONFIG_HOME", nullptr);
  ScopedVariable cache("XDG_CACHE_HOME", "");
  ScopedVariable data("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(configHome(), "/home/tester/.config");
  EXPECT_EQ(cacheHome(), "/home/tester/.cache");
  EXPECT_EQ(dataHome(), "/home/tester/.local/share");
}

}  // namespace
}  // namespace trelk::foundation
