// Classifying a port's network configuration.

#include "network/port_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// Each row expects two results because the functions differ only on blank settings. With an empty
// network and a usable resolution they give "missing" and "ok"; with a blank mode and "not_found"
// they give "missing" and "error". The rows with U+00A0 and U+3000 need trim to treat these as
// white space too.
TEST(PortStatus, Classification) {
  // Complete configuration shared by the rows that vary only the resolution.
  const MidiPortConfig tx_auto{"tx", "off", "auto"};
  const NetworkInfo usable{"en1", "192.168.1.20"};
  struct Case {
    const char* what;
    MidiPortConfig port;
    NetworkInfo resolved;
    std::string_view status;
    std::string_view for_promotion;
  } cases[] = {
      {"usable", tx_auto, usable, "ok", "ok"},
      {"blank network, whatever the resolution", {"tx", "off", ""}, usable, "missing", "ok"},
      {"white-space network", {"tx", "off", " \t\u00A0"}, usable, "missing", "ok"},
      {"blank mode", {"", "off", "auto"}, usable, "missing", "ok"},
      {"blank wins over an unusable resolution",
       {"\u3000", "off", "auto"},
       {"not_found", "not_found"},
       "missing",
       "error"},
      {"auto found nothing", tx_auto, {"not_found", "not_found"}, "error", "error"},
      {"an address no interface holds",
       {"tx", "off", "10.0.0.9"},
       {"not found", "10.0.0.9"},
       "error",
       "error"},
      {"a name without an address", {"rx", "off", "en0"}, {"en0", "not found"}, "error", "error"},
      {"unknown interface", tx_auto, {"unknown", "10.0.0.1"}, "error", "error"},
      {"no IP", tx_auto, {"en0", "no IP"}, "error", "error"},
      {"the any-address", tx_auto, {"en0", "0.0.0.0"}, "error", "error"},
      {"markers compare exactly", tx_auto, {"Not Found", "No IP"}, "ok", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(get_port_status(c.port, c.resolved), c.status);
    // The port is not passed here, so its blank fields cannot affect this result.
    EXPECT_EQ(get_port_status_for_promotion(c.resolved), c.for_promotion);
  }
}

}  // namespace
}  // namespace quorvel
