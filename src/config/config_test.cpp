// Building one port from its keys, and the consistency check over the ports.

#include "config/config.hpp"
#include "config/config_test_printers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

// Each row hands a key table to Config::create_midi_port_config and expects either the finished
// port or one exact error text. A missing network is reported ahead of a missing mode: the empty
// table lacks both and gives "Missing network". Loopback gets its default "off" on a network port
// but stays empty on a local one, where validate reports any loopback that is set.
TEST(CreateMidiPortConfig, DefaultsAndErrors) {
  struct Case {
    const char* what;
    KeyTable keys;
    std::string error;  // empty: a port is expected
    // Filled by position, in the order of MidiPortConfig's members: mode, loopback, network,
    // timing, then the session keys. All are strings, so moving a member would shift the values
    // without a compile error. Members left out at the end are empty.
    MidiPortConfig port;
  } cases[] = {
      {"nothing", {}, "Missing network", {}},
      {"mode without network", {{"mode", "tx"}}, "Missing network", {}},
      {"network port without mode", {{"network", "auto"}, {"loopback", "on"}}, "Missing mode", {}},
      {"network port, loopback defaults to off",
       {{"network", "auto"}, {"mode", "tx"}},
       "",
       {"tx", "off", "auto"}},
      {"network port with everything",
       {{"network", "en0"}, {"mode", "bidir"}, {"loopback", "on"}, {"timing", "Steady"}},
       "",
       {"bidir", "on", "en0", "Steady"}},
      {"network port offering a session",
       {{"network", "auto"},
        {"mode", "rx"},
        {"session", "on"},
        {"session_port", "5010"},
        {"session_connect", "studio-b:5004"},
        {"session_allow", "10.0.0.0/8"}},
       "",
       {"rx", "off", "auto", "", "on", "5010", "studio-b:5004", "10.0.0.0/8"}},
      {"local port needs no mode; both default to empty",
       {{"network", "LoCaL"}},
       "",
       {"", "", "LoCaL"}},
      {"local port keeps what it was given",
       {{"network", "local"}, {"mode", "rx"}, {"loopback", "x"}},
       "",
       {"rx", "x", "local"}},
      {"local port keeps its session keys for the check",
       {{"network", "local"}, {"session", "on"}, {"session_allow", "10.0.0.1"}},
       "",
       {"", "", "local", "", "on", "", "", "10.0.0.1"}},
      {"'locals' is a network port", {{"network", "locals"}}, "Missing mode", {}},
      // A quoted value keeps its spaces, and then it is not exactly "local".
      {"'local ' is a network port", {{"network", "local "}}, "Missing mode", {}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure below, which would otherwise give only a source line that
    // all rows share.
    SCOPED_TRACE(c.what);
    auto port = Config::create_midi_port_config(c.keys);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, since the next line dereferences the result. A failure ends the
      // whole test, so later rows do not run.
      ASSERT_TRUE(port.has_value()) << port.error().text;
      EXPECT_EQ(*port, c.port);
    } else {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error().text, c.error);
    }
  }
}

// This and the builders below spell out the expected messages in full instead of borrowing them
// from the code under test, so a changed word there fails here.
std::string LocalMode(const std::string& name) {
  return "port '" + name +
         "': 'mode' must not be set when network = local (local ports are intrinsically "
         "bidirectional)";
}
std::string LocalLoopback(const std::string& name) {
  return "port '" + name +
         "': 'loopback' must not be set when network = local (local ports are intrinsically a "
         "loopback mechanism)";
}
std::string LocalTiming(const std::string& name) {
  return "port '" + name +
         "': 'timing' must not be set when network = local (a local port receives nothing from "
         "the network)";
}
// The value appears as it was stored, case and spaces included: "steady " is expected with its
// trailing space.
std::string BadTiming(const std::string& name, const std::string& value) {
  return "port '" + name + "': timing=" + value + " is not valid (timing is steady or immediate)";
}
// One wording for the four session keys. The row with a local port expects it once for each key
// that is set, even for session = off.
std::string LocalSessionKey(const std::string& name, const std::string& key) {
  return "port '" + name + "': '" + key +
         "' must not be set when network = local (a local port is not offered on the network)";
}
std::string BadSession(const std::string& name, const std::string& value) {
  return "port '" + name + "': session=" + value + " is not valid (session is on or off)";
}
std::string SessionOff(const std::string& name, const std::string& key) {
  return "port '" + name + "': " + key +
         " is set but session is off (set session = on to offer the port as a Network MIDI "
         "session)";
}
std::string BadSessionPort(const std::string& name, const std::string& value) {
  return "port '" + name + "': session_port=" + value +
         " is not valid (session_port is a number from 1024 to 65534; the data port is the next "
         "one)";
}
// `name` is the port being reported and `other` the one it collides with. In the overlap row a
// takes 5004 and 5005, b takes 5006 and 5007, and c at 5005 wants 5005 and 5006, so c is reported
// against both, in port order.
std::string Overlap(const std::string& name, const std::string& value, const std::string& other) {
  return "port '" + name + "': session_port=" + value + " overlaps the session of port '" + other +
         "' (a session takes its port and the next one)";
}
std::string RxLoopback(const std::string& name) {
  return "port '" + name +
         "': loopback=on is not valid for mode=rx (loopback requires a transmitting port: tx or "
         "bidir)";
}

