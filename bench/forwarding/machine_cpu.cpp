/*
 * Turns the text replies of a machine into CPU readings and compares two of them. machine_cpu()
 * asks for the process's CPU and then for its threads; the thread reply is kept as raw text and
 * parsed only when thread_shares() needs it.
 */
#include "machine_cpu.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

#include "reply_text.hpp"

namespace quorvel::bench {
namespace {

using namespace std::chrono_literals;

constexpr auto kReplyWait = 10s;

// "ID:NAME" and CPU seconds of each word "ID:NAME:SECONDS" of a "threads" reply.
std::vector<std::pair<std::string, double>> parse_threads(const std::string& reply) {
  std::vector<std::pair<std::string, double>> threads;
  const auto all = words(reply);
  for (std::size_t i = 1; i < all.size(); ++i) {
    // Splits at the last colon, since a thread name may hold colons itself: "12:a:b:0.25" gives
    // "12:a:b" and 0.25.
    const std::size_t last = all[i].rfind(':');
    if (last != std::string::npos) {
      threads.emplace_back(all[i].substr(0, last), std::stod(all[i].substr(last + 1)));
    }
  }
  return threads;
}

}  // namespace

Result<MachineCpu> machine_cpu(MachineProcess& machine) {
  auto cpu = machine.ask("cpu", "cpu", kReplyWait);
  if (!cpu) {
    return cpu.error();
  }
  const auto fields = words(*cpu);
  if (fields.size() < 3) {
    return Error{machine.label() + ": short reply: " + *cpu};
  }
  auto threads = machine.ask("threads", "threads", kReplyWait);
  if (!threads) {
    return threads.error();
  }
  // Both numbers arrive in nanoseconds: "cpu 250000000 5000000000" becomes 0.25 s of CPU at 5 s.
  return MachineCpu{std::stod(fields[1]) / 1e9, std::stod(fields[2]) / 1e9, std::move(*threads)};
}

Result<MachinesCpu> machines_cpu(MachineProcess& a, MachineProcess& b) {
  auto on_a = machine_cpu(a);
  if (!on_a) {
    return on_a.error();
  }
  auto on_b = machine_cpu(b);
  if (!on_b) {
    return on_b.error();
  }
  return MachinesCpu{std::move(*on_a), std::move(*on_b)};
}

std::string thread_shares(const MachineCpu& before, const MachineCpu& after) {
  const auto earlier = parse_threads(before.threads);
  std::vector<std::pair<double, std::string>> used;
  for (const auto& now : parse_threads(after.threads)) {
    const auto known = std::find_if(earlier.begin(), earlier.end(),
                                    [&](const auto& entry) { return entry.first == now.first; });
    // A thread missing from the earlier reading started in between, so all its time counts. One
    // that ended in between is not in the later reading and gets no mention.
    const double spent = now.second - (known == earlier.end() ? 0.0 : known->second);
    if (spent > 0) {
      used.emplace_back(spent, now.first);
    }
  }
  // Sorting through reverse iterators puts the largest time first.
  std::sort(used.rbegin(), used.rend());
  std::string text;
  for (const auto& [seconds, thread] : used) {
    text += (text.empty() ? "" : ", ") + thread + " " + std::to_string(std::lround(seconds * 1e3)) +
            " ms";
  }
  return text.empty() ? "none measurable" : text;
}

}  // namespace quorvel::bench
