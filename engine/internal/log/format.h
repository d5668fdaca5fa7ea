// printf-style formatting for the engine's log lines and error texts.
//
// Placeholders: %d (decimal integer), %x (lower-case hexadecimal integer), %s and %v (a value's
// plain text form), %q (that text in double quotes with backslash escapes), %w (like %v; an error
// constructor uses it to find the wrapped cause), %% (a percent sign). A width and the 0 flag may
// stand between % and the verb ("%02x").
//
// Text forms: texts as they are; integers in decimal; bool as true/false; durations in compact
// unit form (250ms, 1.5s, 2m0s, 1h0m0s, 0s); IP addresses and endpoints in their standard form
// ("[2001:db8::1]:53"); std::error_code as its message; ranges as "[a b c]". A type of another
// package takes part by a member `String()`, or by a free function `AppendText(std::string&,
// const T&)` found by argument-dependent lookup.
#ifndef TRELK_LOG_FORMAT_H
#define TRELK_LOG_FORMAT_H

#include <asio/ip/address.hpp>
#include <asio/ip/basic_endpoint.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace trelk::log {

// Appends the compact text of a duration given in nanoseconds.
void AppendDuration(std::string& out, std::int64_t nanoseconds);
// Appends text in double quotes, escaping quotes, backslashes, control characters and invalid
// UTF-8.
void AppendQuoted(std::string& out, std::string_view text);
void AppendAddress(std::string& out, const asio::ip::address& address);
// Appends the shortest decimal text that reads back as the same double.
void AppendFloat(std::string& out, double value);

template <class T>
void AppendValue(std::string& out, const T& value);

namespace detail {

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

template <class T>
concept HasAppendText = requires(std::string& out, const T& v) {
  AppendText(out, v);
};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsEndpoint : std::false_type {};
template <class P>
struct IsEndpoint<asio::ip::basic_endpoint<P>> : std::true_type {};

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view> && !HasString<T>;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

}  // namespace detail

// One argument of a format, erased to what the formatter needs. It refers to the caller's value,
// so it lives only for the formatting call.
class Arg {
 public:
  enum class Type { kSigned, kUnsigned, kOther };

  template <class T>
  Arg(const T& value) : value_(&value), text_(&TextOf<T>) {  // NOLINT: implicit by design
    if constexpr (detail::Integer<T> || std::is_enum_v<T>) {
      using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                            std::type_identity<T>>::type;
      if constexpr (std::is_signed_v<U>) {
        type_ = Type::kSigned;
        signed_ = static_cast<std::int64_t>(static_cast<U>(value));
      } else {
        type_ = Type::kUnsigned;
        unsigned_ = static_cast<std::uint64_t>(static_cast<U>(value));
      }
    }
  }

  Type type() const { return type_; }
  std::int64_t signed_value() const { return signed_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  void AppendText(std::string& out) const { text_(out, value_); }

 private:
  template <class T>
  static void TextOf(std::string& out, const void* value) {
    AppendValue(out, *static_cast<const T*>(value));
  }

  const void* value_;
  void (*text_)(std::string&, const void*);
  Type type_ = Type::kOther;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
};

// Appends the formatted text to out. Returns the index of the argument that %w consumed, or -1.
int Format(std::string& out, std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  static constexpr int kNone = 0;
  const Arg list[] = {Arg(args)..., Arg(kNone)};  // the extra element keeps the array non-empty
  Format(out, format, std::span<const Arg>(list, sizeof...(A)));
  return out;
}

template <class T>
void AppendValue(std::string& out, const T& value) {
  if constexpr (detail::HasString<T>) {
    out += std::string_view(value.String());
  } else if constexpr (detail::HasAppendText<T>) {
    AppendText(out, value);
  } else if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::same_as<T, char>) {
    out += value;
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    out += value == nullptr ? "(null)" : value;
  } else if constexpr (detail::TextLike<T>) {
    out += std::string_view(value);
  } else if constexpr (detail::Integer<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_enum_v<T>) {
    out += std::to_string(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::floating_point<T>) {
    AppendFloat(out, static_cast<double>(value));
  } else if constexpr (detail::IsDuration<T>::value) {
    AppendDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(value).count());
  } else if constexpr (std::same_as<T, asio::ip::address>) {
    AppendAddress(out, value);
  } else if constexpr (std::same_as<T, asio::ip::address_v4> || std::same_as<T, asio::ip::address_v6>) {
    AppendAddress(out, asio::ip::address(value));
  } else if constexpr (detail::IsEndpoint<T>::value) {
    const asio::ip::address address = value.address();
    if (address.is_v6()) out += '[';
    AppendAddress(out, address);
    if (address.is_v6()) out += ']';
    out += ':';
    out += std::to_string(value.port());
  } else if constexpr (std::same_as<T, std::error_code>) {
    out += value.message();
  } else if constexpr (std::ranges::input_range<T>) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, item);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type: give it a String() member or AppendText");
  }
}

}  // namespace trelk::log

#endif
