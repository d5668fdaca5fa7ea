#include "checker/resolve.h"

#include <gtest/gtest.h>

#include <string>

namespace trelk::checker {
namespace {

TEST(ResolveProxyHost, LiteralsGiveThemselvesInTheirFamilysList) {
  struct Case {
    std::string host;
    ResolvedHost want;
  };
  const Case cases[] = {
      {"127.0.0.1", {{"127.0.0.1"}, {"127.0.0.1"}, {}}},
      {"::1", {{"::1"}, {}, {"::1"}}},
  };
  for (const auto& c : cases) {
    auto got = resolveProxyHost(c.host);
    ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.host;
  }
}

TEST(ResolveProxyHost, NameFromTheHostsFileResolvesWithoutDuplicates) {
  auto got = resolveProxyHost("localhost");
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_FALSE(got->all.empty());
  EXPECT_EQ(got->all.size(), got->ipv4.size() + got->ipv6.size());
  for (std::size_t i = 0; i < got->all.size(); ++i) {
    for (std::size_t j = i + 1; j < got->all.size(); ++j) EXPECT_NE(got->all[i], got->all[j]);
  }
}

TEST(ResolveProxyHost, UnresolvableNameGivesTheResolversText) {
  // A label over 63 bytes never becomes a query, so nothing leaves the machine.
  const std::string host = std::string(70, 'a') + ".example";
  auto got = resolveProxyHost(host);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().host, host);
  EXPECT_FALSE(got.error().reason.empty());
  EXPECT_TRUE(got.error().description().starts_with("Could not resolve the proxy address " + host + ": "));
}

TEST(ResolveProxyHost, NulByteIsRefusedNotCutShort) {
  const std::string host("127.0.0.1\0.evil", 15);
  auto got = resolveProxyHost(host);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().host, host);
  EXPECT_EQ(got.error().reason, "the host name holds a NUL byte");
}

}  // namespace
}  // namespace trelk::checker
