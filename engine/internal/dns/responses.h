#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dns/message.h"

namespace trelk::dns {

// Smallest UDP answer size every client takes.
inline constexpr size_t minUDPSize = 512;

// A response to a parsed query: its ID, opcode and recursion-desired bit, recursion available,
// every other bit clear, the given code, the query's first question only, then the answers; no
// authority or additional records. Names are compressed.
Result<std::vector<uint8_t>> BuildResponse(const Message& query, uint8_t rcode,
                                           std::vector<Resource> answers = {});

// SERVFAIL to the query, or the error of reading its header and first question.
Result<std::vector<uint8_t>> ServerFailure(std::span<const uint8_t> query);

// The largest UDP answer the client of this query takes: the payload size of its OPT record when
// that is at least 512, else 512 (also when the query does not parse).
size_t UDPLimit(std::span<const uint8_t> query);

// The answer cut to its header with the truncation bit set and its questions, names written out.
Result<std::vector<uint8_t>> Truncated(std::span<const uint8_t> answer);

// A recursive query for one name and type with a random ID, uncompressed.
Result<std::vector<uint8_t>> BuildQuery(std::string_view name, uint16_t type);

}  // namespace trelk::dns
