/*
 * Converts tunnel log records, the replies that carry them and the requests that ask for them to
 * and from JSON. A reply is read from bytes to JSON to entries, and each entry is read in two
 * stages. The envelope fields are strict, and a bad one fails the entry and with it the reply. The
 * body is lenient, and one that cannot be read leaves an unknown event in its place. Inside the
 * readers failures travel as json::Unreadable, gaining context on the way up, and the public
 * functions turn them into an error text or none.
 */
#include "tunnel/tunnel_log.h"

#include <utility>

#include "values/json_read.h"

namespace trelk::tunnel {

namespace json = values::json;
using json::Json;

// Inverse of text() below, and the two must change together. A stage that is written but not
// recognised here would make its "failed" record read back as unknown.
std::optional<FailureStage> failureStageFromText(std::string_view text) {
  if (text == "configuration") return FailureStage::configuration;
  if (text == "core") return FailureStage::core;
  if (text == "settings") return FailureStage::settings;
  return std::nullopt;
}

std::string_view text(FailureStage stage) {
  switch (stage) {
    case FailureStage::configuration:
      return "configuration";
    case FailureStage::core:
      return "core";
    case FailureStage::settings:
      return "settings";
  }
  // Reached only if the value is none of the enumerators; without it the function would run off
  // its end, which is undefined behaviour.
  return "configuration";
}

namespace {

// Merges several lambdas into one visitor with an overload for each event type. The lambdas below
// name their types and there is no catch-all, so a new alternative in the variant does not compile
// until each visit handles it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A required field whose failure names the key, so the log line says what was wrong.
template <class Read>
auto field(const Json& object, std::string_view key, Read read) {
  try {
    return json::require(object, key, read);
  } catch (const json::Unreadable& e) {
    // Each level adds its own prefix, so a bad field inside a reply ends up as: unreadable tunnel
    // log reply: entry 2: "seq": followed by the reader's message.
    throw json::Unreadable("\"" + std::string(key) + "\": " + e.what());
  }
}

// Must match the branches of readBody(), whose last return takes whatever is left as "stopped". A
// type added here alone would be read as a stop record.
bool isKnownType(std::string_view type) {
  return type == "sessionStarted" || type == "startCheck" || type == "failed" || type == "stopped";
}

// The event of a version-1 record of a known type, or none when its body is missing or bad.
std::optional<TunnelLogEvent> readBody(const std::string& type, const Json& record) {
  // What is thrown inside the lambda does not leave this function: decode() turns it into none,
  // and readEntry() then falls back to an unknown event.
  return json::decode(record, [&](const Json& object) -> TunnelLogEvent {
    const Json* body = json::member(object, "body");
    if (body == nullptr) throw json::Unreadable("no body");
    json::requireObject(*body);
    if (type == "sessionStarted")
      return {TunnelLogEvent::SessionStarted{json::requireUuid(*body, "profileID")}};
    if (type == "startCheck") {
      return {TunnelLogEvent::StartCheck{json::requireUuid(*body, "profileID"),
                                         json::requireString(*body, "proxyFingerprint"),
                                         json::requireRecord<profiles::ProxyCheck>(*body, "check")}};
    }
    if (type == "failed") {
      const auto stage = failureStageFromText(json::requireString(*body, "stage"));
      if (!stage) throw json::Unreadable("not a failure stage");
      return {TunnelLogEvent::Failed{*stage, json::requireString(*body, "reason")}};
    }
    return {TunnelLogEvent::Stopped{json::requireInt64(*body, "reason")}};
  });
}

TunnelLogEntry readEntry(const Json& value) {
  const Json& object = json::requireObject(value);
  TunnelLogEntry entry;
  // These five fields are read before the version is looked at, so a record of another version
  // must still carry them in this form.
  entry.version = field(object, "v", json::readInt64);
  entry.seq = field(object, "seq", json::readUInt64);
  entry.session = field(object, "session", json::readUuid);
  entry.recordedAt = field(object, "at", json::readDate);
  const std::string type = field(object, "type", json::readString);
  // The version is checked before the type, since a familiar type name proves nothing about
  // another format. Version 2 with type "failed" becomes Unknown "v2 failed".
  if (entry.version != tunnelLogVersion) {
    // Another format: its body may mean anything, so it is not looked at.
    entry.event = {TunnelLogEvent::Unknown{"v" + std::to_string(entry.version) + " " + type}};
  } else if (!isKnownType(type)) {
    entry.event = {TunnelLogEvent::Unknown{type}};
  } else {
    // A bad body costs only the event, not the record: "failed" with stage "Core" becomes Unknown
    // "failed", and its sequence number, session and time are kept.
    entry.event = readBody(type, object).value_or(TunnelLogEvent{TunnelLogEvent::Unknown{type}});
  }
  return entry;
}

}  // namespace

nlohmann::json TunnelLogEntry::toJson() const {
  Json out = {
      {"v", version}, {"seq", seq}, {"session", json::toJson(session)}, {"at", json::toJson(recordedAt)}};
  std::visit(Overloaded{
                 [&](const TunnelLogEvent::SessionStarted& e) {
                   out["type"] = "sessionStarted";
                   // The double braces matter: a list of key-value pairs becomes a JSON object,
                   // whereas a single pair of braces would make a two-element array.
                   out["body"] = {{"profileID", json::toJson(e.profileID)}};
                 },
                 [&](const TunnelLogEvent::StartCheck& e) {
                   out["type"] = "startCheck";
                   out["body"] = {{"profileID", json::toJson(e.profileID)},
                                  {"proxyFingerprint", e.proxyFingerprint},
                                  {"check", e.check.toJson()}};
                 },
                 [&](const TunnelLogEvent::Failed& e) {
                   out["type"] = "failed";
                   out["body"] = {{"stage", text(e.stage)}, {"reason", e.reason}};
                 },
                 [&](const TunnelLogEvent::Stopped& e) {
                   out["type"] = "stopped";
                   out["body"] = {{"reason", e.reason}};
                 },
                 [&](const TunnelLogEvent::Unknown& e) { out["type"] = e.type; },
             },
             event.payload);
  return out;
}

std::expected<TunnelLogEntry, std::string> TunnelLogEntry::fromJson(const nlohmann::json& value) {
  try {
    return readEntry(value);
  } catch (const json::Unreadable& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::ostream& operator<<(std::ostream& out, const TunnelLogEntry& entry) {
  out << "seq " << entry.seq << " ";
  std::visit(Overloaded{
                 [&](const TunnelLogEvent::SessionStarted&) { out << "sessionStarted"; },
                 [&](const TunnelLogEvent::StartCheck&) { out << "startCheck"; },
                 [&](const TunnelLogEvent::Failed&) { out << "failed"; },
                 [&](const TunnelLogEvent::Stopped&) { out << "stopped"; },
                 [&](const TunnelLogEvent::Unknown& e) { out << "unknown(" << e.type << ")"; },
             },
             entry.event.payload);
  return out;
}

nlohmann::json TunnelLogRead::toJson() const {
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(entry.toJson());
  return {{"entries", std::move(list)}, {"hasGap", hasGap}, {"wasReset", wasReset}};
}

std::expected<TunnelLogRead, std::string> TunnelLogRead::fromJson(const nlohmann::json& value) {
  try {
    const Json& object = json::requireObject(value);
    const Json& list = json::requireMember(object, "entries");
    if (!list.is_array()) throw json::Unreadable("\"entries\": not an array");
    TunnelLogRead read;
    read.entries.reserve(list.size());
    // Counts by index so that the error can name the record's position, starting from 0.
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto entry = TunnelLogEntry::fromJson(list[i]);
      if (!entry) throw json::Unreadable("entry " + std::to_string(i) + ": " + entry.error());
      read.entries.push_back(*std::move(entry));
    }
    read.hasGap = field(object, "hasGap", json::readBool);
    read.wasReset = field(object, "wasReset", json::readBool);
    return read;
  } catch (const json::Unreadable& e) {
    return std::unexpected("unreadable tunnel log reply: " + std::string(e.what()));
  }
}

std::expected<TunnelLogRead, std::string> TunnelLogRead::read(std::string_view bytes) {
  const auto parsed = json::parse(bytes);
  if (!parsed) return std::unexpected("the tunnel log reply is not valid JSON");
  return fromJson(*parsed);
}

std::string TunnelLogMessage::Request::encode() const {
  Json out = Json::object();
  // Tests for presence, not for the value: 0 is a sequence number like any other and is sent as
  // {"after":0}, while none is sent as {}.
  if (after) out["after"] = *after;
  return out.dump();
}

std::optional<TunnelLogMessage::Request> TunnelLogMessage::Request::read(std::string_view bytes) {
  const auto parsed = json::parse(bytes);
  // Bytes that are not JSON give no request at all, which differs from {}, a valid request whose
  // after is absent.
  if (!parsed) return std::nullopt;
  return json::decode(
      *parsed, [](const Json& object) { return Request{json::optional(object, "after", json::readUInt64)}; });
}

std::optional<std::string> tunnelLogNotificationName(std::optional<std::string_view> appGroupID) {
  // Only an absent identifier gives no name; an empty one that is present still gives
  // ".tunnel-log".
  if (!appGroupID) return std::nullopt;
  return std::string(*appGroupID) + ".tunnel-log";
}

}  // namespace trelk::tunnel
