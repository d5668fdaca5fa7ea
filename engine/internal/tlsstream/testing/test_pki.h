// Certificates for tests that talk TLS on loopback: authorities and server certificates made
// with the openssl tool in a directory of their own, removed again at the end.
#ifndef TRELK_TLSSTREAM_TESTING_TEST_PKI_H
#define TRELK_TLSSTREAM_TESTING_TEST_PKI_H

#include <asio/ssl/context.hpp>
#include <string>

#include "peers.h"

namespace trelk::tlsstream::testing {

struct KeyPair {
  std::string cert;  // PEM file
  std::string key;   // PEM file
};

class TestPki {
 public:
  // A self-signed authority; cert is the file to trust.
  KeyPair Authority(const std::string& name);
  // A server certificate by the authority for altNames ("DNS:localhost,IP:127.0.0.1").
  KeyPair Server(const std::string& authority, const std::string& name, const std::string& altNames);

  // Makes the authority the only one this process trusts, so the system's store stays out of reach.
  void TrustOnly(const KeyPair& authority) const;

  const std::string& dir() const { return dir_.path(); }

 private:
  testpeers::TempDir dir_;
};

// A server side TLS context that presents the key pair.
asio::ssl::context ServerContext(const KeyPair& pair);

}  // namespace trelk::tlsstream::testing

#endif
