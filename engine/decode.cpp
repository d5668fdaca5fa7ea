/*
 * Turns JSON text into values written straight through the pointers held in a tree of field
 * descriptions, without building a document. The parser pulls bytes through a counting iterator
 * and reports each token to a handler, which keeps a stack of open objects and lists beside a
 * plain depth count. A key selects the pending field, and the next value goes to that field or to
 * the open list. After the first mismatch nothing more is stored, but parsing goes on so that a
 * later syntax error can take precedence.
 */
#include "decode.h"

#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace trelk {
namespace {

// Counts the bytes the parser has read, so that errors found in the handler can name a position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, std::size_t* read) : at_(at), read_(read) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*read_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  // Held by pointer because the parser works on its own copies of the iterator, and they must all
  // add to one total.
  std::size_t* read_;
};

// Compares a key of the input with a field's key (lower-case ASCII) apart from letter case, with
// the two non-ASCII letters whose simple case folding reaches ASCII: U+017F (s) and U+212A (k).
bool EqualFold(std::string_view input, std::string_view key) {
  // Counts bytes of the input, which may outnumber the key's letters: U+212A takes three bytes for
  // one k. Comparing sizes up front would therefore reject valid matches.
  std::size_t i = 0;
  for (const char want : key) {
    if (i == input.size()) return false;
    const char c = input[i];
    if (want == 's' && input.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && input.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == want) {
      ++i;
    } else {
      return false;
    }
  }
  // Input left over means no match: "mtus" against "mtu" stops with i at 3 of 4.
  return i == input.size();
}

// Wording for std::visit in Mismatch. An alternative added to Field::target needs an overload
// here, or that call does not compile.
struct Expected {
  const char* operator()(std::uint32_t*) const { return "an unsigned 32-bit integer"; }
  const char* operator()(std::int64_t*) const { return "a signed 64-bit integer"; }
  const char* operator()(std::string*) const { return "a text"; }
  const char* operator()(bool*) const { return "true or false"; }
  const char* operator()(std::vector<std::string>*) const { return "a list of texts"; }
  const char* operator()(const std::shared_ptr<const Fields>&) const { return "an object"; }
};

