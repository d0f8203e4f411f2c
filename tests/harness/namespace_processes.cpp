/*
 * Answers questions about running processes from /proc, matching network namespaces and
 * executables by file identity, so different paths to one object still compare equal.
 */
#include "harness/namespace_processes.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace quorvel::testing_support {
namespace {

// Inode numbers are unique only within one device, so both must match.
bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

std::string process_path(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

}  // namespace

std::vector<pid_t> processes_in_namespace(const std::string& netns) {
  std::vector<pid_t> found;
  struct stat network {};
  // A missing namespace gives an empty list, the same as one without processes.
  if (::stat(("/run/netns/" + netns).c_str(), &network) != 0) {
    return found;
  }
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) {
    return found;
  }
  while (const dirent* entry = ::readdir(processes)) {
    const std::string id = entry->d_name;
    // Skips entries such as "self" and "meminfo", on which std::stol would throw.
    if (id.empty() ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const auto pid = static_cast<pid_t>(std::stol(id));
    struct stat in {};
    // A process that ended since readdir fails the stat and is left out.
    if (::stat(process_path(pid, "ns/net").c_str(), &in) == 0 && same_file(in, network)) {
      found.push_back(pid);
    }
  }
  ::closedir(processes);
  return found;
}

bool runs_program(pid_t pid, const std::string& executable) {
  struct stat program {};
  struct stat runs {};
  return ::stat(executable.c_str(), &program) == 0 &&
         ::stat(process_path(pid, "exe").c_str(), &runs) == 0 && same_file(runs, program);
}

// Empty once the process is gone; the kernel cuts a longer program name to 15 characters.
std::string command_name(pid_t pid) {
  std::ifstream comm(process_path(pid, "comm"));
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace quorvel::testing_support
