#pragma once
// ConsoleCapture: installs a log channel for the test and keeps every console line, so a
// test can wait for a line that another thread logs and check what was (not) said.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "console_log/console_log.hpp"

namespace quorvel::testing_support {

class ConsoleCapture {
 public:
  ConsoleCapture() {
    auto channel = make_bounded_channel<LogMessage>(kLogChannelCapacity);
    set_log_tx(std::move(channel.sender));
    receiver_.emplace(std::move(channel.receiver));
  }

  // Waits until a line that satisfies `wanted` has arrived (also one that came earlier).
  bool wait_for(const std::function<bool(const LogMessage&)>& wanted,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const LogMessage& line : lines_) {
        if (wanted(line)) {
          return true;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return false;
      }
      if (auto line = receiver_->recv_for(deadline - now)) {
        lines_.push_back(std::move(*line));
      }
    }
  }

  bool wait_for_text(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_for([&](const LogMessage& line) { return line.text == text; }, timeout);
  }

  // Every line so far.
  const std::vector<LogMessage>& lines() {
    while (auto line = receiver_->try_recv()) {
      lines_.push_back(std::move(*line));
    }
    return lines_;
  }

  std::size_t count(const std::function<bool(const LogMessage&)>& which) {
    std::size_t found = 0;
    for (const LogMessage& line : lines()) {
      if (which(line)) {
        ++found;
      }
    }
    return found;
  }

 private:
  std::optional<LogReceiver> receiver_;
  std::vector<LogMessage> lines_;
};

}  // namespace quorvel::testing_support
