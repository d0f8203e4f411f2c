#pragma once
// Where a process's CPU goes: the CPU time of each of its threads so far, from
// /proc/self/task (in clock ticks of the kernel's accounting, 10 ms here), so that a
// figure for the whole process can be traced to the thread that spends it.

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::testing_support {

struct ThreadCpu {
  std::string id;    // the thread id, as text
  std::string name;  // its name ("comm"), blanks replaced
  double seconds = 0;
};

inline std::vector<ThreadCpu> threads_cpu() {
  std::vector<ThreadCpu> threads;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) {
    return threads;
  }
  const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (const dirent* entry = ::readdir(tasks)) {
    const std::string id = entry->d_name;
    if (id.empty() || id[0] == '.') {
      continue;
    }
    std::ifstream stat("/proc/self/task/" + id + "/stat");
    std::string line;
    std::getline(stat, line);
    // "tid (comm) state ..." where comm may hold blanks and parentheses.
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
      continue;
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
      continue;
    }
    const double ticks = std::stod(values[11]) + std::stod(values[12]);
    threads.push_back({id, std::move(name), ticks / ticks_per_second});
  }
  ::closedir(tasks);
  return threads;
}

}  // namespace quorvel::testing_support
