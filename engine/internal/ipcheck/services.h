// The address-information services that the check asks for the exit address, and the parsers of
// their replies. Each reply parser is given the body as read (at most the body cap) and gives an
// exit-address record or an error that begins with the service's label.
#ifndef TRELK_IPCHECK_SERVICES_H
#define TRELK_IPCHECK_SERVICES_H

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "flow/error.h"
#include "ipcheck/info.h"

namespace trelk::ipcheck {

using Parser = std::function<flow::Result<Info>(std::string_view body)>;

struct Service {
  std::string Name;  // the service's host name; it labels the service's errors
  std::string URL;   // what to fetch
  Parser Parse;
};

// A JSON object with the address and its location ("ip", "city", "region_name", "latitude", ...).
Service jsonLocationService(std::string name, std::string url);
// The address as text.
Service plainTextService(std::string name, std::string url);
Service bareTextService(std::string name, std::string url);
// A JSON object with "status" "success", the address as "query" and its location.
Service statusJSONService(std::string name, std::string url);

// The four public services, always asked in this order: the location JSON over HTTPS at "/json",
// the address text over HTTPS at "/ip" and at the root, the status JSON over plain HTTP at
// "/json". Their hosts are build settings.
std::vector<Service> DefaultServices();

flow::Result<Info> ParseJSONLocation(std::string_view label, std::string_view body);
// The body without white space at either end must be an IPv4 or IPv6 address.
flow::Result<Info> ParseAddressText(std::string_view label, std::string_view body);
flow::Result<Info> ParseStatusJSON(std::string_view label, std::string_view body);

// One member of a service's JSON object and where its value goes.
struct Member {
  std::string_view key;
  std::variant<std::string*, double*> target;
};

// Decodes one JSON object leniently: keys are matched to members without regard to ASCII letter
// case (a later duplicate wins), unknown keys are ignored whatever their value, a null leaves
// the member as it is. A syntax error, a value of the wrong type for its member, a top-level
// value that is no object and anything but white space after it fail.
flow::Status DecodeLenient(std::string_view text, const std::vector<Member>& members);

}  // namespace trelk::ipcheck

#endif
