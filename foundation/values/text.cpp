/*
 * Works on UTF-8 text with ICU: trimming, counting and cutting by user-visible character,
 * upper-casing, conversion to and from scalars, and escaping for logs. Positions are byte offsets
 * throughout, and the decoding macros move them past one scalar at a time. Ill-formed bytes show
 * up as a negative scalar, and each function decides what becomes of them: trimming stops there,
 * `scalars` puts in a replacement character, and escapedForLog writes the bytes in hexadecimal.
 * Both trimming functions share one helper, and both character functions share forEachCharacter.
 */
#include "values/text.h"

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace trelk::values::text {
namespace {

using Predicate = bool (*)(char32_t);

// Ill-formed input gives a negative c, which must not reach the predicate as a huge char32_t; it
// never matches, so bad bytes are kept.
bool matches(UChar32 c, Predicate keep) { return c >= 0 && keep(static_cast<char32_t>(c)); }

// Moves a byte offset in from each end while the scalar there matches. For " a " begin goes from 0
// to 1 and end from 3 to 2, which leaves "a".
std::string trimming(std::string_view s, Predicate isTrimmed) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!matches(c, isTrimmed)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // With `begin` as the lower limit, the backward step cannot enter the part already trimmed; if
    // everything matched, the loop does not run and the result is empty.
    U8_PREV(bytes, begin, previous, c);
    if (!matches(c, isTrimmed)) break;
    end = previous;
  }
  return std::string(s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
struct TextCloser {
  void operator()(UText* t) const { utext_close(t); }
};

// Calls visit(begin, end) with the byte range of every extended grapheme cluster until it returns false.
template <class Visit>
void forEachCharacter(std::string_view s, Visit visit) {
  if (s.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the bytes of `s` in place, so the boundaries found are byte offsets into `s`.
  // It is declared before the iterator that uses it and is therefore closed after it.
  std::unique_ptr<UText, TextCloser> text(
      utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status));
  std::unique_ptr<UBreakIterator, BreakIteratorCloser> it(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  // ICU calls do nothing once `status` holds a failure, so one check after the three calls covers
  // them all.
  if (U_SUCCESS(status)) ubrk_setUText(it.get(), text.get(), &status);
  if (U_FAILURE(status)) {
    // ICU without its break data: fall back to one character per scalar rather than failing.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    int32_t i = 0;
    while (i < static_cast<int32_t>(s.size())) {
      const int32_t start = i;
      UChar32 c;
      U8_NEXT(bytes, i, static_cast<int32_t>(s.size()), c);
      if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(i))) return;
    }
    return;
  }
  int32_t start = ubrk_first(it.get());
  // Each boundary ends one character and starts the next. An "e" followed by U+0301 takes three
  // bytes and gives a single visit, (0, 3).
  for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; start = end, end = ubrk_next(it.get())) {
    if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(end))) return;
  }
}

}  // namespace

bool isWhitespaceOrNewline(char32_t c) {
  if ((c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0;
}

bool isWhitespace(char32_t c) {
  // Unicode classes the tab as a control character, so the category test below would miss it. Line
  // breaks are not matched by either test.
  if (c == 0x09) return true;
  return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isLetterMarkOrNumber(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::string trimmingWhitespaceAndNewlines(std::string_view s) { return trimming(s, isWhitespaceOrNewline); }

std::string trimmingWhitespace(std::string_view s) { return trimming(s, isWhitespace); }

bool isBlank(std::string_view s) { return trimmingWhitespaceAndNewlines(s).empty(); }

std::size_t characterCount(std::string_view s) {
  std::size_t count = 0;
  forEachCharacter(s, [&](std::size_t, std::size_t) {
    ++count;
    // Returning true goes on to the next character, so the whole text is counted.
    return true;
  });
  return count;
}

std::string firstCharacter(std::string_view s) {
  std::string first;
  forEachCharacter(s, [&](std::size_t begin, std::size_t end) {
    first = std::string(s.substr(begin, end - begin));
    // Returning false stops after the first character; for empty text the visitor never runs and
    // `first` stays empty.
    return false;
  });
  return first;
}

// Gives the text back unchanged when ICU reports a failure.
std::string uppercased(std::string_view s) {
  if (s.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return std::string(s);
  // Upper-casing can lengthen the text: U+0390 takes two bytes and becomes three scalars of two
  // bytes each.
  std::string out(s.size() * 3 + 4, '\0');
  int32_t length = ucasemap_utf8ToUpper(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                        static_cast<int32_t>(s.size()), &status);
  // On overflow ICU still returns the full length needed, so the second call gets a buffer of that
  // size. The status must be reset first, or that call would do nothing.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(length), '\0');
    length = ucasemap_utf8ToUpper(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                  static_cast<int32_t>(s.size()), &status);
  }
  ucasemap_close(map);
  if (U_FAILURE(status)) return std::string(s);
  // Cuts off the unused rest of the buffer, which would otherwise stay in the result as zero
  // bytes.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::u32string scalars(std::string_view s) {
  std::u32string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// Appends nothing when c is no valid scalar, such as the surrogate 0xD800 or a value above
// 0x10FFFF.
void appendUtf8(std::string& out, char32_t c) {
  std::uint8_t buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool failed = false;
  U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(c), failed);
  if (failed) return;
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::string escapedForLog(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [](std::string& out, std::string_view prefix, std::uint8_t byte) {
    out.append(prefix).push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  };
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // The ill-formed sequence may span several bytes, and each is written by itself: a lone FF
      // becomes \xff.
      for (int32_t j = start; j < i; ++j) hex(out, "\\x", bytes[j]);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == '\\') {
      // Doubled so that a backslash and an "n" in the text stay distinct from an escaped line
      // feed.
      out.append("\\\\");
    } else if (c < 0x20 || c == 0x7F) {
      hex(out, "\\x", static_cast<std::uint8_t>(c));
    } else if (c >= 0x80 && c < 0xA0) {
      hex(out, "\\u00", static_cast<std::uint8_t>(c));
    } else {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace trelk::values::text
