// The four kinds of proxy a check runs through, started on loopback for a test: danted (SOCKS5
// that carries UDP), microsocks (SOCKS5 that refuses it), tinyproxy with a login, and stunnel in
// front of tinyproxy (an HTTPS proxy for "localhost" with a certificate from the stand-ins'
// authority). Stopped again when destroyed.
#ifndef TRELK_IPCHECK_TESTING_PROXIES_H
#define TRELK_IPCHECK_TESTING_PROXIES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipcheck/testing/stand_ins.h"
#include "peers.h"

namespace trelk::ipcheck::testing {

class TestProxies {
 public:
  enum Kind { kDanted, kMicrosocks, kTinyproxy, kStunnel };
  static constexpr Kind kAll[] = {kDanted, kMicrosocks, kTinyproxy, kStunnel};
  // The login of tinyproxy (and so of stunnel in front of it).
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "Pa55-w0rd-of-the-check";

  explicit TestProxies(StandIns& standIns);

  // Whether every proxy accepts connections; otherwise Logs() tells why.
  bool ready() const { return ready_; }
  std::string Logs() const;

  std::uint16_t port(Kind kind) const { return ports_[kind]; }
  static bool CarriesUDP(Kind kind) { return kind == kDanted; }
  static const char* Name(Kind kind);
  // The engine's "proxy" object for the kind, with the given password where there is a login.
  std::string ProxyJSON(Kind kind, const char* password = kPassword) const;

 private:
  testpeers::TempDir dir_;
  std::vector<std::unique_ptr<testpeers::Process>> peers_;
  std::uint16_t ports_[4] = {};
  bool ready_ = false;
};

// The stand-ins with the four proxies in front of them; their authority is trusted through
// SSL_CERT_FILE from here on.
struct CheckPeers {
  CheckPeers();
  StandIns standIns;
  TestProxies proxies{standIns};
};

// A suite of tests that check through the four proxies: the peers start once for the suite, and
// every test begins with each proxy ready and the stand-ins answering `kExit`.
template <const ExitAddress& kExit>
class CheckPeersSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new CheckPeers();
    standIns_ = &peers_->standIns;
    proxies_ = &peers_->proxies;
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(proxies_->ready()) << proxies_->Logs();
    standIns_->Answer(kExit);
  }

  static inline CheckPeers* peers_ = nullptr;
  static inline StandIns* standIns_ = nullptr;
  static inline TestProxies* proxies_ = nullptr;
};

}  // namespace trelk::ipcheck::testing

#endif
