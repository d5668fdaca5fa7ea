// The engine's client for HTTP proxies that tunnel TCP with CONNECT, over a plain TCP connection
// to the proxy ("http") or inside TLS to it ("https"). It carries TCP only. The proxy is reached
// only through its candidate addresses; nothing here resolves a name.
#ifndef TRELK_HTTPPROXY_DIALER_H
#define TRELK_HTTPPROXY_DIALER_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "flow/upstream.h"
#include "proxyaddr/addresses.h"
#include "tlsstream/tls_stream.h"

namespace trelk::httpproxy {

// The most the reply head may take from the proxy, and the size of each read of it.
inline constexpr std::size_t kReplyLimit = 16384;
inline constexpr std::size_t kReplyBlock = 4096;
// The bound of CONNECT's exchange when the context has no deadline of its own.
inline constexpr flow::Duration kConnectFallback = std::chrono::seconds(10);

// The TLS layer of an "https" proxy: the trust store and the proxy's host name, which its
// certificate must carry.
struct TLS {
  std::shared_ptr<const tlsstream::ClientConfig> config;
  std::string serverName;
};

class Dialer final : public flow::Upstream {
 public:
  // address: the first candidate's text, shown by Description. Authorization is sent when
  // username is not empty. tls: present for an "https" proxy only.
  Dialer(proxyaddr::DialFunc dial, std::string address, std::string username, std::string password,
         std::optional<TLS> tls);

  // "http://user@address", "https://address"; never the password.
  std::string Description() const override;
  // The proxy connection (or its TLS layer) right after a 2xx reply to CONNECT; bytes that came
  // behind the reply head are read first.
  asio::awaitable<flow::Result<std::unique_ptr<flow::Stream>>> DialTCP(flow::Context ctx,
                                                                       flow::Target target) override;
  // Always fails: a CONNECT proxy carries no UDP.
  asio::awaitable<flow::Result<std::unique_ptr<flow::PacketSession>>> DialUDP(flow::Context ctx) override;
  bool MayCarryUDP() const override { return false; }

 private:
  const char* scheme() const { return tls_ ? "https" : "http"; }
  asio::awaitable<flow::Result<std::unique_ptr<flow::Stream>>> connect(flow::Context ctx,
                                                                       std::unique_ptr<flow::Stream> conn,
                                                                       const std::string& target) const;

  const proxyaddr::DialFunc dial_;
  const std::string address_;
  const std::string username_;
  const std::string password_;
  const std::optional<TLS> tls_;
};

}  // namespace trelk::httpproxy

#endif
