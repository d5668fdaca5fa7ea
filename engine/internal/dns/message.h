#pragma once

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "flow/error.h"

namespace trelk::dns {

using flow::Result;

// Record types and classes the engine handles itself.
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t ClassIN = 1;

inline constexpr uint8_t RCodeSuccess = 0;
inline constexpr uint8_t RCodeServerFailure = 2;

// Longest name on the wire: its length bytes, labels and the root byte together.
inline constexpr size_t maxNameWire = 255;
inline constexpr size_t maxLabel = 63;

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;  // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  bool authenticData = false;
  bool checkingDisabled = false;
  uint8_t rcode = 0;  // 4 bits

  friend bool operator==(const Header&, const Header&) = default;
};

// Names are held in text form, fully qualified ("host.test.", the root is "."). A byte of a label
// that is a dot or a backslash is written with a backslash before it, and one outside the printable
// ASCII range (space and control bytes included) as a backslash and three decimal digits, so a
// name read off the wire can neither carry a space or line break into a request line nor read the
// same as a name of other labels.
struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = ClassIN;

  friend bool operator==(const Question&, const Question&) = default;
};

struct SVCParam {
  uint16_t key = 0;
  std::vector<uint8_t> value;

  friend bool operator==(const SVCParam&, const SVCParam&) = default;
};

// SVCB and HTTPS data: the target name is never compressed.
struct SVCB {
  uint16_t priority = 0;
  std::string target = ".";
  std::vector<SVCParam> params;  // in increasing key order

  friend bool operator==(const SVCB&, const SVCB&) = default;
};

struct Option {
  uint16_t code = 0;
  std::vector<uint8_t> data;

  friend bool operator==(const Option&, const Option&) = default;
};

// The OPT pseudo-record's options; its class field is the sender's UDP payload size.
struct OPT {
  std::vector<Option> options;

  friend bool operator==(const OPT&, const OPT&) = default;
};

// Data of any other type, kept and written as it is.
struct Raw {
  std::vector<uint8_t> bytes;

  friend bool operator==(const Raw&, const Raw&) = default;
};

using RData = std::variant<Raw, asio::ip::address_v4, asio::ip::address_v6, SVCB, OPT>;

struct Resource {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = ClassIN;
  uint32_t ttl = 0;
  RData data;

  friend bool operator==(const Resource&, const Resource&) = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Resource> answers, authorities, additionals;

  friend bool operator==(const Message&, const Message&) = default;
};

// Reads a whole message. Every length, count and compression pointer is checked against the
// message; a pointer must point before the name that uses it (so pointers cannot loop), a name may
// not exceed 255 bytes on the wire. Bytes after the last record are ignored.
Result<Message> Parse(std::span<const uint8_t> wire);
// Reads the header and at most `limit` questions; the record sections stay empty and unread.
Result<Message> ParseQuestions(std::span<const uint8_t> wire, size_t limit = SIZE_MAX);

// Writes a message, with names compressed when asked (the SVCB target never is). Fails on a name
// that is not a valid name in text form, data that does not match its record type, or a message
// over 65535 bytes.
Result<std::vector<uint8_t>> Build(const Message& message, bool compress = true);

// The wire form of a name in text form (a trailing dot is optional; "" and "." are the root).
Result<std::string> NameToWire(std::string_view name);

}  // namespace trelk::dns
