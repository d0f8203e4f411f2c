// The file grammar: sections, keys, quoting, comments, startup commands, and the
// sections that are rejected or dropped.

#include "config/config_parser.hpp"
#include "config/config_test_printers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

using Ports = std::vector<std::pair<std::string, MidiPortConfig>>;

// Flattens the map into a list, so that a comparison with expected ports also checks their order.
Ports PortsOf(const Config& config) { return Ports(config.ports.begin(), config.ports.end()); }

// Builds the report the parser makes for a rejected section. The name is the trimmed header text
// with its case kept, as in 'Bad One'.
std::string Rejected(const std::string& name, const std::string& reason) {
  return "\u26A0\uFE0F  Failed to parse port '" + name + "': " + reason + "\n";
}

// One input and everything it should produce. Ports stand in order of first appearance, with
// values in the order mode, loopback, network. Commands and reports stand in file order.
struct ParseCase {
  const char* what;
  std::string text;
  Ports ports;
  std::vector<std::string> commands;
  std::vector<std::string> rejected;
};

// The "off" is not written in the table's inputs: it is the default that a network port gets when
// its section has no loopback key.
const MidiPortConfig kRxAuto{"rx", "off", "auto"};

// Some results follow from small steps. A value of one lone quote is too short to be a quoted
// pair, so it stays as '"'. The line loopback="" gives a key that is present but empty, so the
// default "off" is not applied. In " En0 " the spaces lie inside the quotes and survive trimming.
// A capital sigma at the end of a word becomes the final form U+03C2, not U+03C3, which needs full
// Unicode rules. "[ unclosed" opens no section, so the mode line after it still belongs to port p.
std::vector<ParseCase> ParseCases() {
  // clang-format off
  return {
      // Nothing to parse
      {"empty file", "", {}, {}, {}},
      {"only comments and blank lines",
       "# a comment\n; another\n   # indented\n\n\t\n",
       {}, {}, {}},
      {"stray lines without '=' are ignored",
       "[p]\njust words\nnetwork = auto\n[ unclosed\nmode = rx\n",
       {{"p", kRxAuto}}, {}, {}},

      // Sections that produce no port, silently
      {"key lines before the first header",
       "network = auto\nmode = rx\n[p]\nnetwork = local\n",
       {{"p", {"", "", "local"}}}, {}, {}},
      {"keys under an empty header", "[]\nnetwork = auto\nmode = rx\n[ ]\nnetwork = local\n",
       {}, {}, {}},
      {"the key table is emptied at each header",
       "[a]\nnetwork = local\n[b]\nmode = tx\n",
       {{"a", {"", "", "local"}}}, {}, {Rejected("b", "Missing network")}},

      // Keys and values
      {"unquoted values and keys are lower-cased",
       "[P]\nMODE = RX\nNetwork = AUTO\n", {{"P", kRxAuto}}, {}, {}},
      {"a quoted value is kept as written between its quotes",
       "[p]\nmode = \"RX\"\nnetwork = \" En0 \"\nloopback=\"\"\n",
       {{"p", {"RX", "", " En0 "}}}, {}, {}},
      {"a lone quote is not a quoted value", "[p]\nmode = \"\nnetwork = auto\n",
       {{"p", {"\"", "off", "auto"}}}, {}, {}},
      {"a '#' after a value is part of the value",
       "[p]\nmode = tx # main out\nnetwork = auto\n",
       {{"p", {"tx # main out", "off", "auto"}}}, {}, {}},
      {"a value is split at the first '=' only", "[p]\nmode = a=b\nnetwork = auto\n",
       {{"p", {"a=b", "off", "auto"}}}, {}, {}},
      {"a repeated key keeps its last value", "[p]\nmode = tx\nmode = rx\nnetwork = auto\n",
       {{"p", kRxAuto}}, {}, {}},
      {"unknown keys are accepted and unused",
       "[p]\ncolour = blue\nmode = rx\nnetwork = auto\n", {{"p", kRxAuto}}, {}, {}},
      {"Unicode white space is trimmed everywhere",
       "\u3000[\u00A0p\u2003]\u00A0\n\u2028mode\u00A0=\u2009RX\u3000\nnetwork = auto\u0085\n",
       {{"p", kRxAuto}}, {}, {}},
      {"lower-casing is full Unicode", "[p]\nmode = tx\nnetwork = \u00C9TH\u03A3\n",
       {{"p", {"tx", "off", "\u00E9th\u03C2"}}}, {}, {}},

      // Local ports
      {"LOCAL unquoted and quoted both make local ports",
       "[a]\nnetwork = LOCAL\n[b]\nnetwork = \"LoCaL\"\n",
       {{"a", {"", "", "local"}}, {"b", {"", "", "LoCaL"}}}, {}, {}},
      {"a network port without loopback gets off", "[p]\nmode = tx\nnetwork = 10.0.0.1\n",
       {{"p", {"tx", "off", "10.0.0.1"}}}, {}, {}},
      {"a local port keeps a mode it should not have (validate reports it)",
       "[p]\nnetwork = local\nmode = tx\nloopback = on\n",
       {{"p", {"tx", "on", "local"}}}, {}, {}},

      // Rejected sections
      {"no mode on a network port",
       "[good]\nnetwork = local\n[bad]\nnetwork = auto\n[after]\nnetwork = local\n",
       {{"good", {"", "", "local"}}, {"after", {"", "", "local"}}}, {},
       {Rejected("bad", "Missing mode")}},
      {"no network at all", "[Bad One]\nmode = tx\n", {}, {},
       {Rejected("Bad One", "Missing network")}},

      // Repeated and look-alike names
      {"a repeated section keeps its first place with the last definition",
       "[a]\nmode = tx\nnetwork = auto\n[b]\nnetwork = local\n[a]\nmode = rx\nnetwork = auto\n",
       {{"a", kRxAuto}, {"b", {"", "", "local"}}}, {}, {}},
      {"a rejected repetition leaves the first definition in force",
       "[a]\nmode = tx\nnetwork = auto\n[a]\nnetwork = auto\n",
       {{"a", {"tx", "off", "auto"}}}, {}, {Rejected("a", "Missing mode")}},
      {"names differing in case are different ports",
       "[A]\nnetwork = local\n[a]\nmode = rx\nnetwork = auto\n",
       {{"A", {"", "", "local"}}, {"a", kRxAuto}}, {}, {}},

      // Startup commands
      {"commands are trimmed and keep their case; '=' and '[' lines are commands",
       "[startup commands]\n  Midi Monitor ON \nfilter = x\n[no closing bracket\n# comment\n",
       {}, {"Midi Monitor ON", "filter = x", "[no closing bracket"}, {}},
      {"the header ignores case and surrounding spaces; sections add up",
       "[ Startup Commands ]\none\n[p]\nnetwork = local\n[STARTUP COMMANDS]\ntwo\n",
       {{"p", {"", "", "local"}}}, {"one", "two"}, {}},
      {"two spaces between the words make a port section",
       "[startup  commands]\nnetwork = local\n",
       {{"startup  commands", {"", "", "local"}}}, {}, {}},

      // Line endings
      {"CRLF endings and a last line without a line feed",
       "[p]\r\nmode = \"TX\"\r\nnetwork = auto\r\n[startup commands]\r\nlast\r",
       {{"p", {"TX", "off", "auto"}}}, {"last"}, {}},
  };
  // clang-format on
}

