// The status reports over a fixed state, byte for byte (colour on; the colour-off run
// compares the same texts without their sequences).

#include "commands/status_reports.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/text.hpp"

#include "commands/report_fixture.hpp"
#include "midi_virtual/midi_system_name.hpp"
#include "quorvel/version.hpp"

namespace quorvel {
namespace {

using testing_support::Announced;
using testing_support::AppFixture;
using testing_support::BoldWhite;
using testing_support::ConsoleCapture;
using testing_support::Cyan;
using testing_support::Green;
using testing_support::Grey;
using testing_support::Orange;
using testing_support::Red;
using testing_support::Shown;
using testing_support::Teal;
using testing_support::Texts;
using testing_support::White;
using testing_support::Yellow;

// Padding is written as a count, so a column's width can be read as name length plus count: "eth0"
// with 26 spaces and "wlan0" with 25 both fill 30.
std::string Spaces(std::size_t n) { return std::string(n, ' '); }

// Compares the whole captured output with the expected lines, in order. Callers write every
// expectation with colour, and Shown turns each one into what the current run prints.
void ExpectLines(ConsoleCapture& console, const std::vector<std::string>& with_colour) {
  const std::vector<std::string> shown = Texts(console);
  // The sizes must agree before the loop indexes with_colour. A failed ASSERT leaves this helper
  // only, so the calling test carries on after it.
  ASSERT_EQ(shown.size(), with_colour.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i], Shown(with_colour[i])) << "line " << i;
  }
}

const std::vector<std::string> kInterfaces = {
    "Interface: lo - IP: no IP",
    "Interface: eth0 - IP: 10.77.0.1",
    "Interface: wlan0 - IP: no IP",
    "ifconfig: warning: a line of another form",
    "Interface: enp0s31f6_docking - IP: 192.168.178.20",
};

// The expectations above hold in both runs only if each run has the colour it claims.
TEST(ColourRun, HasTheColourItsEnvironmentAsksFor) {
  // getenv returns null for an unset variable, and building a string_view from null is undefined,
  // so the ASSERT has to come before the comparison.
  const char* force = std::getenv("CLICOLOR_FORCE");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_NE(force, nullptr) << "the test runs set CLICOLOR_FORCE";
  // Only the exact text "0" stands for the run without colour; a different value, even an empty
  // one, expects colour.
  EXPECT_EQ(colour_enabled(), std::string_view(force) != "0");
}

