/*
 * Compares the exact text that ToJSON gives for a full, a sparse and an empty record, which pins
 * both the order of the keys and the omissions.
 */
#include "ipcheck/info.h"

#include <gtest/gtest.h>

namespace trelk::ipcheck {
namespace {

TEST(InfoJSON, KeepsFieldOrderAndLeavesOutEmptyFields) {
  // The values are positional and follow the declaration order of Info, so a field inserted or
  // moved there shifts them here.
  Info full{
      "203.0.113.7", "exit.example.net", "Amsterdam",   "North Holland", "Netherlands", "NL", "1012", 52.5,
      -4.25,         "Europe/Amsterdam", "Example Net", "Example Org",   "AS64500"};
  EXPECT_EQ(
      ToJSON(full).dump(),
      R"({"address":"203.0.113.7","hostname":"exit.example.net","city":"Amsterdam","region":"North Holland",)"
      R"("country":"Netherlands","countryCode":"NL","postal":"1012","latitude":52.5,"longitude":-4.25,)"
      R"("timezone":"Europe/Amsterdam","isp":"Example Net","organization":"Example Org","asn":"AS64500"})");

  Info sparse;
  sparse.Address = "2001:db8::1";
  sparse.Longitude = 0.5;  // a latitude of exactly 0 is left out with the other empty fields
  EXPECT_EQ(ToJSON(sparse).dump(), R"({"address":"2001:db8::1","longitude":0.5})");
  EXPECT_EQ(ToJSON(Info{}).dump(), R"({"address":""})");
}

}  // namespace
}  // namespace trelk::ipcheck