// Each row builds a Config and expects the complete list of messages, in order. One port can give
// several: mode before loopback on a local port, loopback before timing on an rx port. An unknown
// session value gives its own message alone, even though a session_port is set beside it.
TEST(ConfigValidate, Messages) {
  struct Case {
    const char* what;
    // A list rather than a map, because the order of the ports decides the order of the messages:
    // the last row puts z before a.
    std::vector<std::pair<std::string, MidiPortConfig>> ports;
    std::vector<std::string> messages;
  } cases[] = {
      {"no ports", {}, {}},
      {"clean ports",
       {{"a", {"rx", "off", "auto"}}, {"b", {"tx", "on", "en0"}}, {"c", {"", "", "LOCAL"}}},
       {}},
      {"local port with mode", {{"l", {"tx", "", "local"}}}, {LocalMode("l")}},
      {"local port with loopback", {{"l", {"", "off", "local"}}}, {LocalLoopback("l")}},
      {"local port with both gives both, mode first",
       {{"l", {"rx", "on", "Local"}}},
       {LocalMode("l"), LocalLoopback("l")}},
      {"rx with loopback on", {{"r", {"rx", "on", "auto"}}}, {RxLoopback("r")}},
      // The stored values are compared exactly: a quoted "RX" or "ON" passes.
      {"quoted capitals pass", {{"r", {"RX", "on", "auto"}}, {"s", {"rx", "ON", "auto"}}}, {}},
      {"tx and bidir may loop back",
       {{"t", {"tx", "on", "auto"}}, {"b", {"bidir", "on", "auto"}}},
       {}},
      {"timing in any case",
       {{"a", {"rx", "off", "auto", "STEADY"}}, {"b", {"tx", "off", "auto", "immediate"}}},
       {}},
      {"another timing", {{"r", {"rx", "off", "auto", "smooth"}}}, {BadTiming("r", "smooth")}},
      {"rx with loopback and a bad timing gives both",
       {{"r", {"rx", "on", "auto", "steady "}}},
       {RxLoopback("r"), BadTiming("r", "steady ")}},
      {"local port with timing", {{"l", {"", "", "local", "steady"}}}, {LocalTiming("l")}},
      // Sessions.
      {"a session with every key, in any case",
       {{"a", {"bidir", "off", "auto", "", "ON", "5004", "10.0.0.2:5004, mac:5006", "10.0.0.0/8"}},
        {"b", {"tx", "off", "auto", "", "on"}},
        {"c", {"rx", "off", "auto", "", "Off"}}},
       {}},
      {"another session value, whatever else is set",
       {{"s", {"tx", "off", "auto", "", "yes", "5004"}}},
       {BadSession("s", "yes")}},
      {"session keys without a session, each named",
       {{"s", {"tx", "off", "auto", "", "", "5004", "mac:5004", "10.0.0.1"}},
        {"t", {"tx", "off", "auto", "", "off", "5004"}}},
       {SessionOff("s", "session_port"), SessionOff("s", "session_connect"),
        SessionOff("s", "session_allow"), SessionOff("t", "session_port")}},
      {"each bad value of a session, in key order",
       {{"s", {"tx", "off", "auto", "", "on", "80", "mac", "10.0.0.1/24"}}},
       {BadSessionPort("s", "80"),
        "port 's': session_connect entry 'mac' is not valid (an entry is host:port)",
        "port 's': session_allow entry '10.0.0.1/24' is not valid (it has bits set beyond its "
        "prefix; the network is 10.0.0.0/24)"}},
      {"sessions whose ports overlap",
       {{"a", {"tx", "off", "auto", "", "on", "5004"}},
        {"b", {"tx", "off", "auto", "", "on", "5006"}},
        {"c", {"tx", "off", "auto", "", "on", "5005"}},
        {"d", {"tx", "off", "auto", "", "on"}}},
       {Overlap("c", "5005", "a"), Overlap("c", "5005", "b")}},
      {"local port with session keys",
       {{"l", {"", "", "local", "", "off", "5004", "mac:5004", "10.0.0.1"}}},
       {LocalSessionKey("l", "session"), LocalSessionKey("l", "session_port"),
        LocalSessionKey("l", "session_connect"), LocalSessionKey("l", "session_allow")}},
      {"messages follow the port order",
       {{"z", {"rx", "on", "auto"}}, {"a", {"tx", "", "local"}}},
       {RxLoopback("z"), LocalMode("a")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    for (const auto& [name, port] : c.ports) {
      config.ports.insert_or_assign(name, port);
    }
    // Vector equality checks count, text and order at once, so a row without messages also
    // requires that nothing is reported.
    EXPECT_EQ(config.validate(), c.messages);
  }
}

// Replaces one of two ports and looks at the result both by iteration and by name, since PortMap
// keeps its entries and its name index separately and the two must agree.
TEST(PortMap, ReplacingKeepsThePlaceAndCopiesAreIndependent) {
  PortMap ports;
  ports.insert_or_assign("b", {"tx", "off", "auto"});
  ports.insert_or_assign("a", {"rx", "off", "auto"});
  // Taken before b is replaced, so the copy must still hold the old b at the end.
  PortMap copy = ports;
  ports.insert_or_assign("b", {"bidir", "on", "en0"});

  // Two, not three: the second insert of b overwrote the first. Fatal on failure, as begin() is
  // dereferenced next.
  ASSERT_EQ(ports.size(), 2U);
  EXPECT_EQ(ports.begin()->first, "b");
  EXPECT_EQ(ports.begin()->second.mode, "bidir");
  ASSERT_NE(ports.find("a"), nullptr);
  EXPECT_EQ(ports.find("A"), nullptr);
  ASSERT_NE(copy.find("b"), nullptr);
  EXPECT_EQ(copy.find("b")->mode, "tx");
}

}  // namespace
}  // namespace quorvel
