/*
 * Builds the DNS messages the server makes itself: answers to a parsed query, and queries of its
 * own. Failure answers go through BuildResponse, while UDPLimit and Truncated together fit an
 * answer to what a UDP client takes. Errors of parsing and building are handed back to the caller,
 * and the one lasting state is the ID generator, separate in each thread and so used without a
 * lock.
 */
#include "dns/responses.h"

#include <random>

#include "log/format.h"

namespace trelk::dns {

Result<std::vector<uint8_t>> BuildResponse(const Message& query, uint8_t rcode,
                                           std::vector<Resource> answers) {
  Message m;
  m.header.id = query.header.id;
  m.header.response = true;
  m.header.opcode = query.header.opcode;
  m.header.recursionDesired = query.header.recursionDesired;
  m.header.recursionAvailable = true;
  m.header.rcode = rcode;
  if (!query.questions.empty()) m.questions.push_back(query.questions.front());
  m.answers = std::move(answers);
  return Build(m);
}

Result<std::vector<uint8_t>> ServerFailure(std::span<const uint8_t> query) {
  auto m = ParseQuestions(query, 1);
  if (!m) return std::unexpected(m.error());
  return BuildResponse(*m, RCodeServerFailure);
}

size_t UDPLimit(std::span<const uint8_t> query) {
  auto m = Parse(query);
  if (!m) return minUDPSize;
  // An OPT record carries the sender's payload size in its class field: 1232 is taken as it
  // stands, 100 is raised to 512.
  for (const Resource& r : m->additionals)
    if (r.type == TypeOPT) return std::max<size_t>(r.klass, minUDPSize);
  return minUDPSize;
}

Result<std::vector<uint8_t>> Truncated(std::span<const uint8_t> answer) {
  auto m = ParseQuestions(answer);
  if (!m) return std::unexpected(m.error());
  m->header.truncated = true;
  return Build(*m, false);
}

Result<std::vector<uint8_t>> BuildQuery(std::string_view name, uint16_t type) {
  std::string fqdn = std::string(name) + ".";
  auto invalid = [&](const flow::Error& e) {
    return std::unexpected(flow::Errorf("invalid name %q: %w", name, e));
  };
  // A first bound only. A name of 254 bytes makes 255 with the dot and passes, and Build then
  // refuses it, because the wire form is one byte longer than the dotted text.
  if (fqdn.size() >= 256) return invalid(flow::Error("the name is longer than 255 bytes"));
  thread_local std::mt19937 ids{std::random_device{}()};
  Message m;
  m.header.id = static_cast<uint16_t>(ids());
  m.header.recursionDesired = true;
  m.questions.push_back({std::move(fqdn), type, ClassIN});
  auto wire = Build(m, false);
  if (!wire) return invalid(wire.error());
  return wire;
}

}  // namespace trelk::dns
