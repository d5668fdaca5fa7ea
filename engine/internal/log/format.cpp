/*
 * Builds text by appending to a string the caller owns, leaving what is already there. Format
 * walks its format string once and hands out the arguments in order; a mistake in the call shows
 * up in the text as a "%!" marker instead of stopping the output. The other functions append one
 * value each, and the quoting among them also serves the q verb.
 */
#include "log/format.h"

#include <charconv>
#include <cstdint>

namespace trelk::log {
namespace {

// Appends the decimal digits of v / 10^prec with the fraction's trailing zeros dropped.
void AppendFraction(std::string& out, std::uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads to at least prec + 1 digits, so that one is left before the point. For v = 5 and prec =
  // 3, "5" becomes "0005", which splits into "0" and "005" and gives "0.005".
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec - digits.size() + 1, '0');
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string fraction = digits.substr(digits.size() - prec);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  out += whole;
  // A fraction of zeros is empty by now, so 2000 with prec = 3 gives "2" without a point.
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
}

void AppendHex(std::string& out, std::uint64_t v) {
  // 64 bits take at most 16 hexadecimal digits, and to_chars adds no terminator.
  char buffer[17];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, 16);
  (void)ec;
  out.append(buffer, end);
}

// The length of the UTF-8 sequence at text[i], or 0 when it is not valid UTF-8.
std::size_t Utf8Length(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t n;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // The text ends before the sequence does.
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest code point that needs n bytes, indexed by n. It turns away overlong forms: C0 80
  // decodes to 0, below the 0x80 for two bytes. Surrogates and values past 0x10FFFF are refused as
  // well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendEscape(std::string& out, char prefix, std::uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Pads only what was appended from start on, counting bytes, not characters. Zeros go after a
// minus sign, so "-5" at width 4 becomes "-005".
void Pad(std::string& out, std::size_t start, std::size_t width, bool zero) {
  const std::size_t length = out.size() - start;
  if (length >= width) return;
  std::size_t at = start;
  if (zero && at < out.size() && out[at] == '-') ++at;
  out.insert(at, width - length, zero ? '0' : ' ');
}

}  // namespace

// Below one second a single unit with a fraction is used, so 1500 gives "1.5µs". From there on it
// is hours, minutes and seconds: 3661.5 seconds give "1h1m1.5s".
void AppendDuration(std::string& out, std::int64_t nanoseconds) {
  if (nanoseconds == 0) {
    out += "0s";
    return;
  }
  // The magnitude as unsigned, so that the most negative value has one too.
  std::uint64_t u = static_cast<std::uint64_t>(nanoseconds);
  if (nanoseconds < 0) {
    out += '-';
    u = ~u + 1;
  }
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1'000'000ULL) {
      AppendFraction(out, u, 3);
      out += "µs";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return;
  }
  const std::uint64_t totalSeconds = u / 1'000'000'000ULL;
  const std::uint64_t hours = totalSeconds / 3600;
  const std::uint64_t minutes = totalSeconds / 60 % 60;
  if (hours > 0) {
    out += std::to_string(hours);
    out += 'h';
  }
  // Minutes are written even when zero once there are hours, as in "1h0m0s".
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes);
    out += 'm';
  }
  // The remainder below a minute is still in nanoseconds, hence nine decimal places.
  AppendFraction(out, u % 60'000'000'000ULL, 9);
  out += 's';
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = Utf8Length(text, i, cp);
    // Only the one bad byte is escaped and decoding resumes at the next, so valid text after it
    // survives.
    if (n == 0) {
      AppendEscape(out, 'x', static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          AppendEscape(out, 'x', cp, 2);
        } else if (cp >= 0x80 && cp <= 0x9F) {
          AppendEscape(out, 'u', cp, 4);
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

void AppendAddress(std::string& out, const asio::ip::address& address) { out += address.to_string(); }

// Without a precision, to_chars gives the shortest text that reads back as the same double, which
// fits in the buffer.
void AppendFloat(std::string& out, double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

// Returns the index of the argument for the first w verb, or -1 without one.
int Format(std::string& out, std::string_view format, std::span<const Arg> args) {
  int wrapped = -1;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size();) {
    const char c = format[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    bool zero = false;
    std::size_t width = 0;
    // Only zeros before the width are the flag: "%04d" sets it with width 4, while the zero in
    // "%10d" belongs to the width.
    while (i < format.size() && format[i] == '0') {
      zero = true;
      ++i;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9')
      width = width * 10 + (format[i++] - '0');
    if (i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    // Takes no argument, so the next verb still gets the one that is due.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next];
    const std::size_t start = out.size();
    const bool integer = arg.type() != Arg::Type::kOther;
    const bool negative = arg.type() == Arg::Type::kSigned && arg.signed_value() < 0;
    // Negating in unsigned arithmetic also works for the smallest signed value, which has no
    // positive counterpart. For an argument that is not an integer the result goes unused.
    const std::uint64_t magnitude =
        arg.type() == Arg::Type::kUnsigned
            ? arg.unsigned_value()
            : (negative ? ~static_cast<std::uint64_t>(arg.signed_value()) + 1 : arg.signed_value());
    switch (verb) {
      case 'd':
      case 'x':
        if (!integer) {
          out += "%!";
          out += verb;
          out += '(';
          arg.AppendText(out);
          out += ')';
          break;
        }
        if (negative) out += '-';
        if (verb == 'd') {
          out += std::to_string(magnitude);
        } else {
          AppendHex(out, magnitude);
        }
        break;
      case 'q': {
        std::string text;
        arg.AppendText(text);
        AppendQuoted(out, text);
        break;
      }
      case 'w':
        // Later w verbs print their argument but do not change the result.
        if (wrapped < 0) wrapped = static_cast<int>(next);
        arg.AppendText(out);
        break;
      case 's':
      case 'v':
        arg.AppendText(out);
        break;
      default:
        out += "%!";
        out += verb;
        out += '(';
        arg.AppendText(out);
        out += ')';
    }
    // Runs for "%!" markers too. Text with the zero flag is padded with spaces, since zeros are
    // kept for integer arguments.
    Pad(out, start, width, zero && integer);
    ++next;
  }
  // Arguments without a verb are listed at the end, so they are not lost from the text.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      args[k].AppendText(out);
    }
    out += ')';
  }
  return wrapped;
}

}  // namespace trelk::log
