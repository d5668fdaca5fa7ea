#include "tlsstream/testing/test_pki.h"

#include <stdexcept>
#include <vector>

namespace trelk::tlsstream::testing {

namespace {

void MakePki(std::vector<std::string> args) {
  args.insert(args.begin(), {"sh", TRELK_MAKE_PKI});
  if (testpeers::RunProgram(args) != 0)
    throw std::runtime_error("making test certificates failed: " + args[3]);
}

}  // namespace

KeyPair TestPki::Authority(const std::string& name) {
  MakePki({dir(), "ca", name});
  return {dir() + "/" + name + ".pem", dir() + "/" + name + ".key"};
}

KeyPair TestPki::Server(const std::string& authority, const std::string& name, const std::string& altNames) {
  MakePki({dir(), "server", authority, name, altNames});
  return {dir() + "/" + name + ".pem", dir() + "/" + name + ".key"};
}

}  // namespace trelk::tlsstream::testing
