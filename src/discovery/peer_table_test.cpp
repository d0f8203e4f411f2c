// The peer table's rules, driven by synthetic browse events.

#include "discovery/peer_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// Every table here starts with this as its own name, so an announcement carrying it leaves no
// entry until a rename gives the name away.
constexpr const char* kOwnHost = "studio";

// The full name and the TXT values come from the same device and host, so Removal("drums@stage")
// names the service that Announcement("drums", "tx", "stage", ...) resolved. The address is marked
// as IPv4; a test that needs other addresses overwrites the list afterwards.
ServiceResolved Announcement(const std::string& device, const std::string& mode,
                             const std::string& host, const std::string& ip,
                             std::uint16_t port = 47910) {
  return ServiceResolved{
      .full_name = device + "@" + host + "._quorvel._udp.local.",
      .txt = {{"device", device}, {"mode", mode}, {"hostname", host}},
      .addresses = {{true, ip}},
      .port = port,
  };
}

// Takes the "device@host" part and appends the service type. The test on DNS name matching builds
// its event by hand because it varies exactly that suffix.
ServiceRemoved Removal(const std::string& instance) {
  return ServiceRemoved{"_quorvel._udp.local.", instance + "._quorvel._udp.local."};
}

class PeerTableTest : public ::testing::Test {
 protected:
  // Applies the event and returns the lines it logged.
  std::vector<LogMessage> Apply(const BrowseEvent& event) { return table_.apply(event, announce_); }
  // One-way within a test: announcing starts off, and it decides only whether a new peer yields a
  // line, not whether it is stored.
  void StartAnnouncing() { announce_ = true; }
  std::vector<PeerDevice> Peers() const { return table_.peers(); }

  PeerTable table_{kOwnHost};
  bool announce_ = false;
};

TEST_F(PeerTableTest, NewPeerIsStoredQuietlyUntilAnnouncingThenLoggedAsPlain) {
  EXPECT_TRUE(Apply(Announcement("midi_sync", "rx", "stage", "10.0.0.2")).empty());
  StartAnnouncing();
  EXPECT_EQ(Apply(Announcement("drums", "tx", "stage", "10.0.0.2", 5004)),
            std::vector{LogMessage::plain("New peer found: drums (tx) on stage [10.0.0.2:5004]")});
  // Sorted by key, so "drums@stage" comes before "midi_sync@stage" although it was announced
  // second.
  EXPECT_EQ(Peers(), (std::vector<PeerDevice>{{"stage", "10.0.0.2", "drums", "tx", 5004},
                                              {"stage", "10.0.0.2", "midi_sync", "rx", 47910}}));
}

TEST_F(PeerTableTest, OwnHostNameIsNeverEnteredWhateverTheAddress) {
  StartAnnouncing();
  EXPECT_TRUE(Apply(Announcement("midi_sync", "tx", kOwnHost, "10.0.0.9")).empty());
  // The address is the one just ignored above, so the name alone decides; "Studio" makes the
  // single entry counted below.
  EXPECT_TRUE(Apply(Announcement("midi_sync", "tx", "Studio", "10.0.0.9")).size() == 1)
      << "the comparison is exact";
  EXPECT_EQ(table_.size(), 1U);
}

TEST_F(PeerTableTest, AfterARenameTheNewNameIsOwnAndTheOldOneAnotherMachine) {
  StartAnnouncing();
  // Before the rename "studio-2" is an ordinary remote machine, so it gets the entry that the
  // rename must then drop.
  ASSERT_EQ(Apply(Announcement("keys", "tx", "studio-2", "10.0.0.5")).size(), 1U);
  EXPECT_TRUE(Apply(Announcement("keys", "tx", kOwnHost, "10.0.0.2")).empty());

  EXPECT_TRUE(Apply(OwnNameChanged{kOwnHost, "studio-2"}).empty()) << "the daemon logs it";
  EXPECT_EQ(table_.own_hostname(), "studio-2");
  EXPECT_EQ(table_.size(), 0U) << "a peer of the new name is this engine from now on";
  EXPECT_TRUE(Apply(Announcement("keys", "tx", "studio-2", "10.0.0.5")).empty());
  // The same announcement was swallowed before the rename; now "studio" is a stranger and gets
  // both an entry and a line.
  EXPECT_EQ(Apply(Announcement("keys", "tx", kOwnHost, "10.0.0.2")),
            std::vector{LogMessage::plain("New peer found: keys (tx) on studio [10.0.0.2:47910]")});
  EXPECT_EQ(table_.peers_for_device("keys"), std::vector<RemotePeer>({{kOwnHost, "tx"}}));
}

