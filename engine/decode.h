// Strict JSON decoding of the start configuration and the check request.
//
// One JSON value, an object (or null, which changes nothing), decoded in document order into a
// record described by its fields: a key matches a field when it equals the field's key exactly
// or, failing that, apart from letter case; a later duplicate key wins; a key that matches no
// field, at any depth, fails; so does a value of the wrong type or out of range, and anything but
// white space after the value ("unexpected data after the JSON value"). Syntax errors come
// first, as the whole value is read before its meaning.
//
// An error text names the byte position and what was expected, never bytes of the input, so a
// password in a broken configuration cannot reach a returned text or a log line. The position
// counts the bytes the parser had read when it noticed the fault: the end of the offending token
// (for a number, the byte after it).
#ifndef TRELK_DECODE_H
#define TRELK_DECODE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "flow/error.h"

namespace trelk {

struct Field;
using Fields = std::vector<Field>;

// One key of a record and where its value goes.
struct Field {
  std::string_view key;
  std::variant<std::uint32_t*, std::int64_t*, std::string*, bool*, std::vector<std::string>*,
               std::shared_ptr<const Fields>>
      target;
};

flow::Status decodeStrict(std::string_view text, const Fields& fields);

}  // namespace trelk

#endif
