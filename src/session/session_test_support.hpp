#pragma once
// What the network session tests share: a sink that writes down what it was told, a
// peer of two plain UDP sockets on the loopback interface that sends and reads exact
// bytes, and the wire forms built by hand from the layouts in session_message.hpp and
// rtp_header.hpp (not by the codec, whose output they check).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "session/network_session.hpp"

namespace quorvel::session_testing {

using Bytes = std::vector<std::uint8_t>;
using Clock = NetworkSession::Clock;
using namespace std::chrono_literals;

// Where the fake clocks of the tests start.
inline const Clock::time_point kStart{std::chrono::hours(1)};

inline in_addr Address(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return address;
}

inline std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t octet : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02X", octet);
    text += (text.empty() ? "" : " ") + std::string(pair);
  }
  return text;
}

// Each call as one line: "joined Mac", "midi Mac 90 3C 64" (a long message by its size:
// "midi Mac 2000 bytes"), "lost Mac 2", "left Mac ended" / "left Mac timed out".
class RecordingSink : public SessionSink {
 public:
  void on_joined(const SessionParticipant& who) override {
    events.push_back("joined " + std::string(who.name));
  }
  void on_midi(const SessionParticipant& from, std::span<const std::uint8_t> message) override {
    midi.emplace_back(message.begin(), message.end());
    events.push_back(
        "midi " + std::string(from.name) + " " +
        (message.size() > 16 ? std::to_string(message.size()) + " bytes" : Hex(message)));
  }
  void on_packets_lost(const SessionParticipant& from, std::uint64_t count) override {
    events.push_back("lost " + std::string(from.name) + " " + std::to_string(count));
  }
  void on_left(const SessionParticipant& who, LeaveReason why) override {
    events.push_back("left " + std::string(who.name) +
                     (why == LeaveReason::kEnded ? " ended" : " timed out"));
  }

  bool Heard(std::string_view event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }

  std::vector<std::string> events;
  std::vector<Bytes> midi;
};

inline NetworkSession::Options LoopbackOptions(std::string name,
                                               const char* address = "127.0.0.1") {
  NetworkSession::Options options;
  options.name = std::move(name);
  options.address = Address(address);
  return options;
}

inline bool WaitReadable(int fd, std::chrono::milliseconds bound) {
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&ready, 1, static_cast<int>(bound.count())) == 1;
}

// Two sockets on adjacent ports, as a session peer has them.
class LoopbackPeer {
 public:
  enum class Port { kControl, kData };
  struct Datagram {
    Bytes bytes;
    std::uint16_t from_port = 0;
  };

  explicit LoopbackPeer(const char* address = "127.0.0.1") : address_(Address(address)) {
    for (int attempt = 0; attempt < 100 && !data_; ++attempt) {
      control_ = Bind(0);
      if (control_) {
        data_ = Bind(static_cast<std::uint16_t>(BoundPort(control_) + 1));
      }
    }
    EXPECT_TRUE(data_.valid()) << "no pair of adjacent ports on the loopback interface";
  }

  std::uint16_t control_port() const { return BoundPort(control_); }

  void Send(Port from, std::uint16_t to_port, const Bytes& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = Address("127.0.0.1");
    to.sin_port = htons(to_port);
    const ssize_t sent = ::sendto(Fd(from), bytes.data(), bytes.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    EXPECT_EQ(sent, static_cast<ssize_t>(bytes.size()));
  }

  // The next datagram on `port`, waiting up to `bound`.
  std::optional<Datagram> Receive(Port port, std::chrono::milliseconds bound = 1000ms) const {
    if (!WaitReadable(Fd(port), bound)) {
      return std::nullopt;
    }
    Datagram datagram;
    datagram.bytes.resize(65'536);
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t size = ::recvfrom(Fd(port), datagram.bytes.data(), datagram.bytes.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_size);
    if (size < 0) {
      return std::nullopt;
    }
    datagram.bytes.resize(static_cast<std::size_t>(size));
    datagram.from_port = ntohs(from.sin_port);
    return datagram;
  }

  // The bytes of the next datagram on `port`; empty when none came.
  Bytes Next(Port port, std::chrono::milliseconds bound = 1000ms) const {
    auto datagram = Receive(port, bound);
    return datagram ? datagram->bytes : Bytes{};
  }

 private:
  UniqueFd Bind(std::uint16_t port) const {
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr = address_;
    endpoint.sin_port = htons(port);
    if (!socket ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
      return UniqueFd();
    }
    return socket;
  }
  static std::uint16_t BoundPort(const UniqueFd& socket) {
    sockaddr_in endpoint{};
    socklen_t size = sizeof endpoint;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&endpoint), &size);
    return ntohs(endpoint.sin_port);
  }
  int Fd(Port port) const { return port == Port::kControl ? control_.get() : data_.get(); }

  in_addr address_;
  UniqueFd control_;
  UniqueFd data_;
};

// --- Wire forms, by hand ---------------------------------------------------------------

inline void Append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), bytes);
}
inline void Append32(Bytes& out, std::uint32_t value) {
  Append(out, {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}
inline void Append64(Bytes& out, std::uint64_t value) {
  Append32(out, static_cast<std::uint32_t>(value >> 32));
  Append32(out, static_cast<std::uint32_t>(value));
}

// IN, OK, NO or BY: FFFF, the command, version, token, SSRC, the name and its NUL if any.
inline Bytes Exchange(const char (&command)[3], std::uint32_t token, std::uint32_t ssrc,
                      std::string_view name = "", std::uint32_t version = 2) {
  Bytes out = {0xFF, 0xFF, static_cast<std::uint8_t>(command[0]),
               static_cast<std::uint8_t>(command[1])};
  Append32(out, version);
  Append32(out, token);
  Append32(out, ssrc);
  if (!name.empty()) {
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0x00);
  }
  return out;
}

inline Bytes ClockSyncBytes(std::uint32_t ssrc, std::uint8_t count, std::uint64_t t1,
                            std::uint64_t t2 = 0, std::uint64_t t3 = 0) {
  Bytes out = {0xFF, 0xFF, 'C', 'K'};
  Append32(out, ssrc);
  Append(out, {count, 0x00, 0x00, 0x00});
  Append64(out, t1);
  Append64(out, t2);
  Append64(out, t3);
  return out;
}

inline Bytes FeedbackBytes(std::uint32_t ssrc, std::uint16_t sequence) {
  Bytes out = {0xFF, 0xFF, 'R', 'S'};
  Append32(out, ssrc);
  Append(out, {static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence), 0x00,
               0x00});
  return out;
}

// An RTP MIDI packet with a short command section header (a list of up to 15 octets,
// no journal, the first command at the packet's timestamp).
inline Bytes RtpMidi(std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc,
                     const Bytes& list) {
  Bytes out = {0x80, 0xE1, static_cast<std::uint8_t>(sequence >> 8),
               static_cast<std::uint8_t>(sequence)};  // V=2, M set, payload type 97
  Append32(out, timestamp);
  Append32(out, ssrc);
  out.push_back(static_cast<std::uint8_t>(list.size()));
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// The session's clock on the wire at `now`: 100 microsecond units.
inline std::uint64_t WireClock(Clock::time_point now) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() / 100);
}

}  // namespace quorvel::session_testing