// port_col pads a short name and cuts a long one in the middle, keeping its last three characters.
// At width 15, "twenty_characters_01" becomes 10 characters, two dots and "_01"; at width 11 it
// keeps 6 characters, so 6 + 2 + 3 = 11.
TEST(ReportColumns, PortColAndFlowPeerNameCountCharacters) {
  struct Case {
    std::string_view name;
    std::size_t width;
    std::string_view column;
  } cases[] = {
      {"midi_sync", 15, "midi_sync      "},
      {"exactly_fifteen", 15, "exactly_fifteen"},
      {"twenty_characters_01", 15, "twenty_cha.._01"},
      {"sixteen_chars_ab", 11, "sixtee.._ab"},
      {"", 11, "           "},
      // Characters, not bytes: 16 two-byte letters are cut like 16 ASCII ones.
      {"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00f6\u00f6\u00f6\u00fc\u00fc"
       "\u00fc",
       15, "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4..\u00fc\u00fc\u00fc"},
      {"B\u00fchne", 8, "B\u00fchne   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(port_col(c.name, c.width), c.column);
  }
  // size() counts bytes, which equals the column width here because the name is plain ASCII.
  EXPECT_EQ(port_col("twenty_characters_01", 11).size(), 11U);  // fixed width wherever it cuts

  // Twelve characters is the limit. A name of 12 passes unchanged, while one of 13 keeps its first
  // 9 and gets three dots, which makes 12 again. The name with the two-byte letter shows that
  // characters are counted, not bytes.
  EXPECT_EQ(flow_peer_name("twelve-chars"), "twelve-chars");
  EXPECT_EQ(flow_peer_name("thirteen-char"), "thirteen-...");
  EXPECT_EQ(flow_peer_name("B\u00fchnenrechner-1"), "B\u00fchnenrec...");
}

// The banner lists an interface only when it has an address, so lo, wlan0 and the warning line
// must not appear. The empty strings are real blank lines and count in the comparison.
TEST(Banner, NamesThePlatformTheHostAndTheAddressedInterfaces) {
  ConsoleCapture console;
  // answering is left at its default here, and the expected platform line is the one for a running
  // server.
  print_header({.midi_system = midi_system_name(
                    {.kind = MidiSystemFacts::Kind::kJack, .jack_server = "default"}),
                .host_name = "stage-left",
                .interface_lines = kInterfaces});
  ExpectLines(console,
              {
                  Cyan("Quorvel - Advanced Virtual MIDI Network Router"),
                  Yellow(fmt::format("version {} \u00B7 build {}", kVersion, kBuildNumber)),
                  Grey("Platform: Linux \u00B7 MIDI through JACK (server \"default\")"),
                  "",
                  Green("Host:") + " " + White("stage-left"),
                  "  " + Yellow("eth0:") + " " + White("10.77.0.1"),
                  "  " + Yellow("enp0s31f6_docking:") + " " + White("192.168.178.20"),
                  "",
              });
}

// The platform line names the MIDI system the engine really uses.
TEST(Banner, PlatformLineNamesEachMidiSystem) {
  using Kind = MidiSystemFacts::Kind;
  // The line depends on the kind, the server name and whether the server answers. The name appears
  // for plain JACK in both states, but not for PipeWire.
  struct Case {
    MidiSystemFacts facts;
    std::string_view line;
  } cases[] = {
      {{.kind = Kind::kAlsaSequencer}, "Platform: Linux \u00B7 MIDI through the ALSA sequencer"},
      {{.kind = Kind::kJack, .jack_server = "studio"},
       "Platform: Linux \u00B7 MIDI through JACK (server \"studio\")"},
      {{.kind = Kind::kJack, .jack_server = "default", .answering = false},
       "Platform: Linux \u00B7 MIDI through JACK (no server \"default\" is running)"},
      // PipeWire's libjack answers whatever server name it is given.
      {{.kind = Kind::kPipeWireJack, .jack_server = "default"},
       "Platform: Linux \u00B7 MIDI through PipeWire's JACK"},
      {{.kind = Kind::kPipeWireJack, .jack_server = "default", .answering = false},
       "Platform: Linux \u00B7 MIDI through PipeWire's JACK (not answering)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ConsoleCapture console;
    // No interface lines are passed, since only the platform line is compared.
    print_header({.midi_system = midi_system_name(c.facts), .host_name = "stage-left"});
    const std::vector<std::string> shown = Texts(console);
    // The platform line is the third one, after the title and the version, so at least three lines
    // must exist before shown[2] is read.
    ASSERT_GE(shown.size(), 3U);
    EXPECT_EQ(shown[2], Shown(Grey(std::string(c.line))));
  }
}

// Both lists share one layout: an indent of 2, a name padded to 30 and a separating space. The
// title row pads its 9 letters by 23 to the same 32 characters, so the address starts in one
// column throughout.
TEST(InterfaceLists, AllOrOnlyThoseWithAnAddress) {
  const std::string title_row = "PORT NAME" + Spaces(23) + " IP ADDRESS";
  const std::string rule(55, '-');
  {
    // Each list has its own scope, so the first capture is destroyed before the second starts and
    // the two outputs cannot mix.
    ConsoleCapture console;
    show_network_ports(kInterfaces);
    ExpectLines(console, {
                             Cyan("Network Ports:"),
                             title_row,
                             rule,
                             "  " + Yellow("lo" + Spaces(28)) + " no IP",
                             "  " + Yellow("eth0" + Spaces(26)) + " 10.77.0.1",
                             "  " + Yellow("wlan0" + Spaces(25)) + " no IP",
                             "  " + Yellow("enp0s31f6_docking" + Spaces(13)) + " 192.168.178.20",
                             "",
                         });
  }
  {
    ConsoleCapture console;
    // With the same input, lo and wlan0 drop out because their address field reads "no IP".
    show_active_network_ports(kInterfaces);
    ExpectLines(console, {
                             Cyan("Active Network Ports:"),
                             title_row,
                             rule,
                             "  " + Yellow("eth0" + Spaces(26)) + " 10.77.0.1",
                             "  " + Yellow("enp0s31f6_docking" + Spaces(13)) + " 192.168.178.20",
                             "",
                         });
  }
}

// Adds no ports of its own, so its tests start without a configuration; PortTableTest adds seven
// in SetUp.
class ReportTest : public AppFixture {};

TEST_F(ReportTest, ConfigSummary) {
  {
    // This check has to run before the first AddPort, while there is still no configuration to
    // show.
    ConsoleCapture console;
    show_config(app_);
    EXPECT_TRUE(Texts(console).empty()) << "nothing without a configuration";
  }
  AddPort("keys", "rx", "off", "eth0");
  AddPort("loop", "", "", "local");
  // config is dereferenced here, so the AddPort calls above must come first. The mixed case of
  // "Filter SysEx" checks that the summary prints commands as they were given.
  app_.config->startup_commands = {"midi monitor on", "Filter SysEx"};
  ConsoleCapture console;
  show_config(app_);
  ExpectLines(console, {Cyan("Loaded Configuration:"), std::string(20, '='), "MIDI Ports: 2",
                        "Startup Commands: 2", "", "Startup Commands:", "  midi monitor on",
                        "  Filter SysEx", ""});
}

TEST_F(ReportTest, PortTableWithoutConfiguration) {
  ConsoleCapture console;
  // Interfaces are passed although no port exists, and the report must still stop after its single
  // message, without a title or frame.
  show_quorvel_ports(app_, kInterfaces);
  ExpectLines(console, {Red("No configuration loaded")});
}

// The columns before the flow, for a row; `status` comes with its padding.
std::string Row(const std::string& name, std::string_view mode, std::string_view loopback,
                const std::string& network, const std::string& address, const std::string& status,
                const std::string& flow) {
  // Nothing is padded here, so callers pass cells at full width: 16, 6, 9, 12, 15 and 11 columns.
  // With the six separating spaces that makes 75, the indent Continuation uses to put the second
  // flow line under the first.
  return name + " " + std::string(mode) + " " + std::string(loopback) + " " + network + " " +
         address + " " + status + " " + flow;
}

// The line under a row that shows the receivers when the row shows the senders.
std::string Continuation(const std::string& down) { return Spaces(75) + down; }

// The frame is 100 characters wide, the same as the title row.
const std::string kRule = Green(std::string(100, '='));
// Each heading after the first starts with the separating space. The parts before the flow take 16
// + 7 + 10 + 13 + 16 + 12 = 74 characters, and " FLOW" with its 21 spaces brings the row to 100.
const std::string kTitleRow = "PORT NAME       " + std::string(" MODE  ") + " LOOPBACK " +
                              " NETWORK     " + " IP ADDRESS     " + " STATUS     " + " FLOW" +
                              Spaces(21);
// The text and its padding are 10 characters, but a terminal draws the sign two columns wide, so
// the cell fills its 11 columns. The padding stays outside the colour.
const std::string kOk = Green("\u2705 ok") + Spaces(6);
// This text is wider than the status column and gets no padding, so the flow in such a row sits
// further right than in the others.
const std::string kMidiError = Red("\u274C midi_error");
const std::string kError = Red("\u274C error") + Spaces(3);
const std::string kMissing = Yellow("\u26A0\uFE0F  missing ");
const std::string kEth0 = Yellow("eth0" + Spaces(8));
const std::string kEth0Address = Yellow("10.77.0.1" + Spaces(6));
// The up arrow leads the list of senders and the down arrow the list of receivers. The space after
// the arrow is not coloured.
const std::string kUp = Teal("\u2191") + " ";
const std::string kDown = Orange("\u2193") + " ";

// Seven ports that each take a different path through the table. Only clock, keys and loop have an
// open device, which gives the "3 active out of 7" in the total line.
class PortTableTest : public AppFixture {
 protected:
  void SetUp() override {
    AddPort("clock", "tx", "on", "eth0");
    // The network is given as an address instead of an interface name; the row must still show
    // eth0 with 10.77.0.1.
    AddPort("keys", "rx", "off", "10.77.0.1");
    AddPort("twenty_characters_01", "BIDIR", "off", "eth0");
    // A mode outside tx, rx and bidir: it is printed as it stands, and this machine is then listed
    // neither as sender nor as receiver.
    AddPort("weird", "sideways", "off", "eth0");
    // No interface holds this address, and its 17 characters exceed the 15 of the address column,
    // so it is shown as 12 characters and three dots.
    AddPort("nowhere", "tx", "off", "192.168.100.200.1");
    // An empty mode gives the status "missing", which differs from the midi_error of a port whose
    // mode is set but whose device is not open.
    AddPort("blank", "", "off", "eth0");
    // The capitals check that the network name local is recognised whatever its case.
    AddPort("loop", "", "", "LOCAL");
    OpenDevice("clock", DeviceMode::TX, true);
    OpenDevice("keys", DeviceMode::RX, false);
    OpenDevice("loop", DeviceMode::BIDIR, true);
    // twenty_characters_01 and weird have no working device.
  }
};

TEST_F(PortTableTest, EveryColumnFlowAndTheRemoteOnlySection) {
  // A bidir peer appears among senders and receivers, a tx peer only among senders, an rx peer
  // only among receivers, and one that is off in neither. Names that match no configured port,
  // here drums, pads and strings, go to the section below the thin rule.
  StartDiscovery("alpha", {
                              Announced("clock", "bidir", "bravo"),
                              Announced("keys", "BIDIR", "bravo"),
                              Announced("twenty_characters_01", "tx", "thirteen-char"),
                              Announced("weird", "bidir", "bravo"),
                              Announced("clock", "tx", "alpha"),  // this machine's own
                              Announced("drums", "rx", "bravo"),
                              Announced("pads", "off", "charlie"),
                              Announced("strings", "bidir", "twelve-chars"),
                          });
  // The capture starts after discovery, so the compared lines hold the table and nothing printed
  // earlier.
  ConsoleCapture console;
  show_quorvel_ports(app_, kInterfaces);
  const std::string alpha = BoldWhite("alpha");
  // Stands in cells that have no value: the address of a local port, and four columns of a
  // remote-only row, where the status cell stays blank.
  const std::string dash = "\u2014";
  // A port takes a second line only when it has both senders and receivers. The nowhere row has
  // just this machine as a sender, so it stays on one line, as does drums, whose single arrow
  // points down.
  ExpectLines(
      console,
      {
          Teal("Active Quorvel Virtual Ports:"),
          kRule,
          kTitleRow,
          kRule,
          // tx with loopback on: this machine both sends and receives.
          Row(Teal("clock" + Spaces(11)), "tx    ", "on       ", kEth0, kEth0Address, kOk,
              kUp + alpha + ", " + Teal("bravo")),
          Continuation(kDown + alpha + ", " + Orange("bravo")),
          // rx: the peer alone sends, this machine receives first.
          Row(Orange("keys" + Spaces(12)), "rx    ", "off      ", kEth0, kEth0Address, kOk,
              kUp + Teal("bravo")),
          Continuation(kDown + alpha + ", " + Orange("bravo")),
          // A 20-character name, a 13-character peer, a device that does not work.
          Row(Teal("twenty_cha.._01 "), "BIDIR ", "off      ", kEth0, kEth0Address, kMidiError,
              kUp + alpha + ", " + Teal("thirteen-...")),
          Continuation(kDown + alpha),
          // A mode that is none: never this machine's own name.
          Row(Teal("weird" + Spaces(11)), "sideways", "off      ", kEth0, kEth0Address, kMidiError,
              kUp + Teal("bravo")),
          Continuation(kDown + Orange("bravo")),
          // No interface has the address; a long address is cut.
          Row(Teal("nowhere" + Spaces(9)), "tx    ", "off      ", Yellow("not found" + Spaces(3)),
              Yellow("192.168.100...."), kError, kUp + alpha),
          Row(Teal("blank" + Spaces(11)), "      ", "off      ", kEth0, kEth0Address, kMissing,
              Grey("no peers")),
          Row(Teal("loop" + Spaces(12)), "LOCAL ", "on       ", Yellow("local" + Spaces(7)),
              Yellow(dash + Spaces(14)), kOk, Grey("in-process loopback")),
          Grey("\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
               "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
               "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
               "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
               "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
               "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
               "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
               "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"),
          Grey("drums" + Spaces(11)) + " " + dash + Spaces(5) + " " + dash + Spaces(8) + " " +
              dash + Spaces(11) + " " + dash + Spaces(14) + " " + Spaces(11) + " " + kDown +
              Orange("bravo"),
          Grey("pads" + Spaces(12)) + " " + dash + Spaces(5) + " " + dash + Spaces(8) + " " + dash +
              Spaces(11) + " " + dash + Spaces(14) + " " + Spaces(11) + " " + Grey(dash),
          Grey("strings" + Spaces(9)) + " " + dash + Spaces(5) + " " + dash + Spaces(8) + " " +
              dash + Spaces(11) + " " + dash + Spaces(14) + " " + Spaces(11) + " " + kUp +
              Teal("twelve-chars"),
          Continuation(kDown + Orange("twelve-chars")),
          kRule,
          Green("Total: 3 Quorvel ports active (out of 7 configured)"),
      });
}

TEST_F(PortTableTest, WithoutDiscoveryEveryNetworkPortSaysSo) {
  ConsoleCapture console;
  show_quorvel_ports(app_, kInterfaces);
  const std::vector<std::string> lines = Texts(console);
  // Four lines of title and frame, seven ports, the closing rule and the total make 13.
  ASSERT_EQ(lines.size(), 13U) << "one line per port, no continuation, no remote section";
  // Indexes 4 to 9 are the six network ports in the order SetUp added them, including blank, which
  // has no mode; loop follows at 10 and does not depend on discovery.
  for (std::size_t row = 4; row < 10; ++row) {
    EXPECT_TRUE(lines[row].ends_with(Shown(Grey("discovery off")))) << lines[row];
  }
  EXPECT_TRUE(lines[10].ends_with(Shown(Grey("in-process loopback"))));
  EXPECT_EQ(lines[11], Shown(kRule));
  EXPECT_EQ(lines[12], Shown(Green("Total: 3 Quorvel ports active (out of 7 configured)")));
}

// A participant is a member of the port like an application here: it sends on tx, it
// receives on rx (and not what loopback echoes on tx), both on bidir. Sessions are not
// discovery's, so their participants show without it too.
TEST_F(PortTableTest, TheFlowNamesSessionParticipantsAfterThePeersByThePortsMode) {
  using testing_support::Joined;
  using testing_support::Offered;
  // Builds a session with exactly one participant; only the name differs between the three ports.
  const auto session = [](std::string name) {
    SessionSnapshot state;
    state.participants = {Joined(std::move(name), "10.77.0.31", 5004, std::nullopt)};
    return state;
  };
  // One session for each of the modes tx, rx and bidir, so the same kind of participant is seen in
  // all three flow positions.
  app_.ports().add_session(Offered("clock", 5004, session("Anna's iPad")));
  app_.ports().add_session(Offered("keys", 5006, session("B\u00fchnenrechner-Fl\u00fcgel")));
  app_.ports().add_session(Offered("twenty_characters_01", 5008, session("tablet")));
  const std::string anna = "Anna's iPad";
  const std::string buehne = "B\u00fchnenrec...";
  // Every call prints into a new capture, so the second table does not contain the lines of the
  // first.
  const auto table = [this] {
    ConsoleCapture console;
    show_quorvel_ports(app_, kInterfaces);
    return Texts(console);
  };
  // A row's flow is its end, after the status column.
  const auto ends_with_flow = [](const std::string& row, const std::string& flow) {
    // The space is the separator before the flow column. As each flow passed in begins at its
    // arrow, an unexpected name in front of the expected ones makes the match fail.
    return row.ends_with(Shown(" " + flow));
  };

  std::vector<std::string> lines = table();
  // The 13 lines of the table without discovery plus one: the bidir port has its participant on
  // both sides and needs a continuation.
  ASSERT_EQ(lines.size(), 14U);
  // EXPECT_PRED2 prints the row and the expected flow on failure, which a plain EXPECT_TRUE would
  // not. Without discovery this machine's own name is absent too.
  EXPECT_PRED2(ends_with_flow, lines[4], kUp + Teal(anna));
  EXPECT_PRED2(ends_with_flow, lines[5], kDown + Orange(buehne));
  EXPECT_PRED2(ends_with_flow, lines[6], kUp + Teal("tablet"));
  EXPECT_EQ(lines[7], Shown(Continuation(kDown + Orange("tablet"))));
  EXPECT_PRED2(ends_with_flow, lines[8], Grey("discovery off")) << "a port without a session";

  StartDiscovery("alpha",
                 {Announced("clock", "bidir", "bravo"), Announced("keys", "BIDIR", "bravo")});
  lines = table();
  // Now clock, keys and twenty_characters_01 each have a continuation, so 13 + 3 = 16, and their
  // rows start at 4, 6 and 8.
  ASSERT_EQ(lines.size(), 16U);
  const std::string alpha = BoldWhite("alpha");
  EXPECT_PRED2(ends_with_flow, lines[4], kUp + alpha + ", " + Teal("bravo") + ", " + Teal(anna));
  // Loopback puts alpha among the receivers of this tx port, but the participant is not added
  // there.
  EXPECT_EQ(lines[5], Shown(Continuation(kDown + alpha + ", " + Orange("bravo"))));
  EXPECT_PRED2(ends_with_flow, lines[6], kUp + Teal("bravo"));
  EXPECT_EQ(lines[7],
            Shown(Continuation(kDown + alpha + ", " + Orange("bravo") + ", " + Orange(buehne))));
  // No peer announced this port, so the participant follows directly after this machine's name.
  EXPECT_PRED2(ends_with_flow, lines[8], kUp + alpha + ", " + Teal("tablet"));
  EXPECT_EQ(lines[9], Shown(Continuation(kDown + alpha + ", " + Orange("tablet"))));
}

// Where `text` holds something a terminal would act on instead of showing: a C0 or C1
// control or DEL, a line or paragraph separator, a bidirectional override or isolate, or
// an ESC that does not begin one of the reports' own colour sequences. Written out byte
// by byte, independently of the code under test.
std::optional<std::size_t> FirstUnshowable(std::string_view text) {
  // The colour sequences a line may contain; an ESC that starts a different sequence is reported,
  // such as the one for blinking text.
  static const std::vector<std::string> kOwnSequences = {
      "\x1b[0m",  "\x1b[1m",  "\x1b[31m",     "\x1b[32m",      "\x1b[33m",
      "\x1b[36m", "\x1b[37m", "\x1b[38;5;8m", "\x1b[38;5;38m", "\x1b[38;5;208m"};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0x1B) {
      const bool own =
          std::any_of(kOwnSequences.begin(), kOwnSequences.end(),
                      [&](const std::string& s) { return text.substr(i).starts_with(s); });
      if (!own) {
        return i;
      }
      // Only the ESC byte is passed over. The rest of the sequence, such as "[31m", is printable
      // ASCII and goes through the checks below without a match.
      continue;
    }
    const std::string_view rest = text.substr(i);
    // Near the end of the text a missing byte reads as 0, which lies in none of the ranges below,
    // so a cut-off sequence neither matches nor reads past the end.
    const auto second = rest.size() > 1 ? static_cast<unsigned char>(rest[1]) : 0U;
    const auto third = rest.size() > 2 ? static_cast<unsigned char>(rest[2]) : 0U;
    // UTF-8 writes U+0080 to U+009F as C2 followed by 80 to 9F, so U+0085 arrives as C2 85.
    const bool c1 = byte == 0xC2 && second >= 0x80 && second <= 0x9F;
    // E2 80 A8 to E2 80 AE are U+2028 to U+202E, the two separators and the bidirectional
    // embeddings and overrides; E2 81 A6 to E2 81 A9 are the isolates U+2066 to U+2069.
    const bool separator_or_bidi =
        byte == 0xE2 && ((second == 0x80 && third >= 0xA8 && third <= 0xAE) ||
                         (second == 0x81 && third >= 0xA6 && third <= 0xA9));
    if (byte < 0x20 || byte == 0x7F || c1 || separator_or_bidi) {
      return i;
    }
  }
  return std::nullopt;
}