class StrictHandler final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Keeps references, so the fields and the counter must outlive the handler. The counter is read
  // at the moment of a failure.
  StrictHandler(const Fields& top, const std::size_t& read) : top_(top), read_(read) {}

  // The outcome once parsing has ended.
  flow::Status Result() const {
    // The order sets precedence: an unknown key followed by broken syntax reports the syntax, and
    // a wrong type followed by stray data reports the type.
    if (syntax_) return std::unexpected(*syntax_);
    if (error_) return std::unexpected(*error_);
    if (trailing_) return std::unexpected(flow::Error("unexpected data after the JSON value"));
    return {};
  }

  bool null() override {
    return Scalar([&](const Slot& slot) {
      if (slot.list) slot.list->emplace_back();  // a null item is an empty text
      // A null field keeps its value; a null configuration is an empty one.
    });
  }

  bool boolean(bool value) override {
    return Scalar([&](const Slot& slot) {
      // Without a field the value stands at the top level or inside a list, and neither takes a
      // Boolean.
      if (slot.field == nullptr) return Mismatch(slot, "a Boolean");
      if (bool* const* b = std::get_if<bool*>(&slot.field->target)) {
        **b = value;
      } else {
        Mismatch(slot, "a Boolean");
      }
    });
  }

  bool number_integer(number_integer_t value) override {
    return Scalar([&](const Slot& slot) {
      if (slot.field == nullptr) return Mismatch(slot, "a number");
      if (std::int64_t* const* i = std::get_if<std::int64_t*>(&slot.field->target)) {
        **i = value;
      } else if (std::holds_alternative<std::uint32_t*>(slot.field->target)) {
        Mismatch(slot, "a negative number");
      } else {
        Mismatch(slot, "a number");
      }
    });
  }

  bool number_unsigned(number_unsigned_t value) override {
    return Scalar([&](const Slot& slot) {
      if (slot.field == nullptr) return Mismatch(slot, "a number");
      if (std::int64_t* const* i = std::get_if<std::int64_t*>(&slot.field->target)) {
        // Checked before the cast, which would turn 9223372036854775808 into a negative number.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return Mismatch(slot, "a number out of its range");
        }
        **i = static_cast<std::int64_t>(value);
      } else if (std::uint32_t* const* u = std::get_if<std::uint32_t*>(&slot.field->target)) {
        if (value > std::numeric_limits<std::uint32_t>::max())
          return Mismatch(slot, "a number out of its range");
        **u = static_cast<std::uint32_t>(value);
      } else {
        Mismatch(slot, "a number");
      }
    });
  }

  bool number_float(number_float_t, const string_t& literal) override {
    // Integers too large for 64 bits arrive here as well.
    const bool fraction = literal.find_first_of(".eE") != std::string::npos;
    return Scalar([&](const Slot& slot) {
      if (slot.field == nullptr) return Mismatch(slot, "a number");
      // For an integer field, 1e3 is refused for its exponent although it is whole, while
      // 18446744073709551616 has neither point nor exponent and counts as out of range.
      const bool integer = std::holds_alternative<std::int64_t*>(slot.field->target) ||
                           std::holds_alternative<std::uint32_t*>(slot.field->target);
      Mismatch(slot, !integer   ? "a number"
                     : fraction ? "a number with a fraction or exponent"
                                : "a number out of its range");
    });
  }

  bool string(string_t& value) override {
    return Scalar([&](const Slot& slot) {
      if (slot.list) {
        slot.list->push_back(std::move(value));
      } else if (slot.field == nullptr) {
        Mismatch(slot, "a text");
      } else if (std::string* const* s = std::get_if<std::string*>(&slot.field->target)) {
        **s = std::move(value);
      } else {
        Mismatch(slot, "a text");
      }
    });
  }

  // JSON text has no binary values; the override exists because the base class declares it pure
  // virtual.
  bool binary(binary_t&) override {
    return Scalar([](const Slot&) {});
  }

  bool start_object(std::size_t) override {
    // Counted before the error check, so that the matching End still balances once frames_ is no
    // longer kept up.
    ++depth_;
    if (error_) return true;
    const Slot slot = Next();
    if (slot.top) {
      frames_.push_back({&top_, nullptr, ""});
      return true;
    }
    if (slot.field != nullptr) {
      if (const auto* nested = std::get_if<std::shared_ptr<const Fields>>(&slot.field->target)) {
        // A bare pointer into the field tree, whose shared_ptr keeps the nested fields alive while
        // decoding runs.
        frames_.push_back({nested->get(), nullptr, slot.path});
        return true;
      }
    }
    Mismatch(slot, "an object");
    return true;
  }

  bool key(string_t& key) override {
    if (error_) return true;
    Frame& frame = frames_.back();
    frame.pending = nullptr;
    for (const Field& f : *frame.fields) {
      if (f.key == key) frame.pending = &f;
    }
    // Folding is tried after the whole list has been searched for an exact match.
    if (frame.pending == nullptr) {
      for (const Field& f : *frame.fields) {
        if (frame.pending == nullptr && EqualFold(key, f.key)) frame.pending = &f;
      }
    }
    if (frame.pending == nullptr) {
      std::string known;
      for (std::size_t i = 0; i < frame.fields->size(); ++i) {
        // Three keys come out as "a", "b" or "c": the last one is joined by the word, the earlier
        // ones by commas.
        if (i > 0) known += i + 1 == frame.fields->size() ? " or " : ", ";
        known += log::Sprintf("%q", (*frame.fields)[i].key);
      }
      Fail(log::Sprintf("an unknown key in %s (expected %s)",
                        frame.path.empty() ? std::string("the top-level object") : Quoted(frame.path),
                        known));
    }
    return true;
  }

  bool end_object() override { return End(); }

  bool start_array(std::size_t) override {
    ++depth_;
    if (error_) return true;
    const Slot slot = Next();
    if (slot.field != nullptr) {
      if (std::vector<std::string>* const* list =
              std::get_if<std::vector<std::string>*>(&slot.field->target)) {
        (*list)->clear();  // a later duplicate replaces the whole list
        frames_.push_back({nullptr, *list, slot.path});
        return true;
      }
    }
    Mismatch(slot, "a list");
    return true;
  }

  bool end_array() override { return End(); }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    if (done_) {
      trailing_ = true;
      return false;
    }
    // The parser's own words, without the bytes it last read.
    std::string what = ex.what();
    // Drops the library's prefix with its exception name and its own position, since a byte
    // position is put in front below.
    const std::size_t start = what.find("syntax error");
    what = start == std::string::npos ? std::string("syntax error") : what.substr(start);
    const std::string echo = "; last read: '" + last_token + "'";
    // Removing the exact echo keeps what follows it, such as the expected token. If the echo is
    // worded differently, the next step cuts everything from its marker on.
    if (const std::size_t at = what.find(echo); at != std::string::npos) what.erase(at, echo.size());
    if (const std::size_t at = what.find("; last read:"); at != std::string::npos) what.erase(at);
    syntax_ = flow::Error(log::Sprintf("invalid JSON at byte %d: %s", position, what));
    return false;
  }

 private:
  // One open object or list. A list frame never sees key(), because an object inside a list fails
  // before a frame is pushed.
  struct Frame {
    const Fields* fields;            // an object's fields, or nullptr for a list
    std::vector<std::string>* list;  // a list's texts
    std::string path;                // where it stands, "proxy" or "" for the top
    const Field* pending = nullptr;  // the field whose value comes next
  };

  // Where the next value goes.
  struct Slot {
    bool top = false;
    const Field* field = nullptr;
    std::vector<std::string>* list = nullptr;
    std::string path;
  };

  static std::string Quoted(std::string_view path) { return log::Sprintf("%q", path); }

  // Must not be called after an error: an unknown key leaves pending null, and it is dereferenced
  // here. Callers check error_ first.
  Slot Next() const {
    Slot slot;
    if (frames_.empty()) {
      slot.top = true;
      return slot;
    }
    const Frame& frame = frames_.back();
    if (frame.list != nullptr) {
      slot.list = frame.list;
      slot.path = frame.path;
      return slot;
    }
    slot.field = frame.pending;
    // Inside "proxy" the key "port" gives "proxy.port"; at the top it stays "port".
    slot.path = frame.path.empty() ? std::string(frame.pending->key)
                                   : frame.path + "." + std::string(frame.pending->key);
    return slot;
  }

  // After the first error only the structure is followed, to find the value's end.
  template <class Apply>
  bool Scalar(Apply apply) {
    // A scalar outside any container is the whole value, so whatever follows it is trailing data.
    if (depth_ == 0) done_ = true;
    if (!error_) apply(Next());
    return true;
  }

  bool End() {
    // The container that failed pushed no frame, so after an error the stack no longer matches the
    // depth and is left alone.
    if (!error_) frames_.pop_back();
    if (--depth_ == 0) done_ = true;
    return true;
  }

  void Mismatch(const Slot& slot, const char* got) {
    if (slot.top) {
      Fail(log::Sprintf("expected a JSON object, not %s", got));
    } else if (slot.list) {
      Fail(log::Sprintf("%s takes a list of texts, not one holding %s", Quoted(slot.path), got));
    } else {
      Fail(log::Sprintf("%s takes %s, not %s", Quoted(slot.path), std::visit(Expected{}, slot.field->target),
                        got));
    }
  }

  void Fail(const std::string& what) {
    // Keeps the first error. An unknown key in {"a":1} is placed at byte 4, its closing quote, as
    // the parser has read no further.
    if (!error_) error_ = flow::Error(log::Sprintf("invalid configuration at byte %d: %s", read_, what));
  }

  const Fields& top_;
  const std::size_t& read_;
  std::vector<Frame> frames_;
  int depth_ = 0;
  bool done_ = false;  // the first value is complete
  bool trailing_ = false;
  std::optional<flow::Error> syntax_;
  std::optional<flow::Error> error_;
};

}  // namespace

// Values are stored as they are parsed, so on failure the targets may already hold those that came
// before the error.
flow::Status decodeStrict(std::string_view text, const Fields& fields) {
  std::size_t read = 0;
  StrictHandler handler(fields, read);
  CountingIterator first(text.data(), &read), last(text.data() + text.size(), &read);
  // The returned flag is not needed, as the handler records each kind of failure itself.
  nlohmann::json::sax_parse(first, last, &handler);
  return handler.Result();
}

}  // namespace trelk
