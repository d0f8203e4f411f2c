// The real ifconfig, run inside a simulated machine whose interface and address are
// known: the listing and the three kinds of setting all find that interface.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/network_lab.hpp"
#include "network/network_info.hpp"
#include "network/network_interfaces.hpp"
#include "network/network_test_printers.hpp"
#include "network/port_status.hpp"

namespace quorvel {
namespace {

using testing_support::NetworkLab;

TEST(NetworkLabInterfaces, RealIfconfigResolvesTheHostsInterface) {
  auto lab = NetworkLab::create(1);
  if (!lab) {
    GTEST_SKIP() << "no network namespaces: " << lab.error().text;
  }
  const std::string address = lab->address(0);
  const std::string interface = NetworkLab::kInterface;

  // A spawned ifconfig inherits the calling thread's namespace.
  const std::vector<std::string> lines =
      lab->run_in(0, [] { return get_network_interfaces_info(); });
  EXPECT_THAT(lines, ::testing::Contains("Interface: " + interface + " - IP: " + address));
  // The namespace's loopback holds only 127.0.0.1.
  EXPECT_THAT(lines, ::testing::Contains("Interface: lo - IP: no IP"));

  for (const std::string& setting : {std::string("auto"), interface, address}) {
    SCOPED_TRACE(setting);
    const NetworkInfo resolved =
        lab->run_in(0, [&setting] { return NetworkInfo::resolve_interface(setting); });
    EXPECT_EQ(resolved, (NetworkInfo{interface, address}));
    EXPECT_EQ(get_port_status({"tx", "off", setting}, resolved), "ok");
  }
}

}  // namespace
}  // namespace quorvel
