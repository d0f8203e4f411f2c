#include "app/host_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "base/errno_text.hpp"

namespace quorvel {
namespace {

// How long a lookup being destroyed waits for the resolver to let go of it.
constexpr timespec kCancelWait{.tv_sec = 1, .tv_nsec = 0};

std::string lookup_error_text(int code) {
  if (code == EAI_SYSTEM) {
    return errno_text(errno);
  }
  return ::gai_strerror(code);
}

}  // namespace

Result<HostLookup> HostLookup::start(std::string host) {
  auto request = std::make_unique<Request>();
  request->host = std::move(host);
  request->hints.ai_family = AF_INET;
  request->hints.ai_socktype = SOCK_DGRAM;
  request->block.ar_name = request->host.c_str();
  request->block.ar_request = &request->hints;
  std::array<gaicb*, 1> list{&request->block};
  if (const int started = ::getaddrinfo_a(GAI_NOWAIT, list.data(), 1, nullptr); started != 0) {
    return Error{lookup_error_text(started)};
  }
  return HostLookup(std::move(request));
}

HostLookup::~HostLookup() {
  if (!request_) {
    return;
  }
  if (::gai_error(&request_->block) == EAI_INPROGRESS &&
      ::gai_cancel(&request_->block) == EAI_NOTCANCELED) {
    std::array<const gaicb*, 1> list{&request_->block};
    (void)::gai_suspend(list.data(), 1, &kCancelWait);
    if (::gai_error(&request_->block) == EAI_INPROGRESS) {
      // The resolver still writes into it: it is left to the resolver rather than freed
      // under it. Only a name server that hangs leaves a request behind this way.
      (void)request_.release();  // NOLINT(bugprone-unused-return-value)
      return;
    }
  }
  if (request_->block.ar_result != nullptr) {
    ::freeaddrinfo(request_->block.ar_result);
  }
}

std::optional<Result<in_addr>> HostLookup::answer() {
  const int state = ::gai_error(&request_->block);
  if (state == EAI_INPROGRESS) {
    return std::nullopt;
  }
  if (state != 0) {
    return Result<in_addr>(Error{lookup_error_text(state)});
  }
  for (const addrinfo* entry = request_->block.ar_result; entry != nullptr;
       entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      return Result<in_addr>(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
    }
  }
  return Result<in_addr>(Error{"no IPv4 address"});
}

}  // namespace quorvel
