#pragma once
// What the tests of the start-up sequence, the reload and supervision share: a clock
// moved by hand, an mDNS daemon that records announcements, and a working directory of
// its own holding the test's "quorvel.ini".

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_clock.hpp"
#include "app/quorvel_app.hpp"
#include "discovery/mdns_daemon.hpp"
#include "harness/console_capture.hpp"

namespace quorvel::testing_support {

// Starts at the machine's present time and moves only when told. Sleeping advances it.
class ManualClock final : public AppClock {
 public:
  MonotonicTime monotonic_now() const override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }
  WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  void sleep_for(std::chrono::milliseconds duration) const override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    monotonic_ += duration;
    wall_ += duration;
  }

  // Both clocks move together, as on a machine that stays awake.
  void advance(std::chrono::milliseconds duration) { advance(duration, duration); }
  void advance(std::chrono::milliseconds monotonic, std::chrono::milliseconds wall) {
    std::lock_guard lock(mutex_);
    monotonic_ += monotonic;
    wall_ += wall;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable MonotonicTime monotonic_ = std::chrono::steady_clock::now();
  mutable WallTime wall_ = std::chrono::system_clock::now();
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

// Records what is announced (and forgets what is withdrawn); its browse stream stays open
// until shutdown.
class RecordingDaemon final : public MdnsDaemon {
 public:
  struct Record {
    std::mutex mutex;
    std::vector<ServiceAnnouncement> announced;
  };

  explicit RecordingDaemon(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  Result<Receiver<BrowseEvent>> browse(std::string_view) override {
    auto channel = make_unbounded_channel<BrowseEvent>();
    events_.emplace(std::move(channel.sender));
    return std::move(channel.receiver);
  }
  Status register_service(const ServiceAnnouncement& announcement) override {
    std::lock_guard lock(record_->mutex);
    record_->announced.push_back(announcement);
    return {};
  }
  void withdraw_service(std::string_view service_type, std::string_view port_name) override {
    std::lock_guard lock(record_->mutex);
    std::erase_if(record_->announced, [&](const ServiceAnnouncement& announcement) {
      return announcement.service_type == service_type && announcement.port_name == port_name;
    });
  }
  void shutdown() override { events_.reset(); }

 private:
  std::shared_ptr<Record> record_;
  std::optional<Sender<BrowseEvent>> events_;
};

// A fresh directory made the working directory for the test's life, because the reload
// reads "quorvel.ini" from there.
class ConfigDirectory {
 public:
  ConfigDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-startup-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ConfigDirectory() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ConfigDirectory(const ConfigDirectory&) = delete;
  ConfigDirectory& operator=(const ConfigDirectory&) = delete;

  void write(const std::string& text, const std::string& name = "quorvel.ini") const {
    std::ofstream(path_ / name) << text;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

// The texts of every console line so far, without their colours.
inline std::vector<std::string> bare_lines(ConsoleCapture& console) {
  std::vector<std::string> texts;
  for (const LogMessage& line : console.lines()) {
    texts.push_back(strip_ansi(line.text));
  }
  return texts;
}

// The lines from the first that equals `first` up to, not including, the first that
// equals `end` (or to the last).
inline std::vector<std::string> lines_between(const std::vector<std::string>& lines,
                                              const std::string& first, const std::string& end) {
  auto begin = std::find(lines.begin(), lines.end(), first);
  auto stop = std::find(begin, lines.end(), end);
  return {begin, stop};
}

// Threads and open descriptors of this process, from /proc.
inline std::size_t count_entries(const char* directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
    ++count;
  }
  return count;
}
inline std::size_t thread_count() { return count_entries("/proc/self/task"); }
inline std::size_t descriptor_count() { return count_entries("/proc/self/fd"); }

}  // namespace quorvel::testing_support

namespace quorvel::testing_support {

// Polls `done` until it holds or a generous deadline passes (threads end on their own).
template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorvel::testing_support
