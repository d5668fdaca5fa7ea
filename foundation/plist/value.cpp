/*
 * Builds, reads and prints a value held in a variant whose alternative index doubles as its kind.
 * The factories choose an alternative by index, kind() casts the index back, and the accessors ask
 * for the same index. The order of Kind, of Storage and of the indices used here must therefore
 * agree.
 */
#include "plist/value.h"

#include <utility>

namespace trelk::plist {

Value::Value(Storage storage) : storage_(std::move(storage)) {}

Value Value::data(Data bytes) { return Value(Storage(std::in_place_index<0>, std::move(bytes))); }

// Copies by length, so zero bytes inside the view are kept.
Value Value::data(std::string_view bytes) { return data(Data(bytes.begin(), bytes.end())); }

Value Value::text(std::string text) { return Value(Storage(std::in_place_index<1>, std::move(text))); }

Value Value::number(double number) { return Value(Storage(std::in_place_index<2>, number)); }

Value Value::boolean(bool flag) { return Value(Storage(std::in_place_index<3>, flag)); }

Value Value::list(List items) { return Value(Storage(std::in_place_index<4>, std::move(items))); }

Value Value::dictionary(Dictionary entries) {
  return Value(Storage(std::in_place_index<5>, std::move(entries)));
}

// Index 3, for example, is the bool alternative and also Kind::boolean.
Value::Kind Value::kind() const { return static_cast<Kind>(storage_.index()); }

// The pointer refers into this value, so it must not outlive it.
const Data* Value::asData() const { return std::get_if<0>(&storage_); }

const std::string* Value::asText() const { return std::get_if<1>(&storage_); }

const double* Value::asNumber() const { return std::get_if<2>(&storage_); }

const bool* Value::asBoolean() const { return std::get_if<3>(&storage_); }

const List* Value::asList() const { return std::get_if<4>(&storage_); }

const Dictionary* Value::asDictionary() const { return std::get_if<5>(&storage_); }

std::string_view kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::data:
      return "data";
    case Value::Kind::text:
      return "text";
    case Value::Kind::number:
      return "number";
    case Value::Kind::boolean:
      return "boolean";
    case Value::Kind::list:
      return "list";
    case Value::Kind::dictionary:
      return "dictionary";
  }
  // Reached only by a Kind outside the six enumerators.
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
  out << kindName(value.kind());
  if (const auto* data = value.asData()) {
    // Data and text give their length alone, while numbers, flags and dictionary keys appear as
    // they are.
    out << "(" << data->size() << " bytes)";
  } else if (const auto* text = value.asText()) {
    out << "(" << text->size() << " bytes)";
  } else if (const auto* number = value.asNumber()) {
    out << "(" << *number << ")";
  } else if (const auto* flag = value.asBoolean()) {
    out << "(" << (*flag ? "true" : "false") << ")";
  } else if (const auto* list = value.asList()) {
    out << "(" << list->size() << " items)";
  } else if (const auto* dictionary = value.asDictionary()) {
    out << "(";
    // Empty before the first entry, so commas fall only between entries, which the map yields in
    // key order.
    const char* separator = "";
    for (const auto& [key, item] : *dictionary) {
      out << separator << key << ": " << item;
      separator = ", ";
    }
    out << ")";
  }
  return out;
}

}  // namespace trelk::plist
