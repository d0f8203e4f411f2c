// Resolving a port's network setting over interface lines, and the error lines of a
// listing that could not be made.

#include "network/network_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/ifconfig_fixtures.hpp"
#include "network/ifconfig_parser.hpp"
#include "network/network_interfaces.hpp"
#include "network/network_test_printers.hpp"

namespace quorvel {
namespace {

using Lines = std::vector<std::string>;

const Lines kLinuxLines = interface_lines_from_ifconfig(fixtures::kLinuxIfconfig);
// The error line has neither "Interface: " nor " - IP: ", so each kind of setting passes it over
// and ends in its own not-found marker instead of an error.
const Lines kErrorLines = {std::string(kIfconfigNotStarted)};

TEST(ResolveInterface, Settings) {
  const Lines mac = fixtures::MacOsLines();
  struct Case {
    const char* what;
    std::string setting;
    Lines lines;
    NetworkInfo expected;
  } cases[] = {
      // "auto"
      {"auto skips en0 without IPv4 and takes en1", "auto", mac, {"en1", "192.168.1.20"}},
      {"AUTO in capitals is auto", "AUTO", mac, {"en1", "192.168.1.20"}},
      {"a tunnel is taken in the second pass when nothing else has an address",
       "auto",
       interface_lines_from_ifconfig("lo0: flags=8049<UP,LOOPBACK>\n\tinet 127.0.0.1\n"
                                     "utun3: flags=8051<UP>\n\tinet 10.8.0.2 --> 10.8.0.1\n"),
       {"utun3", "10.8.0.2"}},
      {"skipped prefixes ignore case and are prefixes only",
       "auto",
       {"Interface: Bridge100 - IP: 192.168.2.1", "Interface: AP1 - IP: 10.1.0.1",
        "Interface: xhc20 - IP: 10.2.0.1", "Interface: llw0 - IP: 10.3.0.1",
        "Interface: anpi0 - IP: 10.4.0.1", "Interface: myap0 - IP: 10.5.0.1"},
       {"myap0", "10.5.0.1"}},
      {"the second pass keeps the listed order",
       "auto",
       {"Interface: gif0 - IP: 10.6.0.1", "Interface: stf0 - IP: 10.7.0.1"},
       {"gif0", "10.6.0.1"}},
      {"an interface with only 127.0.0.1 is never chosen",
       "auto",
       interface_lines_from_ifconfig("lo0: flags=8049\n\tinet 127.0.0.1 netmask 0xff000000\n"),
       {"not_found", "not_found"}},
      {"no interfaces at all", "auto", {}, {"not_found", "not_found"}},
      {"ifconfig could not run", "auto", kErrorLines, {"not_found", "not_found"}},
      {"auto over the Linux layout", "Auto", kLinuxLines, {"eth0", "192.0.2.2"}},

      // An address
      {"an address some interface holds", "192.168.1.20", mac, {"en1", "192.168.1.20"}},
      {"an address no interface holds", "192.168.1.99", mac, {"not found", "192.168.1.99"}},
      {"the address test is a substring test",
       "10.0.0.1",
       {"Interface: en5 - IP: 10.0.0.15", "Interface: en6 - IP: 10.0.0.1"},
       {"en5", "10.0.0.1"}},
      {"an address over the Linux layout", "192.0.2.2", kLinuxLines, {"eth0", "192.0.2.2"}},
      {"an address when ifconfig could not run",
       "10.0.0.1",
       kErrorLines,
       {"not found", "10.0.0.1"}},

      // An interface name
      {"en0 without IPv4", "en0", mac, {"en0", "not found"}},
      {"EN0 keeps the setting's case and finds en0's address",
       "EN0",
       {"Interface: en0 - IP: 192.168.1.30"},
       {"EN0", "192.168.1.30"}},
      {"a name is matched as a prefix: en1 finds en10 listed first",
       "en1",
       {"Interface: en10 - IP: 10.0.10.1", "Interface: en1 - IP: 10.0.1.1"},
       {"en1", "10.0.10.1"}},
      {"a tunnel by name is taken as it is", "utun1", mac, {"utun1", "10.8.0.2"}},
      {"a name that is not listed", "eth9", mac, {"eth9", "not found"}},
      {"a name over the Linux layout", "ETH0", kLinuxLines, {"ETH0", "192.0.2.2"}},
      {"lo has only 127.0.0.1 on Linux", "lo", kLinuxLines, {"lo", "not found"}},
      {"a name when ifconfig could not run", "en0", kErrorLines, {"en0", "not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Equality covers both fields, so a right address under a wrong interface name still fails.
    EXPECT_EQ(NetworkInfo::resolve_from_lines(c.setting, c.lines), c.expected);
  }
}

// Failing to start and failing after the start are different outcomes: the first moves on to the
// next program, the second ends the search with an error line.
TEST(NetworkInterfaces, ErrorLinesWhenIfconfigCannotRunOrFails) {
  // The texts are spelled out here instead of using the constants, so a change of wording shows up
  // as a failure.
  EXPECT_EQ(interface_lines_from_command({"/nonexistent/ifconfig"}),
            Lines{"Error: Cannot execute ifconfig command"});
  // "true" starts, exits with 0 and prints nothing, which gives an empty list and no error line;
  // "false" after it is not reached.
  EXPECT_EQ(interface_lines_from_command({"false"}), Lines{"Error: ifconfig command failed"});
  // The first program that starts is the one used.
  EXPECT_EQ(interface_lines_from_command({"/nonexistent/ifconfig", "true", "false"}), Lines{});
}

}  // namespace
}  // namespace quorvel
