// Config::load_from_file: the file-system edge of configuration loading.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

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

// The whole file, or the errno of the call that failed.
struct FileContent {
  std::string bytes;
  int error = 0;
};

FileContent read_whole_file(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return {.error = errno};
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
  }
}

}  // namespace

ConfigLoadResult Config::load_from_file(const std::string& path) {
  const FileContent content = read_whole_file(path);
  if (content.error != 0) {
    return read_error(path, content.error);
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
