#pragma once

// Queries and answers made for the tests of this package.

#include <string>
#include <vector>

#include "dns/message.h"

namespace trelk::dns::testing {

using Bytes = std::vector<uint8_t>;

struct QueryOptions {
  uint16_t id = 0x4242;
  bool recursionDesired = true;
  uint16_t klass = ClassIN;
  uint16_t udpSize = 0;  // an OPT record with this payload size when not 0
  uint8_t opcode = 0;
};

inline Bytes Query(const std::string& name, uint16_t type, QueryOptions o = {}) {
  Message m;
  m.header.id = o.id;
  m.header.recursionDesired = o.recursionDesired;
  m.header.opcode = o.opcode;
  m.questions.push_back({name, type, o.klass});
  if (o.udpSize != 0) m.additionals.push_back({".", TypeOPT, o.udpSize, 0, OPT{}});
  return Build(m).value();
}

// An answer to the query of exactly `size` bytes (at least the query's own header and question
// and one record), its one record of type TXT padded to fit.
inline Bytes AnswerOfSize(const Bytes& query, size_t size) {
  Message q = ParseQuestions(query, 1).value();
  Message m;
  m.header = q.header;
  m.header.response = true;
  m.header.recursionAvailable = true;
  m.questions = q.questions;
  m.answers.push_back({q.questions.at(0).name, 16, ClassIN, 60, Raw{}});
  size_t base = Build(m).value().size();
  std::get<Raw>(m.answers[0].data).bytes.assign(size - base, 'x');
  return Build(m).value();
}

}  // namespace trelk::dns::testing
