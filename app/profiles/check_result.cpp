/*
 * Builds the display texts of a proxy check, converts its records to and from JSON, and words its
 * errors. The display methods pass optional fields through appendPart and joinFlag, which drop
 * empty pieces, so a caller gets either a non-empty text or none. toJson leaves absent fields out
 * and fromJson reads the same keys back, so a key has to change in both places. ProxyCheck and
 * ProxyCheckResult nest an IPInfoResult record and reuse its conversion. Nothing here keeps state
 * between calls.
 */
#include "profiles/check_result.h"

#include "values/json_read.h"
#include "values/localized.h"
#include "values/text.h"

namespace trelk::profiles {
namespace {

namespace json = values::json;
namespace text = values::text;

// The flag for a present country code, else empty.
std::string flagText(const IPInfoResult& info) {
  if (!info.countryCode) return {};
  // A present but unusable code such as "usa" ends up like an absent one, so callers test only for
  // emptiness.
  return flagEmoji(*info.countryCode).value_or("");
}

// "flag rest", or whichever of the two is non-empty, or none.
std::optional<std::string> joinFlag(const std::string& flag, const std::string& rest) {
  if (!flag.empty() && !rest.empty()) return flag + " " + rest;
  if (!flag.empty()) return flag;
  if (!rest.empty()) return rest;
  return std::nullopt;
}

// The separator goes in only when something already stands before it, so an empty city with region
// "Texas" gives "Texas" and not ", Texas". A part made of blanks is not empty and is kept.
void appendPart(std::string& out, const std::optional<std::string>& part, std::string_view separator) {
  if (!part || part->empty()) return;
  if (!out.empty()) out += separator;
  out += *part;
}

void putOptional(nlohmann::json& out, const char* key, const auto& value) {
  // An absent value writes no key at all, not a null.
  if (value) out[key] = *value;
}

}  // namespace

std::optional<std::string> flagEmoji(std::string_view countryCode) {
  // Upper-casing comes before counting because it can change the length: "ß" is one scalar but
  // becomes "SS" and passes. Counting scalars instead of bytes keeps multi-byte letters from being
  // miscounted.
  const std::u32string letters = text::scalars(text::uppercased(countryCode));
  if (letters.size() != 2) return std::nullopt;
  std::string flag;
  for (const char32_t c : letters) {
    if (c < U'A' || c > U'Z') return std::nullopt;
    // The offset maps A to Z onto the 26 consecutive indicator symbols: U is 0x55, and 0x55 +
    // 0x1F1A5 = 0x1F1FA. The range check above must come first, or other characters would land
    // outside that block.
    text::appendUtf8(flag, c + 0x1F1A5);  // REGIONAL INDICATOR SYMBOL LETTER A is U+1F1E6
  }
  return flag;
}

std::optional<std::string> IPInfoResult::flagAndCountry() const {
  // The country is trimmed here but not in locationText. A country of blanks trims to nothing,
  // which leaves the flag alone, or none without a flag.
  return joinFlag(flagText(*this), country ? text::trimmingWhitespaceAndNewlines(*country) : "");
}

std::optional<std::string> IPInfoResult::locationText() const {
  std::string place;
  appendPart(place, city, ", ");
  appendPart(place, region, ", ");
  appendPart(place, country, ", ");
  return joinFlag(flagText(*this), place);
}

std::optional<std::string> IPInfoResult::networkText() const {
  std::string network;
  appendPart(network, isp, " \u00B7 ");
  appendPart(network, asn, " \u00B7 ");
  if (network.empty()) return std::nullopt;
  return network;
}

nlohmann::json IPInfoResult::toJson() const {
  nlohmann::json out{{"address", address}};
  putOptional(out, "hostname", hostname);
  putOptional(out, "city", city);
  putOptional(out, "region", region);
  putOptional(out, "country", country);
  putOptional(out, "countryCode", countryCode);
  putOptional(out, "postal", postal);
  putOptional(out, "latitude", latitude);
  putOptional(out, "longitude", longitude);
  putOptional(out, "timezone", timezone);
  putOptional(out, "isp", isp);
  putOptional(out, "organization", organization);
  putOptional(out, "asn", asn);
  return out;
}

std::optional<IPInfoResult> IPInfoResult::fromJson(const nlohmann::json& value) {
  // A missing or non-string address makes the whole result none, and so does an optional key of
  // the wrong type, such as a latitude given as text. A null counts as absent.
  return json::decode(value, [](const json::Json& o) {
    return IPInfoResult{.address = json::requireString(o, "address"),
                        .hostname = json::optionalString(o, "hostname"),
                        .city = json::optionalString(o, "city"),
                        .region = json::optionalString(o, "region"),
                        .country = json::optionalString(o, "country"),
                        .countryCode = json::optionalString(o, "countryCode"),
                        .postal = json::optionalString(o, "postal"),
                        .latitude = json::optionalDouble(o, "latitude"),
                        .longitude = json::optionalDouble(o, "longitude"),
                        .timezone = json::optionalString(o, "timezone"),
                        .isp = json::optionalString(o, "isp"),
                        .organization = json::optionalString(o, "organization"),
                        .asn = json::optionalString(o, "asn")};
  });
}

std::optional<ProxyCheck> ProxyCheck::newer(const std::optional<ProxyCheck>& stored,
                                            const std::optional<ProxyCheck>& incoming) {
  // With both absent this returns stored, which is itself none. Past the next line both are
  // present, so the comparison may dereference them.
  if (!incoming) return stored;
  if (!stored) return incoming;
  return incoming->checkedAt > stored->checkedAt ? incoming : stored;
}

nlohmann::json ProxyCheck::toJson() const {
  nlohmann::json out{{"info", info.toJson()}, {"checkedAt", json::toJson(checkedAt)}};
  putOptional(out, "udp", udp);
  return out;
}

std::optional<ProxyCheck> ProxyCheck::fromJson(const nlohmann::json& value) {
  return json::decode(value, [](const json::Json& o) {
    // The nested record keeps its own rule: an info object without an address makes the whole
    // check none.
    return ProxyCheck{.info = json::requireRecord<IPInfoResult>(o, "info"),
                      .checkedAt = json::requireDate(o, "checkedAt"),
                      .udp = json::optionalBool(o, "udp")};
  });
}

nlohmann::json ProxyCheckResult::toJson() const {
  // A default-constructed json value is null, so the explicit object makes a result with neither
  // field come out as {}.
  nlohmann::json out = nlohmann::json::object();
  if (ip) out["ip"] = ip->toJson();
  putOptional(out, "udp", udp);
  return out;
}

std::optional<ProxyCheckResult> ProxyCheckResult::fromJson(const nlohmann::json& value) {
  return json::decode(value, [](const json::Json& o) {
    // An absent ip is accepted, but an ip that is present without an address refuses the whole
    // result.
    return ProxyCheckResult{.ip = json::optionalRecord<IPInfoResult>(o, "ip"),
                            .udp = json::optionalBool(o, "udp")};
  });
}

std::ostream& operator<<(std::ostream& out, IPCheckError error) {
  switch (error) {
    case IPCheckError::allFailed:
      return out << "allFailed";
    case IPCheckError::invalidResponse:
      return out << "invalidResponse";
    case IPCheckError::cancelled:
      return out << "cancelled";
    case IPCheckError::unsupportedKind:
      return out << "unsupportedKind";
  }
  // Reached only by a value outside the enumerators; it writes no name.
  return out;
}

std::string checkErrorMessage(const ProxyConfigError& error) {
  std::string description = error.description();
  // The fallback keeps an error without a description from showing as a blank message.
  return description.empty() ? values::localized("CheckError", "Check failed") : description;
}

std::string checkErrorMessage(IPCheckError error) {
  switch (error) {
    case IPCheckError::allFailed:
      return values::localized("CheckError", "All services timed out");
    case IPCheckError::invalidResponse:
      return values::localized("CheckError", "Could not parse the response");
    case IPCheckError::cancelled:
      return values::localized("CheckError", "Cancelled");
    case IPCheckError::unsupportedKind:
      return values::localized("CheckError", "This proxy type is not supported yet");
  }
  return values::localized("CheckError", "Check failed");
}

}  // namespace trelk::profiles
