// The exit-address record: the address that the internet sees behind a proxy, with what an
// address-information service knows about it.
#ifndef TRELK_IPCHECK_INFO_H
#define TRELK_IPCHECK_INFO_H

#include <nlohmann/json.hpp>
#include <string>

namespace trelk::ipcheck {

struct Info {
  std::string Address;  // always set
  std::string Hostname;
  std::string City;
  std::string Region;
  std::string Country;
  std::string CountryCode;
  std::string Postal;
  double Latitude = 0;
  double Longitude = 0;
  std::string Timezone;
  std::string ISP;
  std::string Organization;
  std::string ASN;

  bool operator==(const Info&) const = default;
};

// The record as a JSON object in field order; every field but "address" is left out when empty
// (the two numbers when zero).
nlohmann::ordered_json ToJSON(const Info& info);

}  // namespace trelk::ipcheck

#endif
