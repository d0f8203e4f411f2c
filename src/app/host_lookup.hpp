#pragma once
// HostLookup: one host name resolved to an IPv4 address without waiting for it. The
// system's resolver works on a thread of its own (getaddrinfo_a); the owner asks now and
// then whether the answer has come, so that a slow or absent name server never holds up
// the thread that carries MIDI.
//
// Thread contract: one owner thread. Destroying a lookup in progress cancels it, waiting
// a moment for the resolver to let go of it.

#include <netdb.h>
#include <netinet/in.h>

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace quorvel {

class HostLookup {
 public:
  // Starts resolving `host`; an error when the system would not start.
  static Result<HostLookup> start(std::string host);

  HostLookup(HostLookup&&) noexcept = default;
  HostLookup& operator=(HostLookup&&) noexcept = default;
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;
  ~HostLookup();

  // None while the resolver works; then its first IPv4 address, or its error.
  std::optional<Result<in_addr>> answer();

 private:
  // What the resolver's thread writes into: it must stay where it is until it is done.
  struct Request {
    std::string host;
    addrinfo hints{};
    gaicb block{};
  };

  explicit HostLookup(std::unique_ptr<Request> request) : request_(std::move(request)) {}

  std::unique_ptr<Request> request_;
};

}  // namespace quorvel
