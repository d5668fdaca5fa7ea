/*
 * Checks the resolver wrapper against the machine's real resolver, without a fake in between.
 * Where a test needs fixed answers, resolveWith mounts a hosts file of its own over /etc/hosts and
 * brings the result back as text. The other tests use numeric hosts, localhost or names that must
 * fail, so no outside name server is needed.
 */
#include "checker/resolve.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/own_mounts.h"

namespace trelk::checker {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the type's own
// namespace and outside the anonymous one.
void PrintTo(const ResolvedHost& host, std::ostream* out) {
  for (const auto* list : {&host.all, &host.ipv4, &host.ipv6}) {
    *out << "[";
    for (const auto& address : *list) *out << " " << address;
    *out << " ]";
  }
}

namespace {

// Works as a pair with split: addresses hold no spaces, and an empty list gives an empty line that
// split turns back into an empty list.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += text + " ";
  return out;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Resolves `host` as the system does, with `hosts` in place of /etc/hosts when it is given: the
// resolver itself then returns what the file lists, duplicates included.
std::expected<ResolvedHost, std::string> resolveWith(const std::string& host,
                                                     const std::optional<std::string>& hosts) {
  if (!hosts) {
    auto got = resolveProxyHost(host);
    if (!got) return std::unexpected(got.error().description());
    return *got;
  }
  // The process id keeps test processes that run at the same time from sharing a file.
  const auto file = std::filesystem::temp_directory_path() / ("trelk-hosts-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the file is mounted.
  std::ofstream(file) << *hosts;
  auto lists = trelk::testing::inOwnMounts([&]() -> trelk::testing::ChildResult {
    if (::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      return std::unexpected(std::string("bind the hosts file: ") + std::strerror(errno));
    }
    auto got = resolveProxyHost(host);
    if (!got) return std::unexpected(got.error().description());
    // The callback returns one text, so the lists travel as three lines in the order all, ipv4,
    // ipv6, which the reads below repeat.
    return joined(got->all) + "\n" + joined(got->ipv4) + "\n" + joined(got->ipv6) + "\n";
  });
  // Comes before the error check so that a failed run leaves no file behind.
  std::filesystem::remove(file);
  if (!lists) return std::unexpected(lists.error());
  std::istringstream in(*lists);
  std::string all, ipv4, ipv6;
  std::getline(in, all);
  std::getline(in, ipv4);
  std::getline(in, ipv6);
  return ResolvedHost{split(all), split(ipv4), split(ipv6)};
}

TEST(ResolveProxyHost, EachAddressOnceAndInItsFamilysList) {
  struct Case {
    std::string host;
    std::optional<std::string> hosts;  // the hosts file the resolver reads; the system's when none
    ResolvedHost want;
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, {{"127.0.0.1"}, {"127.0.0.1"}, {}}},
      {"::1", std::nullopt, {{"::1"}, {}, {"::1"}}},
      // The resolver returns the address twice.
      {"twice.test", "192.0.2.7 twice.test\n192.0.2.7 twice.test\n", {{"192.0.2.7"}, {"192.0.2.7"}, {}}},
  };
  for (const auto& c : cases) {
    auto got = resolveWith(c.host, c.hosts);
    ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.host;
  }
}

TEST(ResolveProxyHost, NameFromTheHostsFileResolvesWithoutDuplicates) {
  auto got = resolveProxyHost("localhost");
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_FALSE(got->all.empty());
  // How many addresses localhost has depends on the machine, so only relations are tested: the
  // families add up to the whole, and no two entries are equal.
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
  // The wording belongs to the system's resolver, so the test asks only that there is some.
  EXPECT_FALSE(got.error().reason.empty());
  EXPECT_TRUE(got.error().description().starts_with("Could not resolve the proxy address " + host + ": "));
}

TEST(ResolveProxyHost, NulByteIsRefusedNotCutShort) {
  // The length is explicit, 9 + 1 + 5 = 15 bytes; without it the string would end at the NUL and
  // hold a plain address that resolves.
  const std::string host("127.0.0.1\0.evil", 15);
  auto got = resolveProxyHost(host);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().host, host);
  EXPECT_EQ(got.error().reason, "the host name holds a NUL byte");
}

}  // namespace
}  // namespace trelk::checker
