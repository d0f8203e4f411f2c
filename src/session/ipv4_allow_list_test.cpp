// The allow list of a session: which addresses its networks take in.

#include "session/ipv4_allow_list.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The result is in network byte order, while the networks below are written as plain numbers with
// the first octet highest. Text that does not parse is reported as a failure, but the test goes
// on.
in_addr Address(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return address;
}

TEST(Ipv4AllowList, TakesTheAddressesOfItsNetworks) {
  const Ipv4AllowList list({{.address = 0xC0A80100, .prefix_length = 24},
                            {.address = 0x0A000007, .prefix_length = 32},
                            {.address = 0xAC100000, .prefix_length = 12}});
  const struct {
    const char* address;
    bool allowed;
  } kCases[] = {
      {"192.168.1.0", true}, {"192.168.1.255", true},  {"192.168.2.1", false}, {"10.0.0.7", true},
      {"10.0.0.8", false},   {"172.31.255.255", true}, {"172.32.0.0", false},  {"127.0.0.1", false},
      {"7.0.0.10", false},  // 10.0.0.7 with its bytes the other way round
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(list.allows(Address(c.address)), c.allowed);
  }
  // A /0 prefix leaves no bits to compare, so any address matches.
  EXPECT_TRUE(Ipv4AllowList({{.address = 0, .prefix_length = 0}}).allows(Address("203.0.113.9")));
  EXPECT_FALSE(Ipv4AllowList({}).allows(Address("203.0.113.9")));
}

}  // namespace
}  // namespace quorvel