TEST_F(PortTableTest, HostilePeerNamesAndTxtValuesNeverBreakALine) {
  // The entry with a NUL passes its length of 7 explicitly, since a string built from the bare
  // literal would end at the NUL.
  const struct {
    const char* what;
    std::string text;
  } kHostile[] = {
      {"line feed", "lf\nInjected row"},
      {"carriage return", "cr\rOVERWRITE"},
      {"clear screen", "cls\x1b[2J\x1b[H"},
      {"a colour of its own", "\x1b[5mblink"},
      {"window title", "osc\x1b]0;pwned\x07"},
      {"C1 CSI", "c1\u009B31mred"},
      {"next line and separators", "nel\u0085\u2028\u2029"},
      {"bidirectional override", "\u202Eevil\u2066"},
      {"invalid UTF-8", "\xff\xfe\xc0\x80"},
      {"NUL, tab, vertical tab, DEL", std::string("nul\0\t\v\x7f", 7)},
      {"a 255-byte label", std::string(255, 'L')},
      {"255 bytes of every value",
       [] {
         std::string all;
         // Starts at 1 because NUL has its own entry above. The counter is an int, since an
         // unsigned char could never reach 256 and the loop would not end.
         for (int b = 1; b < 256; ++b) {
           all.push_back(static_cast<char>(b));
         }
         return all;
       }()},
  };
  std::vector<BrowseEvent> events;
  for (const auto& c : kHostile) {
    // The hostile text as a port only peers have, and as a machine that sends "keys".
    events.push_back(Announced(c.text, "bidir", "peer"));
    // Each text is used twice, so the 12 entries give 24 events: one tests the name column, the
    // other the list of senders in the flow.
    events.push_back(Announced("keys", "tx", c.text));
  }
  // Unlike in the other table tests, the capture starts before discovery, because the announcement
  // lines print the same names and are checked as well.
  ConsoleCapture console;
  StartDiscovery("alpha", events, /*announce=*/true);
  show_quorvel_ports(app_, kInterfaces);

  const std::vector<std::string> lines = Texts(console);
  const std::size_t announced = 2 * std::size(kHostile);
  const std::size_t remote_rows = 2 * std::size(kHostile);  // each sends and receives
  // The "New peer found" lines, the title and frame, 7 configured ports (3 with a
  // continuation), the remote-only section between its rules, the total.
  ASSERT_EQ(lines.size(), announced + 4 + 7 + 3 + 1 + remote_rows + 2);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(FirstUnshowable(line), std::nullopt);
  }
  // The remote-only rows keep their columns: the name column is 16 characters wide
  // whatever the name held, so the next column's dash starts at character 17.
  std::size_t rows_checked = 0;
  // The last two lines are the closing rule and the total, so the remote-only rows are the 24
  // lines just before them.
  for (std::size_t i = lines.size() - 2 - remote_rows; i < lines.size() - 2; ++i) {
    // Colour sequences take no columns, so they are removed before characters are counted.
    const std::string bare = strip_ansi(lines[i]);
    if (bare.starts_with(Spaces(16))) {
      continue;  // a continuation line
    }
    std::size_t at = 0;
    // Steps over 16 characters of name and the separating space. Walking by code point matters
    // because a name may hold letters of several bytes.
    for (int skipped = 0; skipped < 17; ++skipped) {
      next_code_point(bare, at);
    }
    EXPECT_TRUE(bare.substr(at).starts_with("\u2014")) << bare;
    ++rows_checked;
  }
  // Makes sure the loop did not pass by skipping lines: each of the 12 texts must have had one row
  // checked.
  EXPECT_EQ(rows_checked, std::size(kHostile));
}

