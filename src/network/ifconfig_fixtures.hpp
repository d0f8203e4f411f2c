/*
 * Two raw listings go through interface_lines_from_ifconfig, and MacOsLines holds the lines
 * expected from the first of them. The parser test compares the two, while resolution tests can
 * start from the ready lines and so do not depend on the parser for the macOS cases. Detail lines
 * are indented with tabs in one listing and with spaces in the other, so both ways of telling them
 * from interface lines are exercised. An edit to an interface or address in kMacOsIfconfig needs
 * the same edit in MacOsLines, in the same order.
 */
#pragma once
// ifconfig output as printed by macOS and by Linux net-tools, for the parser and
// resolution tests.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::fixtures {

// A laptop: loopback, tunnels, en0 without IPv4, en1 on Wi-Fi, a bridge, a VPN on utun1.
inline constexpr std::string_view kMacOsIfconfig =
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\toptions=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>\n"
    "\tinet 127.0.0.1 netmask 0xff000000\n"
    "\tinet6 ::1 prefixlen 128 \n"
    "\tinet6 fe80::1%lo0 prefixlen 64 scopeid 0x1 \n"
    "\tnd6 options=201<PERFORMNUD,DAD>\n"
    "gif0: flags=8010<POINTOPOINT,MULTICAST> mtu 1280\n"
    "stf0: flags=0<> mtu 1280\n"
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\toptions=400<CHANNEL_IO>\n"
    "\tether 3c:22:fb:00:00:01 \n"
    "\tinet6 fe80::1c5a:2b3c:4d5e:6f70%en0 prefixlen 64 secured scopeid 0x4 \n"
    "\tnd6 options=201<PERFORMNUD,DAD>\n"
    "\tmedia: autoselect\n"
    "\tstatus: active\n"
    "en1: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether 3c:22:fb:00:00:02 \n"
    "\tinet6 fe80::8f1:3a2b:1c4d:5e6f%en1 prefixlen 64 secured scopeid 0x5 \n"
    "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "\tstatus: active\n"
    "bridge0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tConfiguration:\n"
    "\t\tid 0:0:0:0:0:0 priority 0 hellotime 0 fwddelay 0\n"
    "\tmember: en2 flags=3<LEARNING,DISCOVER>\n"
    "\tstatus: inactive\n"
    "awdl0: flags=8943<UP,BROADCAST,RUNNING,PROMISC,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet6 fe80::a8bb:ccff:fedd:eeff%awdl0 prefixlen 64 scopeid 0x9 \n"
    "utun0: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
    "\tinet6 fe80::1234:5678:9abc:def0%utun0 prefixlen 64 scopeid 0xa \n"
    "utun1: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n"
    "\tinet 10.8.0.2 --> 10.8.0.1 netmask 0xffffff00\n";

inline std::vector<std::string> MacOsLines() {
  // The order matters to the "auto" tests: en0 has no address and is passed over, so en1 is the
  // first usable entry, ahead of utun1.
  return {"Interface: lo0 - IP: no IP",        "Interface: gif0 - IP: no IP",
          "Interface: stf0 - IP: no IP",       "Interface: en0 - IP: no IP",
          "Interface: en1 - IP: 192.168.1.20", "Interface: bridge0 - IP: no IP",
          "Interface: awdl0 - IP: no IP",      "Interface: utun0 - IP: no IP",
          "Interface: utun1 - IP: 10.8.0.2"};
}

// Debian 12 net-tools: two spaces inside lines, a blank line after each interface.
inline constexpr std::string_view kLinuxIfconfig =
    "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
    "        inet 192.0.2.2  netmask 255.255.255.0  broadcast 192.0.2.255\n"
    "        inet6 fe80::fc:ff:fe00:1  prefixlen 64  scopeid 0x20<link>\n"
    "        ether 02:fc:00:00:00:01  txqueuelen 1000  (Ethernet)\n"
    "        RX packets 639  bytes 23476162 (22.3 MiB)\n"
    "        TX errors 0  dropped 0 overruns 0  carrier 0  collisions 0\n"
    "\n"
    "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n"
    "        inet 127.0.0.1  netmask 255.0.0.0\n"
    "        inet6 ::1  prefixlen 128  scopeid 0x10<host>\n"
    "        loop  txqueuelen 1000  (Local Loopback)\n"
    "\n"
    "wlan0: flags=4099<UP,BROADCAST,MULTICAST>  mtu 1500\n"
    "        ether 02:fc:00:00:00:02  txqueuelen 1000  (Ethernet)\n"
    "\n";

}  // namespace quorvel::fixtures
