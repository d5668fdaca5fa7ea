// The exit-address and UDP check of a proxy: the address-information services are asked through
// the proxy one after another until one answers, while beside it the proxy is asked whether it
// grants UDP. A check holds nothing between calls.
#ifndef TRELK_IPCHECK_CHECK_H
#define TRELK_IPCHECK_CHECK_H

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "flow/context.h"
#include "flow/error.h"
#include "flow/upstream.h"
#include "ipcheck/http_client.h"
#include "ipcheck/info.h"
#include "ipcheck/services.h"

namespace trelk::ipcheck {

struct Result {
  std::optional<Info> IP;
  std::optional<bool> UDP;         // absent: unknown
  std::optional<flow::Error> Err;  // why IP is absent
};

// Runs both parts under one budget, each attempt bounded by perAttempt, on the executor it is
// awaited on; every task of the check has ended when it returns.
asio::awaitable<Result> run(std::shared_ptr<flow::Upstream> upstream, std::vector<Service> services,
                            flow::Duration budget, flow::Duration perAttempt);

// Asks the services in order until one gives an address: the last failure otherwise, or the
// context's error when none was asked.
asio::awaitable<flow::Result<std::optional<Info>>> fetchIP(flow::Context ctx,
                                                           std::shared_ptr<flow::Upstream> upstream,
                                                           const std::vector<Service>& services,
                                                           flow::Duration perAttempt);

// One GET of the service's URL and its parse: "<name>: HTTP <status>" unless the status is 200.
asio::awaitable<flow::Result<Info>> tryService(flow::Context ctx, const HTTPClient& client,
                                               const Service& service);

// False for an upstream that may not carry UDP, the upstream's own probe where it has one,
// unknown otherwise.
asio::awaitable<std::optional<bool>> probeUDP(flow::Context ctx,
                                              const std::shared_ptr<flow::Upstream>& upstream,
                                              flow::Duration perAttempt);

}  // namespace trelk::ipcheck

#endif
