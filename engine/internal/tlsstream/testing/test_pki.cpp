#include "tlsstream/testing/test_pki.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace trelk::tlsstream::testing {

namespace {

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

TestPki::TestPki() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trelk-pki-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a directory for test certificates");
  dir_ = pattern;
}

TestPki::~TestPki() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

namespace {

void Run(const std::string& command) {
  const std::string line = std::string("sh ") + Quote(TRELK_MAKE_PKI) + " " + command + " >/dev/null";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("making test certificates failed: " + line);
}

}  // namespace

KeyPair TestPki::Authority(const std::string& name) {
  Run(Quote(dir_) + " ca " + Quote(name));
  return {dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
}

KeyPair TestPki::Server(const std::string& authority, const std::string& name, const std::string& altNames) {
  Run(Quote(dir_) + " server " + Quote(authority) + " " + Quote(name) + " " + Quote(altNames));
  return {dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
}

}  // namespace trelk::tlsstream::testing
