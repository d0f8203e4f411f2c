#pragma once
// Where a process's CPU goes: the CPU time of each of its threads so far, from
// /proc/PROCESS/task (in clock ticks of the kernel's accounting, 10 ms here), so that a
// figure for the whole process can be traced to the thread that spends it. PROCESS is
// "self" or another process's id, which an outside observer reads the same way.

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing_support {

struct ThreadCpu {
  std::string id;    // the thread id, as text
  std::string name;  // its name ("comm"), blanks replaced
  double seconds = 0;
};

// The name and utime + stime of a /proc stat file (a process's: all its threads, ended
// ones included; a task's: that thread alone); nullopt when it cannot be read.
inline std::optional<ThreadCpu> read_stat_cpu(const std::string& path) {
  std::ifstream stat(path);
  std::string line;
  std::getline(stat, line);
  // "tid (comm) state ..." where comm may hold blanks and parentheses.
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || open < 2 || close == std::string::npos || close < open ||
      close + 2 > line.size()) {
    return std::nullopt;
  }
  std::string name = line.substr(open + 1, close - open - 1);
  for (char& c : name) {
    c = c == ' ' ? '_' : c;
  }
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) {
    values.push_back(value);
  }
  // Fields 14 and 15 of the line (utime, stime) are 11 and 12 after "state".
  if (values.size() < 13) {
    return std::nullopt;
  }
  const double ticks = std::stod(values[11]) + std::stod(values[12]);
  return ThreadCpu{line.substr(0, open - 1), std::move(name),
                   ticks / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

inline std::vector<ThreadCpu> threads_cpu(std::string_view process = "self") {
  std::vector<ThreadCpu> threads;
  const std::string tasks_path = "/proc/" + std::string(process) + "/task";
  DIR* tasks = ::opendir(tasks_path.c_str());
  if (tasks == nullptr) {
    return threads;
  }
  while (const dirent* entry = ::readdir(tasks)) {
    const std::string id = entry->d_name;
    if (id.empty() || id[0] == '.') {
      continue;
    }
    std::string stat_path = tasks_path;
    stat_path.append("/").append(id).append("/stat");
    if (auto thread = read_stat_cpu(stat_path)) {
      threads.push_back(std::move(*thread));
    }
  }
  ::closedir(tasks);
  return threads;
}

}  // namespace quorvel::testing_support
