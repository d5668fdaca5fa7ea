/*
 * Looks up the exit address and asks about UDP side by side under one budget, then folds both
 * outcomes into one result. The lookup walks the services in list order, giving each a context
 * derived from the budget's, and stops at the first parsed reply. Failures travel as values, so a
 * failed lookup does not cut the UDP probe short.
 */
#include "ipcheck/check.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "log/log.h"

namespace trelk::ipcheck {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result> run(std::shared_ptr<flow::Upstream> upstream, std::vector<Service> services,
                            flow::Duration budget, flow::Duration perAttempt) {
  log::Infof("check via %s, %d services, budget %s, %s per attempt", upstream->Description(), services.size(),
             budget, perAttempt);
  const flow::Context root = flow::Context::Background(co_await asio::this_coro::executor);
  const flow::Context ctx = flow::Context::WithTimeout(root, budget);
  auto [ip, udp] =
      co_await (fetchIP(ctx, upstream, services, perAttempt) && probeUDP(ctx, upstream, perAttempt));
  ctx.Cancel();
  Result result;
  result.UDP = udp;
  // The lookup has three outcomes: an error, an address, or nothing at all, which is what an empty
  // service list gives.
  if (!ip) {
    result.Err = std::move(ip).error();
  } else if (*ip) {
    result.IP = std::move(**ip);
  } else {
    result.Err = flow::Error("no IP service responded");
  }
  co_return result;
}

asio::awaitable<flow::Result<std::optional<Info>>> fetchIP(flow::Context ctx,
                                                           std::shared_ptr<flow::Upstream> upstream,
                                                           const std::vector<Service>& services,
                                                           flow::Duration perAttempt) {
  flow::Result<HTTPClient> client = httpClientFor(std::move(upstream));
  if (!client) co_return std::unexpected(client.error());
  std::optional<flow::Error> last;
  for (const Service& service : services) {
    // Checked before each service, so a spent budget starts no further attempt.
    if (ctx.Done()) break;
    // Derived from ctx, so the earlier end wins: with a 500 ms budget and 300 ms per attempt, a
    // second attempt has 200 ms left.
    const flow::Context attempt = flow::Context::WithTimeout(ctx, perAttempt);
    flow::Result<Info> info = co_await tryService(attempt, *client, service);
    attempt.Cancel();
    if (info) co_return std::move(*info);
    last = std::move(info).error();
  }
  // A service's own failure goes before the context's error, since it names the request that was
  // cut off.
  if (last) co_return std::unexpected(*last);
  if (std::optional<flow::Error> ended = ctx.Err()) co_return std::unexpected(*ended);
  co_return std::nullopt;
}

asio::awaitable<flow::Result<Info>> tryService(flow::Context ctx, const HTTPClient& client,
                                               const Service& service) {
  flow::Result<Response> response = co_await client.Get(ctx, service.URL);
  if (!response) co_return std::unexpected(response.error());
  if (response->status != 200)
    co_return std::unexpected(flow::Errorf("%s: HTTP %d", service.Name, response->status));
  co_return service.Parse(response->body);
}

asio::awaitable<std::optional<bool>> probeUDP(flow::Context ctx,
                                              const std::shared_ptr<flow::Upstream>& upstream,
                                              flow::Duration perAttempt) {
  std::optional<bool> verdict;
  if (!upstream->MayCarryUDP()) {
    verdict = false;
  } else if (auto* prober = dynamic_cast<flow::UDPProber*>(upstream.get())) {
    verdict = co_await prober->ProbeUDP(ctx, perAttempt);
  }
  log::Infof("check: UDP %s", !verdict ? "unknown" : *verdict ? "granted" : "not granted");
  co_return verdict;
}

}  // namespace trelk::ipcheck
