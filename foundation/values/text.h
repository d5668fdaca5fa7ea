#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The Unicode rules of the application's texts, over UTF-8. Bytes that are not valid UTF-8 count as
// ordinary characters: they are never trimmed and never match a character class.
namespace trelk::values::text {

// White space and line breaks: general category Z, U+000A to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t c);
// White space alone: general category Zs and U+0009.
bool isWhitespace(char32_t c);
// General categories L (letters), M (marks) and N (numbers), of any script.
bool isLetterMarkOrNumber(char32_t c);

std::string trimmingWhitespaceAndNewlines(std::string_view s);
std::string trimmingWhitespace(std::string_view s);
// Empty after trimming white space and line breaks.
bool isBlank(std::string_view s);

// Characters are user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view s);
std::string firstCharacter(std::string_view s);

// Full Unicode upper-case mapping in the root locale (so "ß" becomes "SS").
std::string uppercased(std::string_view s);

// The Unicode scalars of s; an invalid byte reads as U+FFFD.
std::u32string scalars(std::string_view s);
void appendUtf8(std::string& out, char32_t c);

// s as one inert log line: a value from outside can then neither start a line of its own nor drive
// a terminal. Line feed, carriage return and tab become \n, \r and \t, a backslash \\ (so that every
// backslash in the line starts an escape), other C0 controls, DEL and bytes that are not valid
// UTF-8 \xNN, C1 controls \u00NN. All other valid UTF-8 stays as it is.
std::string escapedForLog(std::string_view s);

}  // namespace trelk::values::text
