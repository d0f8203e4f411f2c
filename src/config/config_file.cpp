// Config::load_from_file: the file-system edge of configuration loading.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/errno_text.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "config/config.hpp"
#include "config/config_parser.hpp"

namespace quorvel {
namespace {

ConfigReadError read_error(const std::string& path, int error) {
  return ConfigReadError{.text = path + ": " + errno_text(error), .file_missing = error == ENOENT};
}

// The largest file taken for a configuration: hundreds of times what a large set-up
// needs, and small enough that a wrong path (a log, a disk image) cannot eat memory.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// The whole file, or why it cannot be one.
struct FileContent {
  std::string bytes;
  int error = 0;        // errno of the call that failed
  std::string refused;  // set when the path names something that is not a config file
};

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "a special file";
}

FileContent read_whole_file(const std::string& path) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer forever.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    return {.error = errno};
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return {.error = errno};
  }
  if (S_ISDIR(status.st_mode)) {
    return {.error = EISDIR};  // what reading it would have said
  }
  if (!S_ISREG(status.st_mode)) {
    return {.refused = std::string(kind_of(status.st_mode)) + ", not a regular file"};
  }
  const std::string too_large =
      "larger than " + std::to_string(kMaxConfigBytes / 1024) + " KiB, not a configuration file";
  if (static_cast<std::size_t>(status.st_size) > kMaxConfigBytes) {
    return {.refused = too_large};
  }
  FileContent content;
  std::array<char, std::size_t{64} * 1024> buffer{};
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return {.error = errno};
    }
    if (count == 0) {
      return content;
    }
    content.bytes.append(buffer.data(), static_cast<std::size_t>(count));
    // A file that grows while it is read (or reports no size) is held to the same bound.
    if (content.bytes.size() > kMaxConfigBytes) {
      return {.refused = too_large};
    }
  }
}

}  // namespace

ConfigLoadResult Config::load_from_file(const std::string& path) {
  const FileContent content = read_whole_file(path);
  if (content.error != 0) {
    return read_error(path, content.error);
  }
  if (!content.refused.empty()) {
    return ConfigReadError{.text = path + ": " + content.refused};
  }
  if (!is_valid_utf8(content.bytes)) {
    return ConfigReadError{.text = path + ": the file is not valid UTF-8 text"};
  }
  ParsedConfig parsed = parse_config(content.bytes);
  for (const std::string& line : parsed.rejected_sections) {
    // fwrite, not fputs: a section name may hold a NUL character.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stderr);
  return std::move(parsed.config);
}

}  // namespace quorvel
