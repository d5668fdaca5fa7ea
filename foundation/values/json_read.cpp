/*
 * Turns parsed JSON into typed values and reports a mismatch by throwing Unreadable, which
 * `decode` catches around a whole record. The readers with a key hand a reader of one value to
 * `require` or `optional`, which find the member through requireMember or member. A missing key
 * therefore throws only on the required path, while a value of the wrong type throws on both.
 */
#include "values/json_read.h"

#include <limits>

namespace trelk::values::json {

std::optional<Json> parse(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, which is not the same as
  // a JSON null.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

const Json& requireObject(const Json& value) {
  if (!value.is_object()) throw Unreadable("not an object");
  return value;
}

std::string readString(const Json& value) {
  if (!value.is_string()) throw Unreadable("not a string");
  return value.get<std::string>();
}

std::int64_t readInt64(const Json& value) {
  // is_number_integer is also true for unsigned values, so they are taken first; otherwise
  // 9223372036854775808 would turn negative instead of being refused.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw Unreadable("integer out of range");
    }
    return static_cast<std::int64_t>(n);
  }
  // Only negative numbers and integers set from signed C++ values get here; 1.0 is a float and is
  // refused.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  throw Unreadable("not an integer");
}

// The parser stores integers without a minus sign as unsigned, so -1 is refused. A Json built in
// code from a signed 7 is refused too.
std::uint64_t readUInt64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  throw Unreadable("not an unsigned integer");
}

double readDouble(const Json& value) {
  if (value.is_number_float()) return value.get<double>();
  // Integers beyond 2^53 may be rounded to the nearest double.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  throw Unreadable("not a number");
}

bool readBool(const Json& value) {
  if (!value.is_boolean()) throw Unreadable("not a Boolean");
  return value.get<bool>();
}

Uuid readUuid(const Json& value) {
  auto id = Uuid::parse(readString(value));
  if (!id) throw Unreadable("not a UUID");
  return *id;
}

Date readDate(const Json& value) { return Date(readDouble(value)); }

// The pointer leads into `object` and holds only while that lives unchanged. A value that is not
// an object still throws.
const Json* member(const Json& object, std::string_view key) {
  const Json& checked = requireObject(object);
  const auto it = checked.find(key);
  if (it == checked.end() || it->is_null()) return nullptr;
  return &*it;
}

// A null member is returned like any other value; the reader applied to it then refuses it.
const Json& requireMember(const Json& object, std::string_view key) {
  const Json& checked = requireObject(object);
  const auto it = checked.find(key);
  if (it == checked.end()) throw Unreadable("missing key");
  return *it;
}

std::string requireString(const Json& object, std::string_view key) {
  return require(object, key, readString);
}
std::optional<std::string> optionalString(const Json& object, std::string_view key) {
  return optional(object, key, readString);
}
std::int64_t requireInt64(const Json& object, std::string_view key) {
  return require(object, key, readInt64);
}
std::optional<std::uint64_t> optionalUInt64(const Json& object, std::string_view key) {
  return optional(object, key, readUInt64);
}
std::optional<double> optionalDouble(const Json& object, std::string_view key) {
  return optional(object, key, readDouble);
}
std::optional<bool> optionalBool(const Json& object, std::string_view key) {
  return optional(object, key, readBool);
}
Uuid requireUuid(const Json& object, std::string_view key) { return require(object, key, readUuid); }
std::optional<Uuid> optionalUuid(const Json& object, std::string_view key) {
  return optional(object, key, readUuid);
}
Date requireDate(const Json& object, std::string_view key) { return require(object, key, readDate); }

}  // namespace trelk::values::json
