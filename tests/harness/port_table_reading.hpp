#pragma once
// PortTableReading: one reading of a background engine's port table ("show quorvel
// ports") through its console socket, as an attached console sees it. Connecting is the
// question: the engine shows every new console its ports. Many readings can be asked at
// once and collected one after the other, so that the engines answer side by side.
//
// One thread drives a reading; the connection closes with it.

#include <chrono>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quorvel::testing_support {

class PortTableReading {
 public:
  // Connects to the console listening at `socket`.
  static Result<PortTableReading> ask(const std::string& socket);

  // The table's lines, without colour, from its title to its total; lines the engine
  // logs meanwhile from other threads may lie among them. An error when the table is
  // not complete by `deadline` or the engine closes the connection first.
  Result<std::vector<std::string>> lines(std::chrono::steady_clock::time_point deadline);

 private:
  explicit PortTableReading(UniqueFd connection) : connection_(std::move(connection)) {}

  UniqueFd connection_;
  std::string pending_;  // read, not yet cut into lines
};

}  // namespace quorvel::testing_support
