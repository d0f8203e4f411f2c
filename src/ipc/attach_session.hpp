#pragma once
// AttachSession: a console client's connection to a background engine, without the
// screen. A receiver thread (owned, joined on destruction) logs every line the engine
// sends, unchanged, as a Plain line into the client's own log channel, and at the end
// of the stream the warning that the engine is gone. The owning thread sends lines.
//
// connect, start_receiving, send_line and the destructor belong to one thread;
// connected() may be asked from any.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "console_log/console_log.hpp"

namespace quorvel {

inline constexpr const char* kDisconnectedWarning =
    "Disconnected from Quorvel engine (it may have been stopped).";

class AttachSession {
 public:
  // Connects to the engine listening at `path`; an error when none does.
  static Result<AttachSession> connect(const std::string& path);

  AttachSession(AttachSession&&) noexcept;
  AttachSession& operator=(AttachSession&&) = delete;
  AttachSession(const AttachSession&) = delete;
  AttachSession& operator=(const AttachSession&) = delete;
  // Closes the connection and waits for the receiver.
  ~AttachSession();

  // Starts the receiver thread, which logs into `lines`. Once only.
  Status start_receiving(LogSender lines);

  // Writes the text and a LF to the engine. False when it could not be written; after
  // the engine went away that is expected, and the line is lost.
  bool send_line(std::string_view text);

  // True until the receiver has seen the end of the stream.
  bool connected() const { return shared_->connected.load(); }

 private:
  struct Shared {
    std::atomic<bool> connected{true};
    UniqueFd stop_read_end;   // readable once the session closes
    UniqueFd stop_write_end;  // closed to stop the receiver
  };

  AttachSession(UniqueFd connection, std::unique_ptr<Shared> shared);

  UniqueFd connection_;
  std::unique_ptr<Shared> shared_;
  std::thread receiver_;
};

}  // namespace quorvel
