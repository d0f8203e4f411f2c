/*
 * Lists the engines other than this process: pgrep supplies candidates by name, and a numeric one
 * stays only if its command line in /proc selects an engine job. A process that ends between the
 * two steps drops out, since its command line can no longer be read.
 */
#include "entry/other_engines.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/spawn.hpp"
#include "base/text.hpp"
#include "entry/command_line.hpp"

namespace quorvel {

std::vector<std::string> other_engine_tokens(std::string_view pgrep_output, pid_t own_pid,
                                             const EngineCheck& is_engine) {
  std::vector<std::string> others;
  for (std::string_view token : split_whitespace(pgrep_output)) {
    // 4294967396 does not fit 32 bits, so it is kept as text; cut down to 32 bits it would read as
    // PID 100.
    if (const auto number = parse_u32(token)) {
      const auto pid = static_cast<pid_t>(*number);
      if (pid == own_pid || !is_engine(pid)) {
        continue;
      }
    }
    others.emplace_back(token);
  }
  return others;
}

bool command_line_runs_engine(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    return false;
  }
  const Job job = choose_job(arguments);
  return job == Job::kEngineForeground || job == Job::kEngineDaemon;
}

bool process_runs_engine(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!file) {
    return false;
  }
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The arguments, each ended by a NUL.
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // For "quorvel", NUL, "--attach", NUL, the ends are 7 and 16 and start finishes at 17, the size,
  // so the last NUL adds no empty argument. Text without a final NUL still counts as an argument.
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) {
      end = bytes.size();
    }
    arguments.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return command_line_runs_engine(arguments);
}

std::optional<std::vector<std::string>> find_other_engines(Utf8Handling handling) {
  auto run = run_and_capture("pgrep", {"-x", "quorvel"});
  // The list returned further down can also be empty, when pgrep found only this process or
  // non-engines, so callers test for both.
  if (!run || run->standard_output.empty()) {
    return std::nullopt;
  }
  std::string output = std::move(run->standard_output);
  if (!is_valid_utf8(output)) {
    if (handling == Utf8Handling::kStrict) {
      return std::nullopt;
    }
    output = decode_utf8_lossy(output);
  }
  return other_engine_tokens(output, ::getpid(), process_runs_engine);
}

std::string join_list(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += item;
  }
  return joined;
}

}  // namespace quorvel