TEST_F(PeerTableTest, AnnouncementWithoutTxtIsAllUnknown) {
  StartAnnouncing();
  // Device, mode and host name come from the TXT list and fall back to "unknown" when it is empty,
  // while address and port travel outside it and still show.
  const auto lines = Apply(ServiceResolved{"x._quorvel._udp.local.", {}, {{true, "10.0.0.3"}}, 1});
  EXPECT_EQ(
      lines,
      std::vector{LogMessage::plain("New peer found: unknown (unknown) on unknown [10.0.0.3:1]")});
  EXPECT_EQ(Peers(), std::vector<PeerDevice>({{"unknown", "10.0.0.3", "unknown", "unknown", 1}}));
}

TEST_F(PeerTableTest, SameDeviceAndHostReplacesTheEntryWithoutALine) {
  StartAnnouncing();
  ASSERT_EQ(Apply(Announcement("midi_sync", "tx", "stage", "10.0.0.2")).size(), 1U);
  // Mode, address and port are not part of the key "midi_sync@stage", so changing all three
  // updates the entry. Announcing is on here, so the missing line proves that the peer did not
  // count as new.
  EXPECT_TRUE(Apply(Announcement("midi_sync", "bidir", "stage", "10.0.0.7", 6000)).empty());
  EXPECT_EQ(Peers(), std::vector<PeerDevice>({{"stage", "10.0.0.7", "midi_sync", "bidir", 6000}}));
}

TEST_F(PeerTableTest, RemovalIsAlwaysLoggedAsErrorEvenBeforeAnnouncing) {
  Apply(Announcement("midi_sync", "tx", "stage", "10.0.0.2"));
  // The removal event carries only a name; the mode, address and port in the line must come from
  // the stored entry, which therefore has to be read before it is erased.
  EXPECT_EQ(Apply(Removal("midi_sync@stage")),
            std::vector{
                LogMessage::error("Peer disconnected: midi_sync (tx) on stage [10.0.0.2:47910]")});
  EXPECT_EQ(table_.size(), 0U);
  EXPECT_TRUE(Apply(Removal("midi_sync@stage")).empty()) << "already gone";
}

TEST_F(PeerTableTest, RemovalTakesOnlyTheServiceOfThatNameNotKeysInsideIt) {
  // "a@h" occurs inside "xa@h._quorvel._udp.local.", but port a is still announced.
  Apply(Announcement("xa", "tx", "h", "10.0.0.2"));
  Apply(Announcement("a", "rx", "h", "10.0.0.2"));
  EXPECT_EQ(Apply(Removal("xa@h")),
            std::vector{LogMessage::error("Peer disconnected: xa (tx) on h [10.0.0.2:47910]")});
  EXPECT_EQ(Peers(), std::vector<PeerDevice>({{"h", "10.0.0.2", "a", "rx", 47910}}));
}

TEST_F(PeerTableTest, RemovalMatchesTheNameAsDnsDoes) {
  for (const std::string full_name :
       {"Drums@Stage._QUORVEL._udp.local.", "drums@stage._quorvel._udp.local"}) {
    SCOPED_TRACE(full_name);
    // Announced again in each round because the previous removal emptied the table. The first name
    // differs in case, the second lacks the final dot, and both must still find this entry.
    Apply(Announcement("drums", "tx", "stage", "10.0.0.2"));
    EXPECT_EQ(Apply(ServiceRemoved{"_quorvel._udp.local.", full_name}).size(), 1U);
  }
}

TEST_F(PeerTableTest, OtherEventsChangeNothing) {
  Apply(Announcement("drums", "tx", "stage", "10.0.0.2"));
  EXPECT_TRUE(Apply(OtherBrowseEvent{"search stopped"}).empty());
  EXPECT_EQ(table_.size(), 1U);
}

