/*
 * Turns the messages between application and helper into lines of JSON and back. On the way out,
 * records and plist values become JSON, a builder such as request or okReply adds the members that
 * mark the kind of message, and encodeLine ends it with a newline. On the way in, bytes go to
 * LineReader::append, next cuts off one line at a time, and parseLine checks its size and depth
 * before building and classifying it. Bad input comes back as an empty optional or an error value,
 * so a caller has to check each result before using it.
 */
#include "vpn/helper_protocol.h"

#include <array>
#include <utility>

#include "values/json_read.h"

namespace trelk::vpn::helper {

namespace json = values::json;

namespace {

// The position of a character is its six-bit value. base64Digit holds the same mapping in reverse,
// so the two must change together.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63, for example 26 for 'a', or -1 for any other character. That includes '=', which
// the decoder handles before it asks.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The one member of a tagged value, or null when the object has not exactly one member.
const Json* onlyMember(const Json& json, std::string& tag) {
  // On failure `tag` stays as it was. The pointer returned below points into `json` and is valid
  // as long as that object is left alone.
  if (!json.is_object() || json.size() != 1) return nullptr;
  tag = json.begin().key();
  return &json.begin().value();
}

}  // namespace

std::string base64Encode(const plist::Data& bytes) {
  std::string out;
  // Rounds up to whole groups of three: 7 bytes give (7 + 2) / 3 * 4 = 12 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as an addition because size() - 3 would wrap around for fewer than three bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    // Cuts 24 bits into four digits, highest first: the bytes of "Man" give 19, 22, 5 and 46,
    // written TWFu.
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits fill one digit and two bits of the next; the other four are zero. "a" becomes
    // YQ==.
    const std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Sixteen bits need three digits, the last with two zero bits. "ab" becomes YWI=.
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<plist::Data> base64Decode(std::string_view text) {
  // Unpadded text is refused, and so are line breaks and blanks, which are not digits. An empty
  // text passes and gives empty data.
  if (text.size() % 4 != 0) return std::nullopt;
  plist::Data out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> digits{};
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding may stand only in the last two places of the last group. Elsewhere '=' is taken as
      // a digit and refused.
      if (c == '=' && last && k >= 2) {
        ++padding;
        digits[k] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // a digit after padding
      digits[k] = base64Digit(c);
      if (digits[k] < 0) return std::nullopt;
    }
    // YWI= gives 24, 22, 8 and 0, so n is 0x616200 and its low byte is zero. YWJ= would give
    // 0x616240 and is refused, though it would decode to the same two bytes.
    const std::uint32_t n = (digits[0] << 18) | (digits[1] << 12) | (digits[2] << 6) | digits[3];
    // Bits that padding drops must be zero, so every text has one reading.
    if ((padding == 2 && (n & 0xFFFF) != 0) || (padding == 1 && (n & 0xFF) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  }
  return out;
}

// Wraps each value in an object with one member named after its kind, at each level of nesting.
// The tag keeps data and text apart, which would both be plain strings in JSON.
Json plistToJson(const plist::Value& value) {
  switch (value.kind()) {
    case plist::Value::Kind::data:
      return {{"data", base64Encode(*value.asData())}};
    case plist::Value::Kind::text:
      return {{"text", *value.asText()}};
    case plist::Value::Kind::number:
      return {{"number", *value.asNumber()}};
    case plist::Value::Kind::boolean:
      return {{"boolean", *value.asBoolean()}};
    case plist::Value::Kind::list: {
      // Starts as an explicit array because a default Json is null: an empty list would otherwise
      // be written as null, which the reader refuses. The dictionary below needs the same care.
      Json items = Json::array();
      for (const auto& item : *value.asList()) items.push_back(plistToJson(item));
      return {{"list", std::move(items)}};
    }
    case plist::Value::Kind::dictionary: {
      Json entries = Json::object();
      for (const auto& [key, item] : *value.asDictionary()) entries[key] = plistToJson(item);
      return {{"dictionary", std::move(entries)}};
    }
  }
  // Reached only by a kind outside the switch. Null carries no tag, so plistFromJson would refuse
  // it.
  return Json();
}

namespace {

std::optional<plist::Value> plistFromJsonAt(const Json& json, std::size_t depth) {
  // Bounds the recursion, whatever the input. The outermost value counts as level 1 and each list
  // or dictionary adds one for its items.
  if (depth > kMaxPlistDepth) return std::nullopt;
  std::string tag;
  const Json* payload = onlyMember(json, tag);
  if (payload == nullptr) return std::nullopt;
  if (tag == "data") {
    if (!payload->is_string()) return std::nullopt;
    auto bytes = base64Decode(payload->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    return plist::Value::data(std::move(*bytes));
  }
  if (tag == "text") {
    if (!payload->is_string()) return std::nullopt;
    return plist::Value::text(payload->get<std::string>());
  }
  if (tag == "number") {
    if (!payload->is_number()) return std::nullopt;
    // Whole numbers are accepted too, but become doubles, so those beyond 2^53 may be rounded.
    return plist::Value::number(payload->get<double>());
  }
  if (tag == "boolean") {
    if (!payload->is_boolean()) return std::nullopt;
    return plist::Value::boolean(payload->get<bool>());
  }
  if (tag == "list") {
    if (!payload->is_array()) return std::nullopt;
    plist::List items;
    for (const auto& item : *payload) {
      auto value = plistFromJsonAt(item, depth + 1);
      // One unreadable item refuses the whole list, so a caller does not receive a shortened one.
      if (!value) return std::nullopt;
      items.push_back(std::move(*value));
    }
    return plist::Value::list(std::move(items));
  }
  if (tag == "dictionary") {
    if (!payload->is_object()) return std::nullopt;
    plist::Dictionary entries;
    for (const auto& [key, item] : payload->items()) {
      auto value = plistFromJsonAt(item, depth + 1);
      if (!value) return std::nullopt;
      entries.emplace(key, std::move(*value));
    }
    return plist::Value::dictionary(std::move(entries));
  }
  return std::nullopt;
}

}  // namespace

std::optional<plist::Value> plistFromJson(const Json& json) { return plistFromJsonAt(json, 1); }

Json ErrorInfo::toJson() const { return {{"domain", domain}, {"code", code}, {"message", message}}; }

std::optional<ErrorInfo> ErrorInfo::fromJson(const Json& value) {
  return json::decode(value, [](const Json& v) {
    json::requireObject(v);
    return ErrorInfo{json::requireString(v, "domain"), json::requireInt64(v, "code"),
                     json::requireString(v, "message")};
  });
}

Json ProtocolRecord::toJson() const {
  // The type is written for both cases because fromJson requires it; unset optional fields are
  // left out instead of being written as null.
  Json out = {{"type", tunnelProvider ? "tunnelProvider" : "other"}};
  if (providerBundleIdentifier) out["providerBundleIdentifier"] = *providerBundleIdentifier;
  if (serverAddress) out["serverAddress"] = *serverAddress;
  if (providerConfiguration)
    out["providerConfiguration"] = plistToJson(plist::Value::dictionary(*providerConfiguration));
  return out;
}

std::optional<ProtocolRecord> ProtocolRecord::fromJson(const Json& value) {
  return json::decode(value, [](const Json& v) {
    json::requireObject(v);
    ProtocolRecord out;
    const std::string type = json::requireString(v, "type");
    // A type unknown here is refused rather than read as "other", which would change its meaning
    // when the record is written again.
    if (type != "tunnelProvider" && type != "other") throw json::Unreadable("unknown protocol type");
    out.tunnelProvider = type == "tunnelProvider";
    out.providerBundleIdentifier = json::optionalString(v, "providerBundleIdentifier");
    out.serverAddress = json::optionalString(v, "serverAddress");
    if (const Json* configuration = json::member(v, "providerConfiguration")) {
      auto parsed = plistFromJson(*configuration);
      // The value must be readable and also a dictionary: {"text":"x"} is a valid tagged value,
      // yet no provider configuration.
      if (!parsed || parsed->asDictionary() == nullptr) throw json::Unreadable("bad provider configuration");
      out.providerConfiguration = *parsed->asDictionary();
    }
    return out;
  });
}

Json ConfigurationRecord::toJson() const {
  Json out = {{"localizedDescription", localizedDescription}, {"enabled", enabled}};
  if (identifier) out["identifier"] = *identifier;
  if (protocol) out["protocol"] = protocol->toJson();
  if (status) out["status"] = *status;
  return out;
}

std::optional<ConfigurationRecord> ConfigurationRecord::fromJson(const Json& value) {
  return json::decode(value, [](const Json& v) {
    json::requireObject(v);
    ConfigurationRecord out;
    // Identifier, protocol and status may be missing, as toJson omits them when unset; description
    // and enabled must be present.
    out.identifier = json::optionalString(v, "identifier");
    out.localizedDescription = json::requireString(v, "localizedDescription");
    out.enabled = json::require(v, "enabled", json::readBool);
    out.protocol = json::optionalRecord<ProtocolRecord>(v, "protocol");
    out.status = json::optional(v, "status", json::readInt64);
    return out;
  });
}

std::string encodeLine(const Json& message) {
  // Invalid UTF-8 is replaced rather than thrown: a message is never lost to a bad byte.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Json request(std::uint64_t id, std::string_view operation, Json arguments) {
  // Arguments that are no object are dropped. The id and operation are set afterwards, so they win
  // over arguments of the same name.
  Json out = arguments.is_object() ? std::move(arguments) : Json::object();
  out["id"] = id;
  out["op"] = operation;
  return out;
}

Json okReply(std::uint64_t id, Json results) {
  // Works as in request: an absent or non-object result still gives a valid reply, and "id" and
  // "ok" replace members of that name.
  Json out = results.is_object() ? std::move(results) : Json::object();
  out["id"] = id;
  out["ok"] = true;
  return out;
}

Json errorReply(std::uint64_t id, const ErrorInfo& error) {
  return {{"id", id}, {"ok", false}, {"error", error.toJson()}};
}

Json statusEvent(std::string_view identifier, std::int64_t status) {
  // Carries no id, since an event answers no request and parseLine refuses one that has an id.
  return {{"event", event::status}, {"identifier", identifier}, {"status", status}};
}

Json notificationEvent(std::string_view name) { return {{"event", event::notification}, {"name", name}}; }

void LineReader::append(std::string_view bytes) { buffer_.append(bytes); }

namespace {

// Walks a JSON text without building it, and stops where it nests or holds more than a message may.
class ShapeCheck final : public nlohmann::json_sax<Json> {
 public:
  explicit ShapeCheck(std::size_t maxValues) : maxValues_(maxValues) {}

  // The callbacks return false to stop the parser and record the cause here first; `fits` remains
  // when the whole text was walked.
  enum class Outcome { fits, malformed, tooDeep, tooMany };
  Outcome outcome = Outcome::fits;
  // The message's "id", once read.
  std::optional<std::uint64_t> id;

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t number) override {
    // Must come before Value(), which clears the mark. Negative numbers arrive through
    // number_integer, so they are not taken as an id.
    if (idNext_) id = number;
    return Value();
  }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t& name) override {
    // Depth 1 means a member of the outermost object: {"a":{"id":5},"id":7} yields 7.
    idNext_ = depth_ == 1 && name == "id";
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    outcome = Outcome::malformed;
    return false;
  }

 private:
  bool Value() {
    idNext_ = false;
    // Objects and arrays count as values, keys do not: {"a":[1,2]} counts four.
    if (++values_ <= maxValues_) return true;
    outcome = Outcome::tooMany;
    return false;
  }
  bool Open() {
    // Counting the container first also clears the id mark, so the 5 in {"id":[5]} is not mistaken
    // for the message's id.
    if (!Value()) return false;
    if (++depth_ <= kMaxMessageDepth) return true;
    outcome = Outcome::tooDeep;
    return false;
  }
  bool Close() {
    --depth_;
    return true;
  }

  std::size_t maxValues_;
  std::size_t values_ = 0;
  std::size_t depth_ = 0;
  bool idNext_ = false;
};

// The id lets the receiver of the error tell which request was unreadable; it stays empty when
// none was read.
std::unexpected<LineError> unreadable(std::string reason, std::optional<std::uint64_t> id = std::nullopt) {
  return std::unexpected(LineError{std::move(reason), id});
}

}  // namespace

std::optional<std::expected<std::string, LineReader::Error>> LineReader::next() {
  // Starts where the last search ended, so a long line arriving in many pieces is not searched
  // from its beginning each time.
  const std::size_t end = buffer_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    // The limit includes the newline. With a limit of 10, ten bytes without one can no longer
    // become a valid line, while nine bytes and a newline pass the check below. The buffer is kept
    // on error, so further calls report tooLarge again.
    if (buffer_.size() >= limit_) return std::unexpected(Error::tooLarge);
    return std::nullopt;
  }
  if (end + 1 > limit_) return std::unexpected(Error::tooLarge);
  // The line takes the buffer along, so a long one's room goes with it once it is handled.
  std::string rest = buffer_.substr(end + 1);
  std::string line = std::move(buffer_);
  line.resize(end);
  buffer_ = std::move(rest);
  // The remainder has not been searched yet and may already hold the next full line.
  scanned_ = 0;
  return line;
}

std::expected<Message, LineError> parseLine(std::string_view line, std::size_t maxValues) {
  ShapeCheck shape(maxValues);
  // The result is kept in shape.outcome, which also says why the walk stopped.
  Json::sax_parse(line.begin(), line.end(), &shape);
  switch (shape.outcome) {
    case ShapeCheck::Outcome::fits:
      break;
    case ShapeCheck::Outcome::malformed:
      return unreadable("not a JSON text");
    case ShapeCheck::Outcome::tooDeep:
      // The id is known only if it stood before the place where the walk stopped, so it may be
      // empty here.
      return unreadable("nests deeper than " + std::to_string(kMaxMessageDepth) + " levels", shape.id);
    case ShapeCheck::Outcome::tooMany:
      return unreadable("holds more than " + std::to_string(maxValues) + " values", shape.id);
  }
  // Builds the tree in a second pass, once its depth and number of values are known to be within
  // bounds.
  auto parsed = json::parse(line);
  if (!parsed) return unreadable("not a JSON text");
  if (!parsed->is_object()) return unreadable("not a JSON object");
  Message message{};
  const Json& body = *parsed;
  if (const Json* id = json::member(body, "id")) {
    // Refuses -1, 1.5 and "7" alike. The id is checked before the kind, so this holds for events
    // as well.
    if (!id->is_number_unsigned()) return unreadable("\"id\" is not an unsigned number");
    message.id = id->get<std::uint64_t>();
  }
  const Json* operation = json::member(body, "op");
  const Json* eventName = json::member(body, "event");
  const Json* ok = json::member(body, "ok");
  // The order decides when several markers are present: "op" makes a request even beside "ok", and
  // "ok" comes before "event".
  if (operation != nullptr) {
    if (!operation->is_string()) return unreadable("\"op\" is not a text");
    if (!message.id) return unreadable("a request without \"id\"");
    message.kind = Message::Kind::request;
    message.name = operation->get<std::string>();
  } else if (ok != nullptr) {
    if (!ok->is_boolean()) return unreadable("\"ok\" is not a Boolean");
    if (!message.id) return unreadable("a reply without \"id\"");
    message.kind = Message::Kind::reply;
    message.ok = ok->get<bool>();
    // A failed reply must explain itself, so a reply with ok false and no readable error is
    // refused; a successful one is not searched for an error.
    if (!message.ok) {
      const Json* error = json::member(body, "error");
      if (error == nullptr) return unreadable("a failed reply without \"error\"");
      message.error = ErrorInfo::fromJson(*error);
      if (!message.error) return unreadable("an unreadable \"error\"");
    }
  } else if (eventName != nullptr) {
    if (!eventName->is_string()) return unreadable("\"event\" is not a text");
    if (message.id) return unreadable("an event with \"id\"");
    message.kind = Message::Kind::event;
    message.name = eventName->get<std::string>();
  } else {
    return unreadable("neither request, reply nor event");
  }
  // Comes last because the pointers and `body` above look into this tree; the name and error were
  // copied out before.
  message.body = std::move(*parsed);
  return message;
}

}  // namespace trelk::vpn::helper
