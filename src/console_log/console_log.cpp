/*
 * Carries log lines to one consumer and strips or replaces terminal control sequences in their
 * text. The free functions go through a single process-wide router, which queues a message on the
 * installed sender or, with none installed, prints it by way of printable_on_terminal. A mutex
 * guards the sender, the router's only state; the text functions keep none.
 */
#include "console_log/console_log.hpp"

#include <cstdio>

#include "base/local_time.hpp"
#include "base/text.hpp"

namespace quorvel {
namespace {

constexpr char kEscape = '\x1b';
constexpr char32_t kReplacementCharacter = 0xFFFD;

// Plain ranges hold in every locale and take negative char values, which UTF-8 bytes can be and
// for which std::isalpha is undefined.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

LogRouter& process_router() {
  // Never destroyed: detached MIDI and network threads may still log while the process
  // exits, after static destructors have run.
  static LogRouter* const router = new LogRouter();  // NOLINT(cppcoreguidelines-owning-memory)
  return *router;
}

}  // namespace

void LogRouter::set_sender(LogSender sender) {
  // Declared before the lock and so destroyed after it: the old sender is dropped once the mutex
  // is free, and its destructor cannot hold up a concurrent send.
  std::optional<LogSender> previous;
  MutexLock lock(mutex_);
  previous.swap(sender_);
  sender_.emplace(std::move(sender));
}

void LogRouter::send(LogMessage message) {
  {
    // The lock ends with this block, so printing never holds the mutex. The message is moved from
    // only on the path that returns, which leaves its text whole for the code below.
    MutexLock lock(mutex_);
    if (sender_) {
      // Full or disconnected: the line is lost, and no producer ever waits for it.
      (void)sender_->try_send(std::move(message));
      return;
    }
  }
  std::string shown = printable_on_terminal(message.text);
  shown.push_back('\n');
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);
}

void set_log_tx(LogSender sender) { process_router().set_sender(std::move(sender)); }

void send_log(LogMessage message) { process_router().send(std::move(message)); }

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != kEscape) {
      out.push_back(text[i++]);
      continue;
    }
    ++i;  // the ESC itself is never copied
    if (i < text.size() && text[i] == '[') {
      ++i;
      // For "a\x1b[2Kb" this skips "2", the step below swallows "K", and "b" is copied, giving
      // "ab".
      while (i < text.size() && !is_ascii_letter(text[i])) {
        ++i;
      }
      if (i < text.size()) {
        ++i;  // the final letter
      }
    }
  }
  return out;
}

std::string printable_on_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == kEscape) {
      // Only a complete colour sequence (ESC "[", digits and ";", "m") passes.
      std::size_t end = pos + 1;
      // If any of these checks fails, pos has not moved: the ESC alone is decoded and replaced
      // below, and the rest of its sequence is then read as ordinary text.
      if (end < text.size() && text[end] == '[') {
        ++end;
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) {
          ++end;
        }
        if (end < text.size() && text[end] == 'm') {
          out.append(text.substr(pos, end + 1 - pos));
          pos = end + 1;
          continue;
        }
      }
    }
    if (text[pos] == '\n' || text[pos] == '\t') {
      out.push_back(text[pos++]);
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    // A U+FFFD already in the text takes this branch too and comes out unchanged. Each replacement
    // is three bytes, so the output can outgrow the reserved size.
    if (c == kReplacementCharacter || is_unshowable(c)) {
      append_utf8(out, kReplacementCharacter);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::optional<std::string> daemon_log_line(std::string_view text,
                                           std::chrono::system_clock::time_point when) {
  std::string stripped = strip_ansi(text);
  if (trim(stripped).empty()) {
    return std::nullopt;
  }
  std::string line = "[" + local_time_hms(when) + "] ";
  line.append(stripped).push_back('\n');
  return line;
}

}  // namespace quorvel