TEST_F(PeerTableTest, AddressIsTheFirstIpv4ElseTheFirstAtAll) {
  const struct {
    std::vector<PeerAddress> addresses;
    std::string ip;
  } kCases[] = {
      {{}, "unknown"},
      {{{false, "fd00::2"}, {true, "10.0.0.2"}, {true, "10.0.0.3"}}, "10.0.0.2"},
      {{{false, "fe80::1%eth0"}, {false, "fd00::2"}}, "fe80::1%eth0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ip);
    PeerTable table(kOwnHost);
    // The empty address is only a filler; the next line replaces the whole list with that of the
    // case.
    ServiceResolved event = Announcement("p", "tx", "h", "");
    event.addresses = c.addresses;
    (void)table.apply(event, false);
    EXPECT_EQ(table.peers().at(0).ip, c.ip);
  }
}

// An empty value stays empty, while a missing key or one without a value becomes "unknown". Each
// invalid byte or control character turns into one U+FFFD, so of an escape sequence only the ESC
// is replaced and "[2J" stays as harmless text. Length is not cut.
TEST_F(PeerTableTest, OutsideInputIsStoredFitForOneConsoleLine) {
  const std::string long_name(5000, 'n');
  const struct {
    const char* why;
    std::vector<TxtProperty> txt;
    PeerDevice stored;
  } kCases[] = {
      {"empty values",
       {{"device", ""}, {"mode", ""}, {"hostname", ""}},
       {"", "10.0.0.2", "", "", 1}},
      {"key without value", {{"device", std::nullopt}}, {"unknown", "10.0.0.2", "", "unknown", 1}},
      {"keys in any case, first occurrence counts",
       {{"DEVICE", "a"}, {"device", "b"}, {"Mode", "tx"}, {"hostName", "h"}},
       {"h", "10.0.0.2", "a", "tx", 1}},
      {"names with @, dots and non-ASCII",
       {{"device", "a@b.c"}, {"mode", "tx"}, {"hostname", "Bühne.local"}},
       {"Bühne.local", "10.0.0.2", "a@b.c", "tx", 1}},
      {"not UTF-8",
       {{"device", "x\xff\xfey"}, {"hostname", "\xc3"}},
       {"\xEF\xBF\xBD", "10.0.0.2", "x\xEF\xBF\xBD\xEF\xBF\xBDy", "unknown", 1}},
      {"control characters and escape sequences",
       {{"device", "a\nb\x1b[2J"}, {"mode", "t\rx"}, {"hostname", "h\u0085\u202E"}},
       {"h\uFFFD\uFFFD", "10.0.0.2", "a\uFFFDb\uFFFD[2J", "t\uFFFDx", 1}},
      {"very long",
       {{"device", long_name}, {"hostname", long_name}},
       {long_name, "10.0.0.2", long_name, "unknown", 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // A new table for each case, since the assertion compares its entire contents with one peer.
    PeerTable table(kOwnHost);
    const auto lines = table.apply(ServiceResolved{"s", c.txt, {{true, "10.0.0.2"}}, 1}, true);
    ASSERT_EQ(table.peers(), std::vector{c.stored});
    const PeerDevice& p = c.stored;
    // Built from the expected stored peer, so the logged text must be the cleaned one and not the
    // raw announcement.
    EXPECT_EQ(lines, std::vector{LogMessage::plain("New peer found: " + p.device + " (" + p.mode +
                                                   ") on " + p.hostname + " [10.0.0.2:1]")});
  }
}

// "keys" takes one of the 4096 places and p0 to p4094 take the other 4095. p4095 is the first to
// be turned away and causes the one warning; the rest up to p99999 must pass in silence.
TEST_F(PeerTableTest, AFloodOfAnnouncementsStopsAtTheCapacityAndKeepsKnownPeers) {
  StartAnnouncing();
  ASSERT_EQ(Apply(Announcement("keys", "tx", "stage", "10.0.0.2")).size(), 1U);
  std::vector<LogMessage> lines;
  for (int i = 0; i < 100'000; ++i) {
    // The vector returned by Apply lives until the inner loop ends, so its lines can be moved out.
    for (LogMessage& line :
         Apply(Announcement("p" + std::to_string(i), "tx", "flood", "10.9.0.1"))) {
      if (line.kind != LogKind::Plain) {  // leave out the "New peer found" lines
        lines.push_back(std::move(line));
      }
    }
  }
  EXPECT_EQ(table_.size(), PeerTable::kCapacity);
  // The number is spelled out in the text, so a change of kCapacity needs a change here too.
  EXPECT_EQ(lines, std::vector{LogMessage::warning(
                       "Peer table full: 4096 ports known, announcements of further ports are "
                       "ignored")});

  // A known peer is still served and still updated; a newcomer is not let in.
  EXPECT_EQ(table_.peers_for_device("keys"), std::vector<RemotePeer>({{"stage", "tx"}}));
  // Its key is already present, so the update needs no free place and the capacity check must not
  // stop it.
  EXPECT_TRUE(Apply(Announcement("keys", "bidir", "stage", "10.0.0.7")).empty());
  EXPECT_EQ(table_.peers_for_device("keys"), std::vector<RemotePeer>({{"stage", "bidir"}}));
  EXPECT_TRUE(table_.peers_for_device("p99999").empty());

  // Room made by a removal is taken by the next newcomer.
  ASSERT_EQ(Apply(Removal("p0@flood")).size(), 1U);
  // p0 was among those let in, so its removal frees exactly one place; the single line shows that
  // "pads" was entered and the size returns to 4096.
  EXPECT_EQ(Apply(Announcement("pads", "rx", "stage", "10.0.0.2")).size(), 1U);
  EXPECT_EQ(table_.size(), PeerTable::kCapacity);
}

class PeerQueriesTest : public PeerTableTest {
 protected:
  // Fills the table with seven peers of four device names, "Keys" and "keys" being distinct.
  // Announcing stays off, and the queries do not depend on it.
  void SetUp() override {
    for (const auto& [device, mode, host, ip] : std::vector<std::array<std::string, 4>>{
             {"drums", "tx", "stage", "10.0.0.2"},
             {"drums", "rx", "Zeta", "10.0.0.3"},
             {"drums", "bidir", "\xc3\x84rger", "fe80::3%eth0"},  // "Ärger"
             {"drums", "rx", "al", "10.0.0.3"},
             {"keys", "tx", "stage", "10.0.0.2"},
             {"Keys", "rx", "al", "unknown"},
             {"bass", "tx", "stage", "10.0.0.2"}}) {
      ServiceResolved event = Announcement(device, mode, host, ip);
      // "unknown" in a row means no address at all: the list is emptied so that the table has to
      // supply the word itself.
      if (ip == "unknown") {
        event.addresses.clear();
      }
      Apply(event);
    }
  }
};

TEST_F(PeerQueriesTest, PeersOfADeviceAreSortedByUtf8BytesAndMatchedExactly) {
  // Byte order puts "Z" (0x5A) before "a" (0x61), and the first byte of the umlaut (0xC3) after
  // every ASCII letter. A locale-aware sort would fail here.
  EXPECT_EQ(table_.peers_for_device("drums"),
            (std::vector<RemotePeer>{
                {"Zeta", "rx"}, {"al", "rx"}, {"stage", "tx"}, {"\xc3\x84rger", "bidir"}}));
  EXPECT_EQ(table_.peers_for_device("keys"), std::vector<RemotePeer>({{"stage", "tx"}}));
  EXPECT_TRUE(table_.peers_for_device("DRUMS").empty());
  EXPECT_TRUE(table_.peers_for_device("drum").empty());
}

TEST_F(PeerQueriesTest, RemoteOnlyDevicesAreGroupedOnceAndSorted) {
  // "Keys" survives the local "keys" because names are compared exactly, and its capital sorts it
  // before "bass".
  EXPECT_EQ(table_.remote_only_devices({"drums", "keys"}),
            (std::vector<RemoteDevice>{{"Keys", {{"al", "rx"}}}, {"bass", {{"stage", "tx"}}}}));
  const auto all = table_.remote_only_devices({});
  // With nothing configured locally all four names remain, in the order Keys, bass, drums, keys;
  // hence index 2 below.
  ASSERT_EQ(all.size(), 4U);
  EXPECT_EQ(all[2].device, "drums");
  EXPECT_EQ(all[2].peers.size(), 4U);
  EXPECT_EQ(all[2].peers.front().hostname, "Zeta");
}

TEST_F(PeerQueriesTest, UniqueIpsLeaveOutUnknownAndDuplicates) {
  auto ips = table_.unique_peer_ips();
  // The query promises no order, so the test sorts before comparing.
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "fe80::3%eth0"}));
}

TEST_F(PeerTableTest, EmptyTableAnswersEveryQueryWithNothing) {
  EXPECT_TRUE(table_.unique_peer_ips().empty());
  EXPECT_TRUE(table_.peers_for_device("drums").empty());
  // The empty local set filters nothing out, so the empty answer is due to the table alone.
  EXPECT_TRUE(table_.remote_only_devices({}).empty());
}

}  // namespace
}  // namespace quorvel
