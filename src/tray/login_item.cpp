#include "tray/login_item.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <system_error>

#include "base/unique_fd.hpp"
#include "tray/launch_agent.hpp"
#include "tray/user_paths.hpp"
#include "tray/xdg_autostart.hpp"

namespace quorvel::tray {
namespace {

// Replaces the file as a whole: readers see the old content or the new, never a part.
bool write_replacing(const std::filesystem::path& file, const std::string& content) {
  const std::filesystem::path fresh = file.string() + ".new";
  bool written = false;
  {
    UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      return false;
    }
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t put = ::write(fd.get(), content.data() + done, content.size() - done);
      if (put <= 0) {
        break;
      }
      done += static_cast<std::size_t>(put);
    }
    written = done == content.size();
  }
  if (!written || std::rename(fresh.c_str(), file.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

bool decode_utf8_sequence(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) {
    ++at;
    return true;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07U;
  } else {
    return false;
  }
  if (at + length > text.size()) {
    return false;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0U) != 0x80U) {
      return false;
    }
    code = (code << 6U) | (next & 0x3FU);
  }
  // Over-long forms, surrogates and values past U+10FFFF are not UTF-8.
  constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
    return false;
  }
  at += length;
  return true;
}

}  // namespace

bool fits_login_file(std::string_view path) {
  std::size_t at = 0;
  while (at < path.size()) {
    const auto byte = static_cast<unsigned char>(path[at]);
    if (byte < 0x20 || byte == 0x7F || !decode_utf8_sequence(path, at)) {
      return false;
    }
  }
  return true;
}

bool LoginEntryFile::is_enabled() const {
  std::error_code error;
  return file_ && std::filesystem::exists(*file_, error);
}

bool LoginEntryFile::toggle() {
  if (!file_) {
    return false;
  }
  if (is_enabled()) {
    before_removing(*file_);
    std::error_code ignored;
    std::filesystem::remove(*file_, ignored);
    // The check mark follows the file: on if it could not be removed.
    return is_enabled();
  }
  if (!executable_) {
    return false;
  }
  const auto content = render(executable_->string());
  if (!content) {
    return false;
  }
  std::error_code ignored;
  std::filesystem::create_directories(file_->parent_path(), ignored);
  if (!write_replacing(*file_, *content)) {
    return false;
  }
  after_writing(*file_);
  return true;
}

std::unique_ptr<LoginItem> make_login_item() {
#ifdef __APPLE__
  return std::make_unique<LaunchAgent>(LaunchAgent::default_file(), tray_executable());
#else
  return std::make_unique<XdgAutostart>(XdgAutostart::default_file(), tray_executable());
#endif
}

}  // namespace quorvel::tray
