/*
 * Measures how long a bare UDP datagram takes between the two hosts of the lab, as a floor to hold
 * the engine's latency against. The parent, in measure_udp_floor(), starts this program twice in
 * the floor role: side b receives and side a sends. It learns b's port from the first line, then
 * for each run has b clear its list, has a play, polls b until arrivals finish or stall, and
 * fetches the latencies. In the receiver one thread fills the list while the command loop reads
 * it, both under mutex_.
 */
#include "udp_floor_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "app/thread_priority.hpp"
#include "base/mutex.hpp"
#include "base/unique_fd.hpp"
#include "child_output.hpp"
#include "harness/monotonic_clock.hpp"
#include "machine_process.hpp"
#include "reply_text.hpp"
#include "stop_request.hpp"

namespace quorvel::bench {
namespace {

using testing_support::kNanosPerSecond;
using testing_support::monotonic_ns;
using testing_support::sleep_until_ns;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFloorRole = "floor";
// The size of the engine's packet for one 3-byte message: what the engine sends.
constexpr std::size_t kDatagramSize = 47;
// Latencies kept per run: the latency run's count, with room to spare.
constexpr std::size_t kKeptArrivals = std::size_t{1} << 18;
// The first datagram is due 2 ms after play() reads the clock, so the sender can wait for it as
// for the others.
constexpr std::int64_t kPlayLeadNs = 2'000'000;
constexpr auto kReadyWait = 20s;
constexpr auto kReplyWait = 10s;
constexpr auto kArrivalStall = 1s;
constexpr auto kPoll = 20ms;

// What one datagram carries: its sequence number and the time it was sent.
struct Stamp {
  std::uint64_t sequence = 0;
  std::int64_t sent_ns = 0;
};

Result<sockaddr_in> endpoint(const std::string& address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    return Error{"not an IPv4 address: " + address};
  }
  return to;
}

// Machine B's side: one thread blocked in recv(), at the data path's priority.
class FloorReceiver {
 public:
  static Result<std::unique_ptr<FloorReceiver>> open(const std::string& address) {
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel pick a free port; getsockname() below finds out which, for the
    // "listening" line.
    auto local = endpoint(address, 0);
    if (!socket || !local ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*local), sizeof *local) != 0) {
      return Error{"cannot open a UDP socket on " + address};
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    return std::unique_ptr<FloorReceiver>(
        new FloorReceiver(std::move(socket), ntohs(bound.sin_port)));
  }
  FloorReceiver(const FloorReceiver&) = delete;
  FloorReceiver& operator=(const FloorReceiver&) = delete;
  ~FloorReceiver() {
    ::shutdown(socket_.get(), SHUT_RD);  // a blocked recv() returns
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

  void expect() {
    MutexLock lock(mutex_);
    // clear() keeps the reserved capacity, so the receiving thread does not allocate during a run.
    latencies_.clear();
  }
  std::size_t received() const {
    MutexLock lock(mutex_);
    return latencies_.size();
  }
  std::vector<std::int64_t> latencies() const {
    MutexLock lock(mutex_);
    // Returns a copy, so the lock is not held while the reply is formatted.
    return latencies_;
  }

 private:
  FloorReceiver(UniqueFd socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {
    {
      MutexLock lock(mutex_);
      latencies_.reserve(kKeptArrivals);
    }
    // Started last, because the thread uses the socket, the mutex and the list right away.
    thread_ = std::thread([this] { receive_loop(); });
  }

  void receive_loop() {
    raise_to_interactive_priority();
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
      const ssize_t got = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
      // Taken before any other work, so that waiting for the mutex is not counted in this
      // datagram's latency.
      const std::int64_t arrived = monotonic_ns();
      if (got == 0 || (got < 0 && errno != EINTR)) {
        return;  // shut down
      }
      // Also catches an interrupted recv(): the cast keeps the comparison signed, since -1 as an
      // unsigned number would pass as a large size.
      if (got < static_cast<ssize_t>(sizeof(Stamp))) {
        continue;
      }
      Stamp stamp;
      // Copied byte for byte without conversion: sender and receiver are the same program on one
      // kernel, so the layout and the clock agree.
      std::memcpy(&stamp, buffer.data(), sizeof stamp);
      MutexLock lock(mutex_);
      if (latencies_.size() < kKeptArrivals) {
        latencies_.push_back(arrived - stamp.sent_ns);
      }
    }
  }

  const UniqueFd socket_;
  const std::uint16_t port_;
  mutable Mutex mutex_;
  std::vector<std::int64_t> latencies_ GUARDED_BY(mutex_);
  std::thread thread_;
};

// Machine A's side: datagram k leaves at start + k / rate, stamped just before sendto(),
// as the engine's path is timed where a message enters the destination.
Result<std::int64_t> play(const sockaddr_in& to, std::uint64_t rate, std::uint64_t count) {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    return Error{"cannot open a UDP socket"};
  }
  std::array<std::uint8_t, kDatagramSize> datagram{};
  const std::int64_t start = monotonic_ns() + kPlayLeadNs;
  std::int64_t worst_lag = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    // Each due time is computed from the start, not from the previous datagram, so neither
    // rounding nor a late send adds up. At 3000/s datagrams 1, 2 and 3 are due 333333, 666666 and
    // 1000000 ns after the start. `rate` must not be 0, which serve_sender() ensures.
    const auto due =
        start + static_cast<std::int64_t>(k * static_cast<std::uint64_t>(kNanosPerSecond) / rate);
    // A sender that is behind does not sleep and sends at once until it has caught up.
    if (monotonic_ns() < due) {
      sleep_until_ns(due);
    }
    // Stamped after the sleep, so oversleeping shows in worst_lag and not in the latency.
    const Stamp stamp{k, monotonic_ns()};
    worst_lag = std::max(worst_lag, stamp.sent_ns - due);
    std::memcpy(datagram.data(), &stamp, sizeof stamp);
    (void)::sendto(socket.get(), datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  return worst_lag;
}

Status serve_receiver(FloorReceiver& receiver) {
  reply("listening " + std::to_string(receiver.port()));
  // Ends on "quit" and also at the end of input, which is how a parent that closed the pipe is
  // noticed.
  for (std::string line; std::getline(std::cin, line) && line != "quit";) {
    if (line == "expect") {
      receiver.expect();
      reply("expecting");
    } else if (line == "progress") {
      reply("progress " + std::to_string(receiver.received()));
    } else if (line == "latencies") {
      const auto latencies = receiver.latencies();
      // The count goes first so that floor_run() knows how many lines to read.
      std::string out = "latencies " + std::to_string(latencies.size()) + "\n";
      for (const std::int64_t latency : latencies) {
        out += std::to_string(latency);
        out += '\n';
      }
      write_out(out);
    } else {
      reply("error: unknown command " + line);
    }
  }
  return {};
}

Status serve_sender() {
  reply("ready");
  for (std::string line; std::getline(std::cin, line) && line != "quit";) {
    const auto command = words(line);
    // These stay empty when the command is malformed, so one test below covers a wrong word count,
    // a wrong name and a bad number.
    std::optional<std::uint64_t> port, rate, count;
    if (command.size() == 5 && command[0] == "play") {
      port = parse_number(command[2]);
      rate = parse_number(command[3]);
      count = parse_number(command[4]);
    }
    // The limit on the port makes the cast to 16 bits below lossless.
    if (!port || !rate || !count || *rate == 0 || *port > 65535) {
      reply("error: play TO_IPV4 PORT RATE COUNT");
      continue;
    }
    auto to = endpoint(command[1], static_cast<std::uint16_t>(*port));
    auto lag = to ? play(*to, *rate, *count) : Result<std::int64_t>(to.error());
    // A reply starting "error" makes the parent's await() fail at once rather than time out.
    reply(lag ? "played " + std::to_string(*lag) : "error: " + lag.error().text);
  }
  return {};
}

struct StartedProbe {
  std::unique_ptr<MachineProcess> process;
  std::string ready_line;
};

Result<StartedProbe> start_probe(const testing_support::NetworkLab& lab, std::size_t host,
                                 const std::string& self, std::string_view ready) {
  const std::string side = host == 0 ? "a" : "b";
  std::vector<std::string> command = {"setpriv", "--pdeathsig", "KILL"};
  for (const std::string& word : lab.exec_prefix(host)) {
    command.push_back(word);
  }
  for (const std::string& word : {self, std::string("--role"), std::string(kFloorRole),
                                  std::string("--side"), side, std::string("--address")}) {
    command.push_back(word);
  }
  command.push_back(lab.address(host));
  auto probe = MachineProcess::start(command, "floor probe " + side);
  if (!probe) {
    return probe.error();
  }
  auto line = (*probe)->await(ready, kReadyWait);
  if (!line) {
    return line.error();
  }
  return StartedProbe{std::move(*probe), std::move(*line)};
}

// One play from A to B; B's latencies once every datagram arrived or arrivals stalled.
Result<std::vector<std::int64_t>> floor_run(MachineProcess& sender, MachineProcess& receiver,
                                            const std::string& to, const std::string& port,
                                            std::uint32_t rate, std::uint64_t count) {
  // Waiting for "expecting" guarantees that the list has been cleared before the sender is told to
  // start; nothing else orders the two processes.
  if (auto expecting = receiver.ask("expect", "expecting", kReplyWait); !expecting) {
    return expecting.error();
  }
  // The sender answers only after its last datagram, so the time-out includes the play: 10000 at
  // 1000/s gives 10 s plus 10 s. The division rounds down by less than a second, which the margin
  // absorbs.
  const auto play_time = std::chrono::seconds(count / rate) + kReplyWait;
  if (auto played = sender.ask(
          "play " + to + " " + port + " " + std::to_string(rate) + " " + std::to_string(count),
          "played", play_time);
      !played) {
    return played.error();
  }
  std::uint64_t last = 0;
  auto last_change = Clock::now();
  for (;;) {
    auto progress = receiver.ask("progress", "progress", kReplyWait);
    if (!progress) {
      return progress.error();
    }
    const std::uint64_t received = std::stoull(words(*progress).at(1));
    // A stall is no error: lost datagrams leave fewer latencies than `count`.
    if (received >= count || Clock::now() - last_change > kArrivalStall || stop_requested()) {
      break;
    }
    if (received != last) {
      last = received;
      last_change = Clock::now();
    }
    std::this_thread::sleep_for(kPoll);
  }
  auto header = receiver.ask("latencies", "latencies", kReplyWait);
  if (!header) {
    return header.error();
  }
  std::vector<std::int64_t> latencies;
  // Reads exactly as many lines as announced, so that none is left in front of the next reply.
  for (std::uint64_t i = 0, n = std::stoull(words(*header).at(1)); i < n; ++i) {
    auto line = receiver.read_line(kReplyWait);
    if (!line) {
      return line.error();
    }
    latencies.push_back(std::stoll(*line));
  }
  return latencies;
}

}  // namespace

