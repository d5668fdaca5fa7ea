/*
 * Turns an Info record into an ordered JSON object; the two Put overloads drop empty texts and
 * zero numbers, so the address is the one key sure to appear.
 */
#include "ipcheck/info.h"

namespace trelk::ipcheck {
namespace {

void Put(nlohmann::ordered_json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

void Put(nlohmann::ordered_json& out, const char* key, double value) {
  if (value != 0) out[key] = value;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Info& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Set directly and not through Put, so that an empty address still yields its key.
  out["address"] = info.Address;
  Put(out, "hostname", info.Hostname);
  Put(out, "city", info.City);
  Put(out, "region", info.Region);
  Put(out, "country", info.Country);
  Put(out, "countryCode", info.CountryCode);
  Put(out, "postal", info.Postal);
  Put(out, "latitude", info.Latitude);
  Put(out, "longitude", info.Longitude);
  Put(out, "timezone", info.Timezone);
  Put(out, "isp", info.ISP);
  Put(out, "organization", info.Organization);
  Put(out, "asn", info.ASN);
  return out;
}

}  // namespace trelk::ipcheck