TEST(ConfigParser, Grammar) {
  for (const ParseCase& c : ParseCases()) {
    // Names the case in a failure message, since all cases share the same three checks.
    SCOPED_TRACE(c.what);
    const ParsedConfig parsed = parse_config(c.text);
    // For the sections a, b, a the expected list is a, b, with the values of the second a:
    // replacing a port does not move it to the end.
    EXPECT_EQ(PortsOf(parsed.config), c.ports);
    // Comment lines are dropped before the parser looks at the section kind, so "# comment" is not
    // a command. "[no closing bracket" is one, because it fails the header test.
    EXPECT_EQ(parsed.config.startup_commands, c.commands);
    // When the second [a] has no mode, one report appears here while the ports above still hold
    // the first definition with "tx".
    EXPECT_EQ(parsed.rejected_sections, c.rejected);
  }
}

TEST(ConfigParser, CrlfParsesLikeLf) {
  // Holds a comment, headers, a quoted value, plain values and a command, so each kind of line
  // meets both line endings. Inside the startup section "x = 1" is a command, not a key.
  const std::string unix_text =
      "# c\n[a]\nmode = \"Rx\"\nloopback = on\nnetwork = auto\n[startup commands]\nx = 1\n";
  std::string windows_text;
  for (char c : unix_text) {
    windows_text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  // The quoted "Rx" is the sensitive part: a carriage return left behind it would hide the closing
  // quote, and the value would be lower-cased with its quotes instead of kept.
  EXPECT_EQ(parse_config(windows_text).config, parse_config(unix_text).config);
}

TEST(ConfigParser, BytesThatAreNotUtf8DoNotBreakIt) {
  // FF never occurs in UTF-8, C3 and E2 82 are sequences cut short, and 80 is a continuation byte
  // with nothing before it. The last line has no '=' and is ignored.
  const ParsedConfig parsed = parse_config("[\xFF\xC3]\nmode = \xE2\x82\nnetwork = auto\n\x80");
  // Fatal, because the next line dereferences begin().
  ASSERT_EQ(parsed.config.ports.size(), 1U);
  // The name keeps its exact bytes. The lower-cased copy of a header serves only to recognise the
  // startup section.
  EXPECT_EQ(parsed.config.ports.begin()->first, "\xFF\xC3");
}

}  // namespace
}  // namespace quorvel
