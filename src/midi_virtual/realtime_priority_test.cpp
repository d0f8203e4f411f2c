// Where the data path's threads sit among the real-time threads of an audio graph.

#include "midi_virtual/realtime_priority.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(DataPathPriority, StaysBelowEveryJackCallbackAndNeverAboveANormalPriorityGraph) {
  const struct {
    std::optional<int> jack_callbacks;
    std::optional<int> data_path;  // nullopt: the normal class
  } kCases[] = {
      {5, 4},             // jackd's default: clients at 5
      {70, 69},           // a server run high
      {2, 1},             // the lowest that still leaves room below
      {1, std::nullopt},  // no real-time priority below it
      {0, std::nullopt},  // clients at normal priority: the graph is not real-time
      {std::nullopt, 1},  // no JACK client: lowest real-time priority
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(data_path_realtime_priority(c.jack_callbacks), c.data_path)
        << "JACK callbacks at " << c.jack_callbacks.value_or(-1);
  }
}

}  // namespace
}  // namespace quorvel
