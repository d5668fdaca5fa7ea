// Test peers of the exit-address check: scripted HTTP and HTTPS servers on loopback, stand-ins for
// the four address-information services built on them, and an upstream that reaches loopback
// only and fails the test for any other target.
#ifndef TRELK_IPCHECK_TESTING_STAND_INS_H
#define TRELK_IPCHECK_TESTING_STAND_INS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flow/upstream.h"
#include "ipcheck/services.h"
#include "tlsstream/testing/test_pki.h"

namespace trelk::ipcheck::testing {

// Whether done() holds within a minute, asked every millisecond: the bound only keeps a broken
// test from hanging.
bool Eventually(const std::function<bool()>& done);

// A complete reply with a Content-Length.
std::string Reply(int status, std::string_view body, std::string_view extraHeaders = "");

// A server on 127.0.0.1, on a thread of its own: it reads each connection's request head, records
// it and writes the reply set at that time, then closes the connection. Without a reply it keeps
// the connection open, silent, until the client goes.
class ScriptedServer {
 public:
  // tls: the server's certificate and key; plain HTTP without. path: when not empty, a request
  // for any other path gets 404.
  explicit ScriptedServer(std::optional<tlsstream::testing::KeyPair> tls = std::nullopt,
                          std::string path = "");
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  void SetReply(std::optional<std::string> bytes);
  // The request heads received so far, in order.
  std::vector<std::string> Requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// What each stand-in tells for one exit address, in the body shape of the service it stands for.
struct ExitAddress {
  std::string address;
  std::string city;
  std::string country;
  std::string countryCode;
  double latitude = 0;
  double longitude = 0;
};

// Stand-ins for the four services, in their order: the location JSON at "/json", the address
// text at "/ip" and at "/" (these three over HTTPS as "localhost" with a certificate from an
// authority made for them), and the status JSON at "/json" over plain HTTP on 127.0.0.1. Each
// answers 404 for any other path.
class StandIns {
 public:
  StandIns();

  // The authority's certificate file, to trust through SSL_CERT_FILE.
  const std::string& authority() const { return authority_.cert; }
  // A server certificate from the same authority.
  tlsstream::testing::KeyPair Certificate(const std::string& name, const std::string& altNames);

  // The four services with the stand-ins' URLs and the real parsers.
  std::vector<Service> Services() const;
  static constexpr std::size_t kCount = 4;
  ScriptedServer& server(std::size_t i) { return *servers_.at(i); }

  // Every stand-in answers with the address in its own body shape.
  void Answer(const ExitAddress& exit);
  // Service i answers with these bytes (nullopt: silent) at its path.
  void SetReply(std::size_t i, std::optional<std::string> bytes);
  // The requests that service i received.
  std::vector<std::string> Requests(std::size_t i) const { return servers_.at(i)->Requests(); }

  // The body of each service for the address.
  static std::string Body(std::size_t i, const ExitAddress& exit);

 private:
  tlsstream::testing::TestPki pki_;
  tlsstream::testing::KeyPair authority_;
  std::vector<std::unique_ptr<ScriptedServer>> servers_;
};

// Dials loopback targets ("localhost" or a loopback address) straight from the test; any other
// target fails the test and the dial.
class LoopbackUpstream final : public flow::Upstream {
 public:
  explicit LoopbackUpstream(bool mayCarryUDP = true) : mayCarryUDP_(mayCarryUDP) {}
  std::string Description() const override { return "loopback"; }
  asio::awaitable<flow::Result<std::unique_ptr<flow::Stream>>> DialTCP(flow::Context ctx,
                                                                       flow::Target target) override;
  asio::awaitable<flow::Result<std::unique_ptr<flow::PacketSession>>> DialUDP(flow::Context ctx) override;
  bool MayCarryUDP() const override { return mayCarryUDP_; }

  std::vector<flow::Target> Dialled() const;

 private:
  const bool mayCarryUDP_;
  mutable std::mutex mu_;
  std::vector<flow::Target> dialled_;
};

}  // namespace trelk::ipcheck::testing

#endif
