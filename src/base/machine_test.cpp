#include "base/machine.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quorvel {
namespace {

TEST(Uuid, VersionFourWithRfcVariantAndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid uuid = new_uuid_v4();
    EXPECT_EQ(uuid[6] >> 4U, 4U);
    EXPECT_EQ(uuid[8] >> 6U, 2U);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000U);
}

TEST(Uuid, FormatsAsHyphenatedLowerHex) {
  Uuid uuid{};
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    uuid[i] = static_cast<std::uint8_t>(i * 17);
  }
  EXPECT_EQ(format_uuid(uuid), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(MachineName, IsTheHostNameAndNeverEmpty) {
  const std::string name = machine_name();
  EXPECT_FALSE(name.empty());
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') {
    EXPECT_EQ(name, host.data());
  }
}

}  // namespace
}  // namespace quorvel
