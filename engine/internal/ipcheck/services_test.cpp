/*
 * Feeds literal response bodies to the parsers of the address services and compares either the
 * whole Info or the exact error text. The table tests build ParseCase rows and hand them to
 * ExpectParses with a lambda that fixes the label, so each expected error begins with that label.
 * The last two tests reach the parsers through Service objects instead: one shows that the service
 * name becomes the label, the other pins the order, URLs and names of DefaultServices.
 */
#include "ipcheck/services.h"

#include <gtest/gtest.h>

namespace trelk::ipcheck {
namespace {

// One row of a table. A row with want set never has its error looked at, which is why those rows
// pass an empty string there.
struct ParseCase {
  const char* name;
  std::string body;
  std::optional<Info> want;  // or the error below
  std::string error;
};

// Runs the rows in order. An ASSERT leaves only this function, so the first row that succeeds or
// fails against expectation ends the table, while a differing Info or message is recorded and the
// loop goes on.
void ExpectParses(const std::vector<ParseCase>& cases, const Parser& parse) {
  for (const ParseCase& c : cases) {
    // The assertions below are the same lines for every row, so the trace is what tells which row
    // failed.
    SCOPED_TRACE(c.name);
    flow::Result<Info> got = parse(c.body);
    if (c.want) {
      // This has to stop the function, because the next line dereferences the result.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// An Info with the other members left at their defaults, for bodies that tell no more than an
// address.
Info Address(std::string address) {
  Info info;
  info.Address = std::move(address);
  return info;
}

// The body must be one address and nothing else once the white space around it is gone. The result
// is the canonical spelling, so "2001:DB8:0:0::A" becomes "2001:db8::a", but a mapped IPv4 address
// keeps its IPv6 form. A lone line break counts as an empty body, not as a bad address.
TEST(ParseAddressText, TrimsAndCanonicalises) {
  const std::vector<ParseCase> cases = {
      {"v4 with a line break", "203.0.113.7\n", Address("203.0.113.7"), ""},
      {"surrounding white space", " \t203.0.113.7\r\n\n", Address("203.0.113.7"), ""},
      {"upper-case v6", "2001:DB8:0:0::A\n", Address("2001:db8::a"), ""},
      {"mapped v4 stays v6", "::FFFF:192.0.2.1", Address("::ffff:192.0.2.1"), ""},
      {"blank line", "\n", std::nullopt, "label: empty body"},
      {"empty", "", std::nullopt, "label: empty body"},
      {"a name", "exit.example.net", std::nullopt, "label: body is not an IP address"},
      {"html", "<html>203.0.113.7</html>", std::nullopt, "label: body is not an IP address"},
      {"two addresses", "203.0.113.7 203.0.113.8", std::nullopt, "label: body is not an IP address"},
      {"a zone", "fe80::1%eth0", std::nullopt, "label: body is not an IP address"},
      {"leading zero", "203.0.113.07", std::nullopt, "label: body is not an IP address"},
  };
  ExpectParses(cases, [](std::string_view body) { return ParseAddressText("label", body); });
}

// Leniency covers the keys' case, unknown members and null, but not types: a known member of the
// wrong type fails the whole body. A null at the top acts like an object without members and so
// fails for want of an address.
TEST(ParseJSONLocation, ReadsItsMembersLeniently) {
  // The members come from differently named keys: Region from "region_name", CountryCode from
  // "country_iso" and ISP from "asn_org". The body spells the address in upper case, so this also
  // checks that it is canonicalised.
  Info full;
  full.Address = "2001:db8::7";
  full.Hostname = "exit.example.net";
  full.City = "Amsterdam";
  full.Region = "North Holland";
  full.Country = "Netherlands";
  full.CountryCode = "NL";
  full.Postal = "1012";
  full.Latitude = 52.3759;
  full.Longitude = 4.8975;
  full.Timezone = "Europe/Amsterdam";
  full.ISP = "Example Net";
  full.ASN = "AS64500";
  Info upper = Address("2001:db8::7");
  upper.City = "Amsterdam";
  // Coordinates written without a decimal point are accepted too, a negative one included.
  Info integers = Address("203.0.113.7");
  integers.Latitude = 52;
  integers.Longitude = -4;
  // "city" and "CITY" name the same member, so the value that comes later in the body replaces the
  // earlier one.
  Info later = Address("203.0.113.7");
  later.City = "second";

  const std::vector<ParseCase> cases = {
      {"every member, unknown ones of any shape",
       R"({"ip":"2001:DB8::7","ip_decimal":42,"country":"Netherlands",
        "country_iso":"NL","country_eu":true,"region_name":"North Holland","region_code":"NH","zip_code":"1012",
        "city":"Amsterdam","latitude":52.3759,"longitude":4.8975,"time_zone":"Europe/Amsterdam","asn":"AS64500",
        "asn_org":"Example Net","hostname":"exit.example.net","user_agent":{"product":"x","list":[1,[2]]}})",
       full, ""},
      {"keys apart from case", R"({"IP":"2001:db8::7","City":"Amsterdam"})", upper, ""},
      {"integer coordinates", R"({"ip":"203.0.113.7","latitude":52,"longitude":-4})", integers, ""},
      {"a later duplicate wins", R"({"ip":"203.0.113.7","city":"first","CITY":"second"})", later, ""},
      {"null keeps the member", R"({"ip":"203.0.113.7","city":null,"latitude":null})", Address("203.0.113.7"),
       ""},
      {"trailing white space", "{\"ip\":\"203.0.113.7\"}\n", Address("203.0.113.7"), ""},
      {"no ip", R"({"city":"Amsterdam"})", std::nullopt, R"(loc: "" is not an IP address)"},
      {"ip not an address", R"({"ip":"exit.example.net"})", std::nullopt,
       R"(loc: "exit.example.net" is not an IP address)"},
      {"text for a number", R"({"ip":"203.0.113.7","latitude":"52.1"})", std::nullopt,
       R"(loc: "latitude" takes a number, not a text)"},
      {"number for a text", R"({"ip":"203.0.113.7","asn":64500})", std::nullopt,
       R"(loc: "asn" takes a text, not a number)"},
      {"object for a text", R"({"ip":{"v4":"203.0.113.7"}})", std::nullopt,
       R"(loc: "ip" takes a text, not an object)"},
      {"list at the top", R"(["203.0.113.7"])", std::nullopt, "loc: expected a JSON object, not a list"},
      {"text at the top", R"("203.0.113.7")", std::nullopt, "loc: expected a JSON object, not a text"},
      {"null at the top", "null", std::nullopt, R"(loc: "" is not an IP address)"},
  };
  ExpectParses(cases, [](std::string_view body) { return ParseJSONLocation("loc", body); });
}

// The bodies are an unclosed object, text after the object, a cut string, a byte that is not
// UTF-8, a number too large for a double, and nothing at all.
TEST(ParseJSONLocation, SyntaxErrorsAndCutBodiesFailWithTheDecodersText) {
  // The opening is 32 bytes long, so cutting the body at 16384 keeps 16352 of the x's and ends
  // inside the hostname, before its closing quote.
  const std::string cut = std::string(R"({"ip":"203.0.113.7","hostname":")") + std::string(20000, 'x');
  for (const std::string& body :
       {std::string("{\"ip\":\"203.0.113.7\""), std::string("{\"ip\":\"203.0.113.7\"} x"),
        cut.substr(0, 16384), std::string("{\"ip\":\"\xff\"}"), std::string("{\"latitude\":1e999}"),
        std::string("")}) {
    // One body is 16384 bytes long, so the trace quotes just the start.
    SCOPED_TRACE(body.substr(0, 40));
    flow::Result<Info> got = ParseJSONLocation("loc", body);
    ASSERT_FALSE(got);
    // Only the prefix is compared, as the rest is the decoder's own wording. That wording must
    // come without the "[json.exception" tag with which the JSON library begins its messages.
    EXPECT_TRUE(got.error().Message().starts_with("loc: invalid JSON: ")) << got.error().Message();
    EXPECT_EQ(got.error().Message().find("[json.exception"), std::string::npos);
  }
}

// Keys match in any case, but the status value must be exactly "success". The error quotes the
// status whatever was wrong, so a body that lacks only the query reports "success".
TEST(ParseStatusJSON, NeedsSuccessAndAQuery) {
  // Latitude and Longitude stay at their defaults although the body has "lat" and "lon". Region
  // comes from "regionName", not "region", and ASN takes the whole of "as", name included.
  Info full;
  full.Address = "203.0.113.7";
  full.City = "Amsterdam";
  full.Region = "North Holland";
  full.Country = "Netherlands";
  full.CountryCode = "NL";
  full.Postal = "1012";
  full.Timezone = "Europe/Amsterdam";
  full.ISP = "Example Net";
  full.Organization = "Example Org";
  full.ASN = "AS64500 Example Net";

  const std::vector<ParseCase> cases = {
      {"every member; lat and lon are not read",
       R"({"status":"success","country":"Netherlands","countryCode":"NL",
        "region":"NH","regionName":"North Holland","city":"Amsterdam","zip":"1012","lat":52.37,"lon":4.89,
        "timezone":"Europe/Amsterdam","isp":"Example Net","org":"Example Org","as":"AS64500 Example Net",
        "query":"203.0.113.7"})",
       full, ""},
      {"the query is taken as given", R"({"status":"success","query":"not checked"})", Address("not checked"),
       ""},
      {"keys apart from case", R"({"STATUS":"success","Query":"203.0.113.7"})", Address("203.0.113.7"), ""},
      {"fail status", R"({"status":"fail","message":"private range","query":"10.0.0.1"})", std::nullopt,
       R"(st: status "fail")"},
      {"status in other case", R"({"status":"Success","query":"203.0.113.7"})", std::nullopt,
       R"(st: status "Success")"},
      {"no query", R"({"status":"success"})", std::nullopt, R"(st: status "success")"},
      {"no status", R"({"query":"203.0.113.7"})", std::nullopt, R"(st: status "")"},
      {"wrong type", R"({"status":true})", std::nullopt, R"(st: "status" takes a text, not a Boolean)"},
  };
  ExpectParses(cases, [](std::string_view body) { return ParseStatusJSON("st", body); });
}

// The bodies are chosen to be refused, because the label shows only in an error.
TEST(Services, ParseWithTheirNamesAsLabels) {
  EXPECT_EQ(plainTextService("p.example", "https://p.example/ip").Parse("x").error().Message(),
            "p.example: body is not an IP address");
  EXPECT_EQ(bareTextService("b.example", "https://b.example/").Parse("").error().Message(),
            "b.example: empty body");
  EXPECT_EQ(jsonLocationService("j.example", "https://j.example/json").Parse("{}").error().Message(),
            R"(j.example: "" is not an IP address)");
  EXPECT_EQ(statusJSONService("s.example", "http://s.example/json").Parse("{}").error().Message(),
            R"(s.example: status "")");
}

// The hosts are macros that the compiler joins to the neighbouring literals, so each must expand
// to a string literal.
TEST(DefaultServices, AreTheFourHostsOfTheBuildInTheirOrder) {
  const std::vector<Service> services = DefaultServices();
  // The indexing below needs exactly four entries, so a different count ends the test here.
  ASSERT_EQ(services.size(), 4u);
  const std::vector<std::string> urls = {
      "https://" TRELK_IPCHECK_LOCATION_HOST "/json", "https://" TRELK_IPCHECK_PLAIN_HOST "/ip",
      "https://" TRELK_IPCHECK_BARE_HOST "/", "http://" TRELK_IPCHECK_STATUS_HOST "/json"};
  const std::vector<std::string> names = {TRELK_IPCHECK_LOCATION_HOST, TRELK_IPCHECK_PLAIN_HOST,
                                          TRELK_IPCHECK_BARE_HOST, TRELK_IPCHECK_STATUS_HOST};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(services[i].URL, urls[i]);
    EXPECT_EQ(services[i].Name, names[i]);
  }
  // Each position parses its own body shape.
  EXPECT_TRUE(services[0].Parse(R"({"ip":"203.0.113.7"})"));
  EXPECT_TRUE(services[1].Parse("203.0.113.7\n"));
  EXPECT_TRUE(services[2].Parse("203.0.113.7"));
  EXPECT_TRUE(services[3].Parse(R"({"status":"success","query":"203.0.113.7"})"));
  // A bare address has to fail here, which shows that the last position does not hold one of the
  // text parsers.
  EXPECT_FALSE(services[3].Parse("203.0.113.7"));
}

}  // namespace
}  // namespace trelk::ipcheck