bool is_floor_role(std::span<char* const> arguments) {
  return arguments.size() >= 2 && std::string_view(arguments[0]) == "--role" &&
         std::string_view(arguments[1]) == kFloorRole;
}

int run_floor_role(std::span<char* const> arguments) {
  std::string side;
  std::string address;
  // Walks the arguments in pairs; a pair with another flag, such as "--role floor", is skipped.
  for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
    const std::string_view flag = arguments[i];
    if (flag == "--side") {
      side = arguments[i + 1];
    } else if (flag == "--address") {
      address = arguments[i + 1];
    }
  }
  if ((side != "a" && side != "b") || address.empty()) {
    reply("error: needs --side a|b --address IPV4");
    return 2;
  }
  // Precise pacing, as for the machines' plays.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  if (side == "a") {
    return serve_sender() ? 0 : 1;
  }
  auto receiver = FloorReceiver::open(address);
  if (!receiver) {
    reply("error: " + receiver.error().text);
    return 1;
  }
  return serve_receiver(**receiver) ? 0 : 1;
}

Result<LatencySummary> measure_udp_floor(const testing_support::NetworkLab& lab,
                                         const std::string& self, std::uint32_t rate,
                                         std::uint64_t count, std::uint64_t warm_up) {
  auto receiver = start_probe(lab, 1, self, "listening");
  auto sender =
      receiver ? start_probe(lab, 0, self, "ready") : Result<StartedProbe>(receiver.error());
  // The sender is only started when the receiver was, and carries the receiver's error otherwise,
  // so this test covers both.
  if (!sender) {
    return sender.error();
  }
  const auto listening = words(receiver->ready_line);
  if (listening.size() != 2) {
    return Error{"floor probe b: " + receiver->ready_line};
  }
  std::vector<std::int64_t> latencies;
  // Both runs use the same processes and port. The second overwrites the warm-up's latencies, so
  // only the `count` run is summarised.
  for (const std::uint64_t run : {warm_up, count}) {
    auto measured =
        floor_run(*sender->process, *receiver->process, lab.address(1), listening[1], rate, run);
    if (!measured) {
      return measured.error();
    }
    latencies = std::move(*measured);
  }
  std::vector<double> microseconds;
  microseconds.reserve(latencies.size());
  for (const std::int64_t latency : latencies) {
    // Nanoseconds to microseconds: 12500 becomes 12.5.
    microseconds.push_back(static_cast<double>(latency) / 1e3);
  }
  return summarize_latencies(std::move(microseconds));
}

}  // namespace quorvel::bench
