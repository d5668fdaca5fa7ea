// Property-list values: what a VPN configuration's provider configuration holds. A value is one
// of six kinds and reads back only as the kind it was made as: text never passes for data.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trelk::plist {

class Value;

using Data = std::vector<std::uint8_t>;
using List = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { data, text, number, boolean, list, dictionary };

  // Named constructors only: an implicit one would let a string literal become a Boolean.
  static Value data(Data bytes);
  static Value data(std::string_view bytes);
  static Value text(std::string text);
  static Value number(double number);
  static Value boolean(bool flag);
  static Value list(List items);
  static Value dictionary(Dictionary entries);

  Kind kind() const;

  // Each gives the payload when the value is of that kind, else null.
  const Data* asData() const;
  const std::string* asText() const;
  const double* asNumber() const;
  const bool* asBoolean() const;
  const List* asList() const;
  const Dictionary* asDictionary() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  using Storage = std::variant<Data, std::string, double, bool, List, Dictionary>;
  explicit Value(Storage storage);
  Storage storage_;
};

std::string_view kindName(Value::Kind kind);

// Shows the kind and size only: data and text may hold a configuration with a password.
std::ostream& operator<<(std::ostream& out, const Value& value);

}  // namespace trelk::plist
