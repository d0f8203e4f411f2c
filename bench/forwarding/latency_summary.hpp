#pragma once
// Percentiles of a set of latencies, by the nearest-rank method: p50 is the smallest
// value with at least half of all values at or below it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quorvel::bench {

struct LatencySummary {
  std::size_t count = 0;
  double min = 0;
  double p50 = 0;
  double p90 = 0;
  double p99 = 0;
  double p999 = 0;
  double max = 0;
};

inline LatencySummary summarize_latencies(std::vector<double> values) {
  LatencySummary summary;
  summary.count = values.size();
  if (values.empty()) {
    return summary;
  }
  std::sort(values.begin(), values.end());
  const auto rank = [&](double share) {
    const auto position =
        static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(position, 1, values.size()) - 1];
  };
  summary.min = values.front();
  summary.p50 = rank(0.50);
  summary.p90 = rank(0.90);
  summary.p99 = rank(0.99);
  summary.p999 = rank(0.999);
  summary.max = values.back();
  return summary;
}

}  // namespace quorvel::bench
