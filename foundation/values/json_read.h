#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "values/date.h"
#include "values/uuid.h"

// Strict reading of the application's records: a required key that is missing, or any key whose value
// is not of its type, makes the whole record unreadable. Optional keys that are missing or null read as
// absent; keys nobody asks for are ignored.
//
// Records follow one shape: `nlohmann::json toJson() const` and
// `static std::optional<T> fromJson(const nlohmann::json&)`, the latter written with the readers below
// inside `decode`.
namespace trelk::values::json {

using Json = nlohmann::json;

// Raised by the readers; `decode` turns it into an absent record. It never leaves this layer.
struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs read(value) and gives none when any reader inside it found the value unreadable.
template <class Read>
auto decode(const Json& value, Read read) -> std::optional<decltype(read(value))> {
  try {
    return read(value);
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

// Parses a whole JSON text; malformed JSON, invalid UTF-8 or anything after the value gives none.
std::optional<Json> parse(std::string_view text);

const Json& requireObject(const Json& value);

// Readers of one value of each type.
std::string readString(const Json& value);
std::int64_t readInt64(const Json& value);
std::uint64_t readUInt64(const Json& value);
double readDouble(const Json& value);  // any JSON number
bool readBool(const Json& value);
Uuid readUuid(const Json& value);
Date readDate(const Json& value);

// The member `key` of an object, or none when it is missing or null.
const Json* member(const Json& object, std::string_view key);
const Json& requireMember(const Json& object, std::string_view key);

template <class Read>
auto require(const Json& object, std::string_view key, Read read) {
  return read(requireMember(object, key));
}

template <class Read>
auto optional(const Json& object, std::string_view key, Read read)
    -> std::optional<decltype(read(std::declval<const Json&>()))> {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return read(*value);
}

// A nested record of type T through its own fromJson.
template <class T>
T readRecord(const Json& value) {
  auto record = T::fromJson(value);
  if (!record) throw Unreadable("unreadable nested record");
  return *std::move(record);
}

std::string requireString(const Json& object, std::string_view key);
std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::int64_t requireInt64(const Json& object, std::string_view key);
std::optional<std::uint64_t> optionalUInt64(const Json& object, std::string_view key);
std::optional<double> optionalDouble(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
Uuid requireUuid(const Json& object, std::string_view key);
std::optional<Uuid> optionalUuid(const Json& object, std::string_view key);
Date requireDate(const Json& object, std::string_view key);

template <class T>
T requireRecord(const Json& object, std::string_view key) {
  return require(object, key, readRecord<T>);
}
template <class T>
std::optional<T> optionalRecord(const Json& object, std::string_view key) {
  return optional(object, key, readRecord<T>);
}

// Writers for the types whose JSON form is ours.
inline Json toJson(const Uuid& id) { return id.string(); }
inline Json toJson(Date date) { return date.secondsSinceReference(); }

}  // namespace trelk::values::json
