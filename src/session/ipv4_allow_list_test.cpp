// The allow list of a session: what it parses, what it refuses, and which addresses its
// networks take in.

#include "session/ipv4_allow_list.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

in_addr Address(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return address;
}

TEST(Ipv4AllowList, RefusesWhatIsNotAnAddressOrANetwork) {
  const struct {
    std::string text;
    std::string error;
  } kCases[] = {
      {"", "not an IPv4 address or network: \"\""},
      {"10.0.0.1,", "not an IPv4 address or network: \"\""},
      {"10.0.0", "not an IPv4 address or network: \"10.0.0\""},
      {"10.0.0.256", "not an IPv4 address or network: \"10.0.0.256\""},
      {"10.0.0.0/33", "not an IPv4 address or network: \"10.0.0.0/33\""},
      {"10.0.0.0/", "not an IPv4 address or network: \"10.0.0.0/\""},
      {"10.0.0.0/-1", "not an IPv4 address or network: \"10.0.0.0/-1\""},
      {"10.0.0.0/024", "not an IPv4 address or network: \"10.0.0.0/024\""},
      {"10.0.0.0 /24", "not an IPv4 address or network: \"10.0.0.0 /24\""},
      {"studio-a", "not an IPv4 address or network: \"studio-a\""},
      {"::1", "not an IPv4 address or network: \"::1\""},
      {"10.0.0.1\x1B[2J", "not an IPv4 address or network: \"10.0.0.1\xEF\xBF\xBD[2J\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto list = Ipv4AllowList::parse(c.text);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text, c.error);
  }
}

TEST(Ipv4AllowList, TakesTheAddressesOfItsNetworks) {
  const auto list = Ipv4AllowList::parse(" 192.168.1.77/24 ,10.0.0.7, 172.16.0.0/12 ");
  ASSERT_TRUE(list) << list.error().text;
  // The bits past a prefix are cleared.
  EXPECT_EQ(list->networks().front(),
            (Ipv4AllowList::Network{.address = 0xC0A80100, .prefix_length = 24}));
  const struct {
    const char* address;
    bool allowed;
  } kCases[] = {
      {"192.168.1.0", true}, {"192.168.1.255", true},  {"192.168.2.1", false}, {"10.0.0.7", true},
      {"10.0.0.8", false},   {"172.31.255.255", true}, {"172.32.0.0", false},  {"127.0.0.1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(list->allows(Address(c.address)), c.allowed);
  }
  const auto everyone = Ipv4AllowList::parse("0.0.0.0/0");
  ASSERT_TRUE(everyone);
  EXPECT_TRUE(everyone->allows(Address("203.0.113.9")));
}

}  // namespace
}  // namespace quorvel
