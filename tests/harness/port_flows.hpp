#pragma once
// Who sends and who receives on each port, as an engine's port table shows them in its
// flow column ("↑ senders", and "↓ receivers" on the row or its continuation line), this
// machine's own name among them. Pure: the table's lines in (port_table_reading.hpp),
// the flows out. Lines without a flow in between (other console lines logged while the
// table was shown) are passed over.
//
// Port names are read from the table's name column: names of at most 15 characters come
// out whole. Peer names are as the table shows them (names over 12 characters shortened).

#include <map>
#include <span>
#include <string>
#include <vector>

namespace quorvel::testing_support {

struct PortFlow {
  std::vector<std::string> senders;
  std::vector<std::string> receivers;
};

std::map<std::string, PortFlow> parse_port_flows(std::span<const std::string> table_lines);

}  // namespace quorvel::testing_support
