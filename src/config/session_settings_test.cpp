// The values of a port's session keys: what each parser accepts and what it says of the
// rest, and who a session admits.

#include "config/session_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_test_printers.hpp"
#include "config/midi_port_config.hpp"

namespace quorvel {
namespace {

// Builds an address in host byte order, first part highest: Ip(10, 0, 0, 7) is 0x0A000007. Parts
// above 255 would spill into their neighbours, as nothing masks them.
constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24U) | (b << 16U) | (c << 8U) | d;
}

// An error's text, or empty when there was none.
template <typename T>
std::string ErrorOf(const Result<T>& result) {
  return result ? std::string() : result.error().text;
}

std::string BadPort(const std::string& value) {
  return "session_port=" + value +
         " is not valid (session_port is a number from 1024 to 65534; the data port is the next "
         "one)";
}

// Runs parse_session_port over both ends of its range and over text that is not a plain number.
// "99999999999" and "" fail in the digit reader, "1023" and "65535" in the range check; the
// message is the same for both.
TEST(SessionSettings, SessionPort) {
  const struct {
    const char* text;
    std::uint16_t port;  // 0: an error is expected
  } kCases[] = {
      {"5004", 5004},
      {"1024", 1024},
      {"65534", 65534},
      {"05004", 5004},
      // Out of range: privileged, no room for the data port, beyond 16 bits.
      {"1023", 0},
      {"65535", 0},
      {"99999999999", 0},
      {"0", 0},
      // Not a plain decimal number.
      {"", 0},
      {"+5004", 0},
      {"-5004", 0},
      {"5004 ", 0},
      {"50o4", 0},
      {"0x138c", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto port = parse_session_port(c.text);
    // Zero can mark an expected error because it lies outside the valid range, so no row can want
    // it as a result.
    if (c.port != 0) {
      ASSERT_TRUE(port) << port.error().text;
      EXPECT_EQ(*port, c.port);
    } else {
      EXPECT_EQ(ErrorOf(port), BadPort(c.text));
    }
  }
}

// The error of a list key's bad entry, or empty without a reason.
std::string BadEntry(const std::string& key, const std::string& entry, const char* reason) {
  // Without a reason the result is empty, which is also what ErrorOf gives on success; the list
  // tests use this to check good and bad rows with one line.
  return reason == nullptr ? std::string()
                           : key + " entry '" + entry + "' is not valid (" + reason + ")";
}

std::string EmptyEntry(const std::string& key, const std::string& text) {
  return key + "=" + text + " has an empty entry (entries are separated by commas)";
}

// Each row is a whole session_connect value with either the invitees it yields, in the order
// written, or the reason its one entry is refused. The reasons follow the parser's order: colon,
// host, port.
TEST(SessionSettings, SessionConnect) {
  constexpr const char* kShape = "an entry is host:port";
  constexpr const char* kHost =
      "the host is an IPv4 address or a host name of letters, digits, hyphens and dots";
  constexpr const char* kPort = "the port is a number from 1 to 65535";
  const std::string label(63, 'a');
  // Three labels of 63 and three dots make 192 characters. Adding 61 reaches the limit of 253;
  // adding 62 gives 254, where each label is still within 63, so only the total length can be at
  // fault.
  const std::string three_labels = label + "." + label + "." + label + ".";
  const struct {
    std::string text;
    std::vector<SessionInvitee> invitees;
    const char* reason = nullptr;  // of the one entry at fault; none: the invitees
  } kCases[] = {
      {"", {}},
      {"10.0.0.2:5004", {{"10.0.0.2", 5004}}},
      {"studio-b:5004, mac-mini.local:5006,10.0.0.9:1",
       {{"studio-b", 5004}, {"mac-mini.local", 5006}, {"10.0.0.9", 1}}},
      {"xn--bhne-lva:65535", {{"xn--bhne-lva", 65535}}},
      {std::string(63, 'a') + ":5004", {{std::string(63, 'a'), 5004}}},
      {three_labels + std::string(61, 'b') + ":5004",  // 253 characters
       {{three_labels + std::string(61, 'b'), 5004}}},
      {"studio-b", {}, kShape},
      // Ports.
      {"studio-b:0", {}, kPort},
      {"studio-b:65536", {}, kPort},
      {"studio-b:", {}, kPort},
      {"studio-b:+5004", {}, kPort},
      // Hosts: nothing that a resolver or a program could take for an option, a path, a
      // scope or another address.
      {":5004", {}, kHost},
      {"-oProxy:5004", {}, kHost},
      {"../etc/hosts:5004", {}, kHost},
      {"studio b:5004", {}, kHost},
      {"studio_b:5004", {}, kHost},
      {"studio-:5004", {}, kHost},
      {"studio..b:5004", {}, kHost},
      {"studio.:5004", {}, kHost},
      {"[::1]:5004", {}, kHost},
      {"10.0.0:5004", {}, kHost},
      {"10.0.0.256:5004", {}, kHost},
      {"010.0.0.1:5004", {}, kHost},
      {std::string(64, 'a') + ":5004", {}, kHost},
      {three_labels + std::string(62, 'b') + ":5004", {}, kHost},  // 254 characters
      {"b\xc3\xbchne:5004", {}, kHost},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto invitees = parse_session_connect(c.text);
    // The whole value serves as the entry's name in the message, so a bad row must hold a single
    // entry without spaces around it: the parser names the trimmed entry.
    EXPECT_EQ(ErrorOf(invitees), BadEntry("session_connect", c.text, c.reason));
    // A row refused by mistake has already failed above; this condition only keeps the dereference
    // from running without a value.
    if (invitees) {
      EXPECT_EQ(*invitees, c.invitees);
    }
  }
  // The first bad entry is named; a doubled or trailing comma names the whole value.
  EXPECT_EQ(ErrorOf(parse_session_connect("a:5004, b, c")),
            BadEntry("session_connect", "b", kShape));
  // In " , " both sides of the comma are trimmed to nothing, so it counts as empty entries too.
  for (const std::string text : {"a:5004,,b:5004", "a:5004,", ",a:5004", " , "}) {
    EXPECT_EQ(ErrorOf(parse_session_connect(text)), EmptyEntry("session_connect", text));
  }
}

// Works like the SessionConnect table. A plain address comes back with prefix 32, and 0 is a valid
// prefix. The address is checked before the prefix, so a row expecting the prefix reason needs a
// good address in front of the slash.
TEST(SessionSettings, SessionAllow) {
  constexpr const char* kAddress =
      "an entry is an IPv4 address, or a network such as 192.168.1.0/24";
  constexpr const char* kPrefix = "the prefix after / is a number from 0 to 32";
  const struct {
    std::string text;
    std::vector<Ipv4Network> networks;
    const char* reason = nullptr;  // of the one entry at fault; none: the networks
  } kCases[] = {
      {"", {}},
      {"192.168.1.0/24", {{Ip(192, 168, 1, 0), 24}}},
      {"10.0.0.7", {{Ip(10, 0, 0, 7), 32}}},
      {"10.0.0.7/32, 0.0.0.0/0,172.16.0.0/12",
       {{Ip(10, 0, 0, 7), 32}, {0, 0}, {Ip(172, 16, 0, 0), 12}}},
      {"255.255.255.255", {{0xFFFFFFFFU, 32}}},
      {"10.0.0.0/33", {}, kPrefix},
      {"10.0.0.0/", {}, kPrefix},
      {"10.0.0.0/-8", {}, kPrefix},
      {"10.0.0.0/8/8", {}, kPrefix},
      {"studio-b", {}, kAddress},
      {"010.0.0.1", {}, kAddress},
      {"10.0.0.1.2", {}, kAddress},
      {"10.0.0.", {}, kAddress},
      {"1.2.3.4 5", {}, kAddress},
      {"10.0.0.1;10.0.0.2", {}, kAddress},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto networks = parse_session_allow(c.text);
    EXPECT_EQ(ErrorOf(networks), BadEntry("session_allow", c.text, c.reason));
    if (networks) {
      EXPECT_EQ(*networks, c.networks);
    }
  }
  // A host's address where its network was meant is refused, with the network it is in.
  EXPECT_EQ(ErrorOf(parse_session_allow("10.0.0.1, 192.168.1.5/24")),
            BadEntry("session_allow", "192.168.1.5/24",
                     "it has bits set beyond its prefix; the network is 192.168.1.0/24"));
  // The empty entry is found while splitting, before any entry is parsed, so the message carries
  // the whole value.
  EXPECT_EQ(ErrorOf(parse_session_allow(",10.0.0.1")), EmptyEntry("session_allow", ",10.0.0.1"));
}

// Checks the join rule: an empty list lets every address in, a filled one only addresses inside at
// least one of its networks.
TEST(SessionSettings, AdmitsAnyoneUnlessNetworksAreGiven) {
  SessionSettings settings;
  EXPECT_TRUE(settings.admits(Ip(203, 0, 113, 9)));

  settings.allowed = {{Ip(192, 168, 1, 0), 24}, {Ip(10, 0, 0, 7), 32}};
  EXPECT_TRUE(settings.admits(Ip(192, 168, 1, 0)));
  EXPECT_TRUE(settings.admits(Ip(192, 168, 1, 255)));
  EXPECT_TRUE(settings.admits(Ip(10, 0, 0, 7)));
  EXPECT_FALSE(settings.admits(Ip(192, 168, 2, 1)));
  EXPECT_FALSE(settings.admits(Ip(192, 168, 0, 255)));
  EXPECT_FALSE(settings.admits(Ip(10, 0, 0, 8)));
  EXPECT_FALSE(settings.admits(Ip(7, 0, 0, 10))) << "byte order";

  settings.allowed = {{0, 0}};
  EXPECT_TRUE(settings.admits(0xFFFFFFFFU));
}

TEST(SessionSettings, FromAPortsText) {
  MidiPortConfig port{"bidir", "off", "auto"};
  EXPECT_FALSE(port.offers_session());
  port.session = "off";
  EXPECT_FALSE(port.offers_session());
  port.session = "ON";
  EXPECT_TRUE(port.offers_session());

  auto defaults = port.session_settings();
  ASSERT_TRUE(defaults) << defaults.error().text;
  // With only session set, each setting stays empty: no control port, no invitees, no limit on who
  // joins.
  EXPECT_EQ(*defaults, SessionSettings{});

  port.session_port = "5010";
  port.session_connect = "studio-b:5004";
  port.session_allow = "10.0.0.0/8";
  auto set = port.session_settings();
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(*set, (SessionSettings{5010, {{"studio-b", 5004}}, {{Ip(10, 0, 0, 0), 8}}}));

  // Both values are bad now. session_settings reads session_connect before session_allow and stops
  // at the first error, so only the former is reported.
  port.session_connect = "studio-b";
  port.session_allow = "everyone";
  EXPECT_EQ(ErrorOf(port.session_settings()),
            "session_connect entry 'studio-b' is not valid (an entry is host:port)")
      << "the first bad value";
}

}  // namespace
}  // namespace quorvel