TEST_F(ReportTest, MidiEndpointsOwnAndOthers) {
  AddPort("midi_sync", "bidir", "off", "eth0");
  // The open device supplies both a source and a destination, so midi_sync appears once under IN
  // and once under OUT.
  OpenDevice("midi_sync", DeviceMode::BIDIR, false);
  backend_->add_outside_endpoint(true, "Synth:out");
  // An endpoint without a name still gets a row; the expected text for it is "Source 2".
  backend_->add_outside_endpoint(true, std::nullopt);
  backend_->add_outside_endpoint(false, "MIDI_SYNC");  // another program, our name in capitals
  backend_->add_outside_endpoint(false, "QuorvelBridge");
  backend_->add_outside_endpoint(false, "quorvel helper");
  ConsoleCapture console;
  show_midi_ports(app_);
  const std::string title = "PORT NAME" + Spaces(23) + " TRANSPORT    DIRECTION";
  // Sources come first, then destinations, each in the system's order; the memory
  // system lists ours (the port's source and destination) where they were made.
  const std::vector<std::string> lines = Texts(console);
  // The next three checks index the title, the headings and the rule, so those lines must exist
  // first.
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines[0], Shown(Cyan("MIDI Ports:")));
  EXPECT_EQ(lines[1], title);
  EXPECT_EQ(lines[2], std::string(55, '-'));
  // Builds one row from the name padded to 30, the three-letter word padded to 12 and the
  // direction. The colour function is a parameter because IN rows are orange and OUT rows cyan.
  const auto row = [](auto colour, std::string_view name, std::string_view word,
                      std::string_view direction) {
    std::string column(name);
    column.resize(30, ' ');
    return Shown("  " + colour(column) + " " + std::string(word) + Spaces(9) + " " +
                 colour(direction));
  };
  // The first three lines were checked above and are put back as they are, so this one comparison
  // covers the remaining rows, their order and their number. MIDI_SYNC and QuorvelBridge are
  // expected as APP, while "quorvel helper" in small letters is KSA.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       lines[0],
                       lines[1],
                       lines[2],
                       row(Orange, "midi_sync", "APP", "IN"),
                       row(Orange, "Synth:out", "KSA", "IN"),
                       row(Orange, "Source 2", "KSA", "IN"),
                       row(Cyan, "midi_sync", "APP", "OUT"),
                       row(Cyan, "MIDI_SYNC", "APP", "OUT"),
                       row(Cyan, "QuorvelBridge", "APP", "OUT"),
                       row(Cyan, "quorvel helper", "KSA", "OUT"),
                       "",
                   }));
}

}  // namespace
}  // namespace quorvel
