/*
 * Treats the presence of one file as the whole state: is_enabled looks for it on disk each time,
 * and toggle deletes or creates it. The derived class supplies the content and the hooks around
 * the change. When switching on, a failure before the file is in place returns false without
 * running after_writing.
 */
#include "tray/login_item.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/unique_fd.hpp"
#include "tray/launch_agent.hpp"
#include "tray/user_paths.hpp"
#include "tray/utf8.hpp"
#include "tray/xdg_autostart.hpp"

namespace quorvel::tray {
namespace {

// Replaces the file as a whole: readers see the old content or the new, never a part.
bool write_replacing(const std::filesystem::path& file, const std::string& content) {
  // The new file sits in the same folder as the target, because rename replaces a file in one step
  // only within one file system.
  const std::filesystem::path fresh = file.string() + ".new";
  bool written = false;
  {
    UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      return false;
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked: if 600 of 1000 go first, done is 600 and the next
    // call asks for 400. A result of zero or less ends the loop and leaves done short, which
    // counts as failure.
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

}  // namespace

bool fits_login_file(std::string_view path) {
  const bool has_control = std::any_of(path.begin(), path.end(), [](char c) {
    // char may be signed: the UTF-8 byte 0xC3 would then be -61, fall below 0x20 and wrongly
    // refuse a path with an accented letter.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
  return !has_control && is_valid_utf8(path);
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
  // Checked only when switching on, so an existing entry can be removed even when the executable's
  // path is unknown.
  if (!executable_) {
    return false;
  }
  const auto content = render(executable_->string());
  if (!content) {
    return false;
  }
  std::error_code ignored;
  // A failure here shows up when write_replacing cannot open its file.
  std::filesystem::create_directories(file_->parent_path(), ignored);
  if (!write_replacing(*file_, *content)) {
    return false;
  }
  after_writing(*file_);
  return true;
}

// The result is never null: with no file path the object still exists, reports disabled and
// ignores toggle.
std::unique_ptr<LoginItem> make_login_item() {
#ifdef __APPLE__
  return std::make_unique<LaunchAgent>(LaunchAgent::default_file(), tray_executable());
#else
  return std::make_unique<XdgAutostart>(XdgAutostart::default_file(), tray_executable());
#endif
}

}  // namespace quorvel::tray
