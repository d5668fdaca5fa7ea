/*
 * Turns the replies of the address services into Info records and lists the services to ask. The
 * two JSON parsers build a table of members that point at local variables and pass it to
 * DecodeLenient, which drives a LenientHandler with nlohmann's SAX parser; the text parser only
 * trims and checks an address. The handler writes to its targets while parsing, so they may be
 * partly filled when decoding fails, and the parsers then return the error and drop the record.
 * Each factory binds the service's name into its parser as the label for errors.
 */
#include "ipcheck/services.h"

#include <asio/ip/address.hpp>
#include <optional>

#include "log/format.h"

namespace trelk::ipcheck {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Follows the whole value (so that syntax errors come first) and fills in the members of the
// top-level object.
class LenientHandler final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Only a reference is kept, so the member list and the variables it points at must outlive the
  // handler.
  explicit LenientHandler(const std::vector<Member>& members) : members_(members) {}

  // A syntax error wins over a type error found earlier in the text. That is why the value
  // callbacks note a type error and still return true: the parser has to reach the end to find
  // out.
  flow::Status Result() const {
    if (syntax_) return std::unexpected(*syntax_);
    if (error_) return std::unexpected(*error_);
    return {};
  }

  bool null() override {
    Scalar([](const Member&) {});  // a null member keeps its value; a null object is an empty one
    return true;
  }
  bool boolean(bool) override { return Value("a Boolean"); }
  bool number_integer(number_integer_t value) override { return Number(static_cast<double>(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Number(static_cast<double>(value)); }
  bool number_float(number_float_t value, const string_t&) override { return Number(value); }
  bool binary(binary_t&) override { return Value("binary data"); }

  bool string(string_t& value) override {
    if (depth_ == 0) return Value("a text");
    Scalar([&](const Member& m) {
      if (std::string* const* s = std::get_if<std::string*>(&m.target)) {
        **s = std::move(value);
      } else {
        Mismatch(m, "a text");
      }
    });
    return true;
  }

  // Depth 2 is reached by a container directly inside the top-level object, which is the value of
  // the pending key. Containers further down belong to a value already judged or ignored.
  bool start_object(std::size_t) override {
    if (++depth_ == 2 && pending_ != nullptr) Mismatch(*pending_, "an object");
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // The first test sees the depth before the increment and the second the depth after it: 0
    // means a list at the top level, 2 a list as a member's value.
    if (depth_++ == 0) {
      Fail("expected a JSON object, not a list");
    } else if (depth_ == 2 && pending_ != nullptr) {
      Mismatch(*pending_, "a list");
    }
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool key(string_t& key) override {
    // Keys of nested objects are skipped, so an inner "city" cannot fill the member of that name.
    if (depth_ != 1) return true;
    pending_ = nullptr;
    // An exact match is sought first and letter case is ignored only if there is none, so "City"
    // still finds "city". An unknown key leaves pending_ null, and its value is then ignored.
    for (const Member& m : members_) {
      if (m.key == key) pending_ = &m;
    }
    for (const Member& m : members_) {
      if (pending_ == nullptr && EqualFoldASCII(key, m.key)) pending_ = &m;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The parser's words without its "[json.exception...]" tag.
    std::string what = ex.what();
    if (const std::size_t tag = what.find("] ");
        what.starts_with("[json.exception.") && tag != std::string::npos) {
      what.erase(0, tag + 2);
    }
    syntax_ = flow::Error("invalid JSON: " + what);
    return false;
  }

 private:
  // Applies only to a value directly inside the top-level object, under a known key, and only
  // while no type error is noted. After the first such error no further target is written.
  template <class Apply>
  void Scalar(Apply apply) {
    if (depth_ == 1 && pending_ != nullptr && !error_) apply(*pending_);
  }

  bool Value(const char* got) {
    if (depth_ == 0) {
      Fail(log::Sprintf("expected a JSON object, not %s", got));
    } else {
      Scalar([&](const Member& m) { Mismatch(m, got); });
    }
    return true;
  }

  bool Number(double value) {
    if (depth_ == 0) return Value("a number");
    Scalar([&](const Member& m) {
      if (double* const* d = std::get_if<double*>(&m.target)) {
        **d = value;
      } else {
        Mismatch(m, "a number");
      }
    });
    return true;
  }

  void Mismatch(const Member& m, const char* got) {
    Fail(log::Sprintf("%q takes %s, not %s", m.key,
                      std::holds_alternative<double*>(m.target) ? "a number" : "a text", got));
  }

  void Fail(std::string what) {
    // The first error is kept; later ones would only hide where the trouble began.
    if (!error_) error_ = flow::Error(std::move(what));
  }

  const std::vector<Member>& members_;
  const Member* pending_ = nullptr;
  // The number of open objects and lists: 0 outside the top-level value, 1 directly inside it.
  int depth_ = 0;
  std::optional<flow::Error> syntax_;
  std::optional<flow::Error> error_;
};

// The canonical text of an IPv4 or IPv6 address (lower case, zeros compressed), if text is one.
std::optional<std::string> CanonicalAddress(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;  // an exit address has no zone
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address.to_string();
}

flow::Error Labelled(std::string_view label, const flow::Error& cause) {
  return flow::Errorf("%s: %w", label, cause);
}

}  // namespace

flow::Status DecodeLenient(std::string_view text, const std::vector<Member>& members) {
  LenientHandler handler(members);
  // The returned flag is not needed, because the handler keeps the errors itself. sax_parse is
  // strict by default, so text left over after the object is reported as a syntax error.
  nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &handler);
  return handler.Result();
}

flow::Result<Info> ParseJSONLocation(std::string_view label, std::string_view body) {
  std::string ip;
  Info info;
  const std::vector<Member> members = {
      {"ip", &ip},
      {"hostname", &info.Hostname},
      {"city", &info.City},
      {"region_name", &info.Region},
      {"country", &info.Country},
      {"country_iso", &info.CountryCode},
      {"zip_code", &info.Postal},
      {"latitude", &info.Latitude},
      {"longitude", &info.Longitude},
      {"time_zone", &info.Timezone},
      {"asn", &info.ASN},
      {"asn_org", &info.ISP},
  };
  if (flow::Status s = DecodeLenient(body, members); !s) return std::unexpected(Labelled(label, s.error()));
  // A reply without "ip", or with a null one, leaves ip empty, which is no address and so fails
  // here.
  const std::optional<std::string> address = CanonicalAddress(ip);
  if (!address) return std::unexpected(flow::Errorf("%s: %q is not an IP address", label, ip));
  info.Address = *address;
  return info;
}

flow::Result<Info> ParseAddressText(std::string_view label, std::string_view body) {
  const std::string_view space = " \t\n\v\f\r";
  const std::size_t first = body.find_first_not_of(space);
  if (first == std::string_view::npos) return std::unexpected(flow::Errorf("%s: empty body", label));
  const std::string_view text = body.substr(first, body.find_last_not_of(space) - first + 1);
  const std::optional<std::string> address = CanonicalAddress(text);
  if (!address) return std::unexpected(flow::Errorf("%s: body is not an IP address", label));
  Info info;
  info.Address = *address;
  return info;
}

flow::Result<Info> ParseStatusJSON(std::string_view label, std::string_view body) {
  std::string status, query;
  Info info;
  const std::vector<Member> members = {
      {"status", &status},
      {"query", &query},
      {"country", &info.Country},
      {"countryCode", &info.CountryCode},
      {"regionName", &info.Region},
      {"city", &info.City},
      {"zip", &info.Postal},
      {"timezone", &info.Timezone},
      {"isp", &info.ISP},
      {"org", &info.Organization},
      {"as", &info.ASN},
  };
  if (flow::Status s = DecodeLenient(body, members); !s) return std::unexpected(Labelled(label, s.error()));
  // A reply without "status" leaves the text empty and fails as well. The location members may be
  // missing, but the address may not.
  if (status != "success" || query.empty())
    return std::unexpected(flow::Errorf("%s: status %q", label, status));
  info.Address = std::move(query);  // as the service gives it
  return info;
}

Service jsonLocationService(std::string name, std::string url) {
  // The lambda takes its own copy of name, because the next line moves name into the Service. The
  // label thus lives as long as the parser.
  Parser parse = [name](std::string_view body) { return ParseJSONLocation(name, body); };
  return {std::move(name), std::move(url), std::move(parse)};
}

Service plainTextService(std::string name, std::string url) {
  Parser parse = [name](std::string_view body) { return ParseAddressText(name, body); };
  return {std::move(name), std::move(url), std::move(parse)};
}

Service bareTextService(std::string name, std::string url) {
  return plainTextService(std::move(name), std::move(url));
}

Service statusJSONService(std::string name, std::string url) {
  Parser parse = [name](std::string_view body) { return ParseStatusJSON(name, body); };
  return {std::move(name), std::move(url), std::move(parse)};
}

std::vector<Service> DefaultServices() {
  return {
      jsonLocationService(TRELK_IPCHECK_LOCATION_HOST, "https://" TRELK_IPCHECK_LOCATION_HOST "/json"),
      plainTextService(TRELK_IPCHECK_PLAIN_HOST, "https://" TRELK_IPCHECK_PLAIN_HOST "/ip"),
      bareTextService(TRELK_IPCHECK_BARE_HOST, "https://" TRELK_IPCHECK_BARE_HOST "/"),
      statusJSONService(TRELK_IPCHECK_STATUS_HOST, "http://" TRELK_IPCHECK_STATUS_HOST "/json"),
  };
}

}  // namespace trelk::ipcheck
