/*
 * Starts four proxy processes for a test and describes them to the engine. The constructor writes
 * the configurations into a temporary directory, launches the processes and waits for their ports;
 * Logs then reads their output from the same directory. Ports and processes share Kind as their
 * index.
 */
#include "ipcheck/testing/proxies.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace trelk::ipcheck::testing {

TestProxies::TestProxies(StandIns& standIns) {
  const tlsstream::testing::KeyPair certificate = standIns.Certificate("proxy", "DNS:localhost");
  const std::string dir = dir_.path();
  // Every port is picked before the first configuration is written, since one proxy may need
  // another's: stunnel's BACKEND is tinyproxy's port.
  for (std::uint16_t& port : ports_) port = testpeers::FreePort();

  // Only a run as root fills in USERS, so that danted can drop to nobody; another user has no such
  // right to give up.
  testpeers::WriteConfig(
      "danted.conf", dir + "/danted.conf",
      {{"PORT", std::to_string(ports_[kDanted])},
       {"METHOD", "none"},
       {"USERS", geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody" : ""}});
  // The processes must be added in the order of Kind, because peers_[kind] is looked up below
  // beside ports_[kind].
  peers_.push_back(std::make_unique<testpeers::Process>(
      std::vector<std::string>{"/usr/sbin/danted", "-f", dir + "/danted.conf", "-p", dir + "/danted.pid"},
      dir + "/danted.log"));
  peers_.push_back(std::make_unique<testpeers::Process>(
      std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                               std::to_string(ports_[kMicrosocks])},
      dir + "/microsocks.log"));
  testpeers::WriteConfig(
      "tinyproxy.conf", dir + "/tinyproxy.conf",
      {{"PORT", std::to_string(ports_[kTinyproxy])}, {"USER", kUser}, {"PASSWORD", kPassword}, {"DIR", dir}});
  peers_.push_back(std::make_unique<testpeers::Process>(
      std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"},
      dir + "/tinyproxy.out"));
  testpeers::WriteConfig("stunnel.conf", dir + "/stunnel.conf",
                         {{"PORT", std::to_string(ports_[kStunnel])},
                          {"BACKEND", std::to_string(ports_[kTinyproxy])},
                          {"CERT", certificate.cert},
                          {"KEY", certificate.key}});
  peers_.push_back(std::make_unique<testpeers::Process>(
      std::vector<std::string>{"/usr/bin/stunnel4", dir + "/stunnel.conf"}, dir + "/stunnel.log"));

  ready_ = true;
  // The && stops the waiting at the first proxy that does not come up.
  for (const Kind kind : kAll) ready_ = ready_ && testpeers::WaitForTCP(*peers_[kind], ports_[kind]);
}

// A file that cannot be opened adds just its heading.
std::string TestProxies::Logs() const {
  std::string out;
  for (const char* name : {"danted.log", "microsocks.log", "tinyproxy.out", "stunnel.log"}) {
    std::ifstream in(dir_.path() + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    out += std::string("== ") + name + "\n" + s.str();
  }
  return out;
}

const char* TestProxies::Name(Kind kind) {
  switch (kind) {
    case kDanted:
      return "danted";
    case kMicrosocks:
      return "microsocks";
    case kTinyproxy:
      return "tinyproxy";
    case kStunnel:
      return "stunnel";
  }
  return "";
}

// The password is pasted in without escaping, so it must not hold quotes, backslashes or control
// characters. Port 1080 on danted gives {"kind":"socks5","port":1080}; stunnel also names
// localhost, the name its certificate is for.
std::string TestProxies::ProxyJSON(Kind kind, const char* password) const {
  const std::string port = std::to_string(ports_[kind]);
  const std::string login = std::string(R"(,"username":")") + kUser + R"(","password":")" + password + R"(")";
  switch (kind) {
    case kDanted:
    case kMicrosocks:
      return R"({"kind":"socks5","port":)" + port + "}";
    case kTinyproxy:
      return R"({"kind":"http","port":)" + port + login + "}";
    case kStunnel:
      return R"({"kind":"https","host":"localhost","port":)" + port + login + "}";
  }
  return "";
}

// The members are built before this body runs, so the authority's file is already known.
CheckPeers::CheckPeers() { setenv("SSL_CERT_FILE", standIns.authority().c_str(), 1); }

}  // namespace trelk::ipcheck::testing
