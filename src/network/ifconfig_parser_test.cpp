// Reading ifconfig output into interface lines, over the macOS and the Linux layouts.

#include "network/ifconfig_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/ifconfig_fixtures.hpp"

namespace quorvel {
namespace {

using Lines = std::vector<std::string>;

TEST(IfconfigParser, RealLayouts) {
  EXPECT_EQ(interface_lines_from_ifconfig(fixtures::kMacOsIfconfig), fixtures::MacOsLines());
  EXPECT_EQ(interface_lines_from_ifconfig(fixtures::kLinuxIfconfig),
            (Lines{"Interface: eth0 - IP: 192.0.2.2", "Interface: lo - IP: no IP",
                   "Interface: wlan0 - IP: no IP"}));
}

TEST(IfconfigParser, LineRules) {
  struct Case {
    const char* what;
    std::string output;
    Lines lines;
  } cases[] = {
      {"nothing", "", {}},
      {"the last inet line of an interface wins",
       "en0: flags=8863<UP> mtu 1500\n\tinet 10.0.0.1 netmask 0xff000000\n"
       "\tinet 10.0.0.2 netmask 0xff000000\n",
       {"Interface: en0 - IP: 10.0.0.2"}},
      {"127.0.0.1 is never an address; a line mentioning it anywhere is ignored",
       "lo0: flags=8049<UP,LOOPBACK> mtu 16384\n\tinet 127.0.0.1 netmask 0xff000000\n"
       "x0: flags=0\n\tinet 10.1.1.1\n\tinet 127.0.0.10 netmask 0xff000000\n",
       {"Interface: lo0 - IP: no IP", "Interface: x0 - IP: 10.1.1.1"}},
      {"inet6 only is no IP",
       "en0: flags=8863<UP> mtu 1500\n\tinet6 fe80::1%en0 prefixlen 64\n",
       {"Interface: en0 - IP: no IP"}},
      {"an address at the end of the line",
       "en0: x\n\tinet 10.2.3.4",
       {"Interface: en0 - IP: 10.2.3.4"}},
      {"indented lines with a colon are not interfaces",
       "en0: flags=8863<UP> mtu 1500\n\tstatus: active\n        ether: 00:11\n",
       {"Interface: en0 - IP: no IP"}},
      {"a first-column line without a colon is no interface, but its inet counts",
       "en0: flags=0\nstray words\ninet 10.9.9.9 here\n",
       {"Interface: en0 - IP: 10.9.9.9"}},
      {"an address before any interface is forgotten",
       "\tinet 10.0.0.1\nen0: x\n",
       {"Interface: en0 - IP: no IP"}},
      {"the name is the text before the first colon",
       "eth0:1: flags=4163<UP>  mtu 1500\n        inet 10.0.0.7  netmask 255.0.0.0\n",
       {"Interface: eth0 - IP: 10.0.0.7"}},
      {"an empty name is not listed",
       ":0: flags=0\n\tinet 10.0.0.1\nen0: x\n",
       {"Interface: en0 - IP: no IP"}},
      {"CRLF line ends",
       "en0: x\r\n\tinet 10.0.0.3 netmask 0xff000000\r\n",
       {"Interface: en0 - IP: 10.0.0.3"}},
      {"invalid UTF-8 becomes U+FFFD",
       "e\xFFn: x\n\tinet 10.0.0.4\xC3\n",
       {"Interface: e\xEF\xBF\xBDn - IP: 10.0.0.4\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    // The rows share one assertion, so the trace is what names the failing one; the remaining rows
    // still run after a failure.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(interface_lines_from_ifconfig(c.output), c.lines);
  }
}

}  // namespace
}  // namespace quorvel
