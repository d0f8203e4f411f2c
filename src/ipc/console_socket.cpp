/*
 * Opens both ends of a Unix stream socket and turns failures into Error values. The listening side
 * settles the address and the folder before it binds, then narrows the socket file's mode, and
 * calls listen last; the connecting side needs just the address and a socket. Descriptors travel
 * as UniqueFd, so an early return closes whatever was already open.
 */
#include "ipc/console_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/errno_text.hpp"

namespace quorvel {
namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateSocket = 0600;
constexpr int kBacklog = 16;

// Reads errno at the moment of the call, so it must run before any cleanup that could overwrite
// errno.
Error errno_error(const std::string& what) { return Error{what + ": " + errno_text(errno)}; }

Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= because the terminating NUL needs room too: on Linux, where sun_path has
  // 108 bytes, a path of 107 characters fits and one of 108 is refused.
  if (path.size() >= sizeof(address.sun_path)) {
    return Error{"socket path too long: " + path};
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

Result<UniqueFd> unix_stream_socket() {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    return errno_error("socket");
  }
  return socket;
}

// The folder must be this user's own and closed to others, or a root-owned sticky one.
Status prepare_folder(const std::filesystem::path& folder) {
  std::error_code ignored;  // a missing ancestor shows up as mkdir's error below
  std::filesystem::create_directories(folder.parent_path(), ignored);
  // An existing entry is not an error yet; the checks below decide whether it is acceptable. A
  // folder made here has mode 0700 from the start, with no moment in which it is open.
  if (::mkdir(folder.c_str(), kPrivateFolder) != 0 && errno != EEXIST) {
    return errno_error("cannot create " + folder.string());
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR check instead
  // of passing as its target.
  if (::lstat(folder.c_str(), &info) != 0) {
    return errno_error(folder.string());
  }
  if (!S_ISDIR(info.st_mode)) {
    return Error{folder.string() + " is not a folder"};
  }
  // Decided before the owner check and the chmod, both of which would fail for an ordinary user on
  // a folder that root owns.
  const bool shared_sticky = info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
  if (shared_sticky) {
    return {};
  }
  if (info.st_uid != ::geteuid()) {
    return Error{folder.string() + " belongs to another user"};
  }
  // A mode of 0755 leaves 055 under the mask and is reset to 0700; a folder already at 0700 is
  // left alone.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), kPrivateFolder) != 0) {
    return errno_error("cannot close " + folder.string() + " to other users");
  }
  return {};
}

}  // namespace

Result<UniqueFd> listen_on_console_socket(const std::string& path) {
  auto address = address_of(path);
  if (!address) {
    return address.error();
  }
  (void)::unlink(path.c_str());  // a stale socket of an engine that did not shut down
  if (Status folder = prepare_folder(std::filesystem::path(path).parent_path()); !folder) {
    return folder.error();
  }
  auto listener = unix_stream_socket();
  if (!listener) {
    return listener.error();
  }
  if (::bind(listener->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) !=
      0) {
    // Nothing to unlink here: a bind that fails has created no socket file.
    return errno_error("bind " + path);
  }
  // Nobody can connect before listen, so the file is private before it is reachable.
  if (::chmod(path.c_str(), kPrivateSocket) != 0) {
    // Built before the unlink, which may change errno and so the reported reason.
    const Error error = errno_error("chmod " + path);
    (void)::unlink(path.c_str());
    return error;
  }
  if (::listen(listener->get(), kBacklog) != 0) {
    const Error error = errno_error("listen " + path);
    (void)::unlink(path.c_str());
    return error;
  }
  return listener;
}

Result<UniqueFd> connect_to_console_socket(const std::string& path) {
  auto address = address_of(path);
  if (!address) {
    return address.error();
  }
  auto connection = unix_stream_socket();
  if (!connection) {
    return connection.error();
  }
  if (::connect(connection->get(), reinterpret_cast<const sockaddr*>(&*address),
                sizeof(*address)) != 0) {
    return errno_error("connect " + path);
  }
  return connection;
}

}  // namespace quorvel
