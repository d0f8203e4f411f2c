#pragma once
// Writing a whole text to a descriptor (a file, a pipe, a terminal) with write(), which
// may take less than all of it, or be cut short by a signal. Any thread.

#include <string_view>

namespace quorvel {

// Writes all of `bytes`, again after a signal and from where a partial write stopped;
// false when a write fails or takes nothing (the reader is gone, the disk is full).
bool write_all(int fd, std::string_view bytes);

}  // namespace quorvel
