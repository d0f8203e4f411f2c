// What one port's announcement looks like, and how peer addresses are shown.

#include "discovery/announcement.hpp"

#include <gtest/gtest.h>

#include <array>

#include "discovery/peer_address.hpp"

namespace quorvel {
namespace {

TEST(Announcement, HostNameGetsLocalOnce) {
  const struct {
    const char* machine;
    const char* host;
  } kCases[] = {
      {"studio", "studio.local."},
      {"studio.local", "studio.local."},
      {"studio.local.", "studio.local."},
      {"studio.LOCAL", "studio.LOCAL.local."},  // the rule is exact, as other engines apply it
      {"my.studio", "my.studio.local."},
      {"", ".local."},
  };
  for (const auto& c : kCases) {
    // Names the row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(announced_host_name(c.machine), c.host);
  }
}

TEST(Announcement, CarriesPortNameModeAndMachineName) {
  const ServiceAnnouncement a = make_announcement("midi_sync", "TX", "10.0.0.2", 47910, "stage");
  // The expected strings are written out instead of using kQuorvelServiceType, so a changed
  // constant fails here too.
  EXPECT_EQ(a.service_type, "_quorvel._udp.local.");
  EXPECT_EQ(a.instance_name, "midi_sync@stage");
  EXPECT_EQ(a.full_name(), "midi_sync@stage._quorvel._udp.local.");
  EXPECT_EQ(a.host_name, "stage.local.");
  EXPECT_EQ(a.address, "10.0.0.2");
  EXPECT_EQ(a.port, 47910);
  using Txt = std::vector<std::pair<std::string, std::string>>;
  // Vectors compare in order, so this fixes the sequence device, mode, hostname as well as the
  // values.
  EXPECT_EQ(a.txt, (Txt{{"device", "midi_sync"}, {"mode", "TX"}, {"hostname", "stage"}}));

  // Under another machine name everything that names the machine follows.
  const ServiceAnnouncement renamed = with_machine_name(a, "stage-2");
  EXPECT_EQ(renamed.instance_name, "midi_sync@stage-2");
  EXPECT_EQ(renamed.host_name, "stage-2.local.");
  EXPECT_EQ(renamed.address, "10.0.0.2");
  // Only the hostname entry moves to "stage-2"; device and mode must survive the rebuild from the
  // stored port_name and mode.
  EXPECT_EQ(renamed.txt, (Txt{{"device", "midi_sync"}, {"mode", "TX"}, {"hostname", "stage-2"}}));
}

TEST(Announcement, ASessionIsNamedForSessionClientsAndCarriesNoProperties) {
  const ServiceAnnouncement a = make_session_announcement("keys", "10.0.0.2", 5004, "studio-a");
  EXPECT_EQ(a.service_type, "_apple-midi._udp.local.");
  EXPECT_EQ(a.instance_name, "keys on studio-a");
  EXPECT_EQ(a.full_name(), "keys on studio-a._apple-midi._udp.local.");
  EXPECT_EQ(a.host_name, "studio-a.local.");
  EXPECT_EQ(a.address, "10.0.0.2");
  EXPECT_EQ(a.port, 5004);
  EXPECT_TRUE(a.txt.empty());

  // The rename has to pick the session maker by service type; the other maker would give
  // "keys@studio-a-2" and three properties.
  const ServiceAnnouncement renamed = with_machine_name(a, "studio-a-2");
  EXPECT_EQ(renamed.service_type, "_apple-midi._udp.local.") << "still a session";
  EXPECT_EQ(renamed.instance_name, "keys on studio-a-2");
  EXPECT_EQ(renamed.host_name, "studio-a-2.local.");
  EXPECT_EQ(renamed.port, 5004);
  EXPECT_TRUE(renamed.txt.empty());
}

TEST(PeerAddress, ShowsInterfaceOnlyForIpv6LinkLocal) {
  const std::array<std::uint8_t, 4> v4{10, 77, 0, 2};
  const std::array<std::uint8_t, 16> link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                                0,    0,    0, 0, 0, 0, 0, 1};
  // The upper edge of fe80::/10: only the top two bits of the second byte are fixed, at 10, so
  // 0xbf (10111111) still counts as link-local. A check for 0x80 alone would miss it.
  const std::array<std::uint8_t, 16> link_local_high{0xfe, 0xbf, 0, 0, 0, 0, 0, 0,
                                                     0,    0,    0, 0, 0, 0, 0, 2};
  // 0xfd lies outside fe80::/10, so the interface must not be shown.
  const std::array<std::uint8_t, 16> unique_local{0xfd, 0, 0, 0, 0, 0, 0, 0,
                                                  0,    0, 0, 0, 0, 0, 0, 2};
  // Neither the 4 bytes of IPv4 nor the 16 of IPv6: the expected text is empty, even with an
  // interface given.
  const std::array<std::uint8_t, 3> short_bytes{1, 2, 3};
  EXPECT_EQ(format_peer_address(v4, "eth0"), "10.77.0.2");
  EXPECT_EQ(format_peer_address(link_local, "eth0"), "fe80::1%eth0");
  EXPECT_EQ(format_peer_address(link_local_high, "en1"), "febf::2%en1");
  // Without an interface name the "%" must go as well.
  EXPECT_EQ(format_peer_address(link_local, ""), "fe80::1");
  EXPECT_EQ(format_peer_address(unique_local, "eth0"), "fd00::2");
  EXPECT_EQ(format_peer_address(short_bytes, "eth0"), "");
}

}  // namespace
}  // namespace quorvel
