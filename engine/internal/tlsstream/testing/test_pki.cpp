/*
 * Makes test certificates by running a shell script that is given the directory, and returns the
 * paths where it expects the files. A server certificate names its authority, so that authority
 * has to be made first.
 */
#include "tlsstream/testing/test_pki.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace trelk::tlsstream::testing {

namespace {

void MakePki(std::vector<std::string> args) {
  args.insert(args.begin(), {"sh", TRELK_MAKE_PKI});
  // After the insertion args[2] is the directory and args[3] the kind, "ca" or "server", which the
  // message names.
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

// Changes the environment of the whole process, so call it before a TLS context loads its default
// trust paths.
void TestPki::TrustOnly(const KeyPair& authority) const {
  setenv("SSL_CERT_FILE", authority.cert.c_str(), 1);
  setenv("SSL_CERT_DIR", dir().c_str(), 1);
}

asio::ssl::context ServerContext(const KeyPair& pair) {
  asio::ssl::context c(asio::ssl::context::tls_server);
  c.use_certificate_chain_file(pair.cert);
  c.use_private_key_file(pair.key, asio::ssl::context::pem);
  return c;
}

}  // namespace trelk::tlsstream::testing
