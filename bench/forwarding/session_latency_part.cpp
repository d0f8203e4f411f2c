/*
 * Measures how much later a note reaches a listener through a network MIDI session than straight
 * from the wire. Three lab machines take part: b plays numbered notes onto the LAN, a carries them
 * into its session, and c stamps what it receives by both routes. Arrivals are matched by sequence
 * number and subtracted, so both times come from c. A plain relay in a gives a floor to compare
 * the session with. The listeners must be open and the session joined before b plays, and the
 * observer's thread must be joined before its arrivals are read.
 */
#include "session_latency_part.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/thread_priority.hpp"
#include "base/unique_fd.hpp"
#include "bench_common.hpp"
#include "harness/network_lab.hpp"
#include "harness/sequence_message.hpp"
#include "harness/temporary_folder.hpp"
#include "lab_machines.hpp"
#include "latency_summary.hpp"
#include "machine_process.hpp"
#include "session/network_session.hpp"
#include "transport/midi_packet.hpp"
#include "transport/multicast_sockets.hpp"
#include "watchdog.hpp"

namespace quorvel::bench {
namespace {

using namespace std::chrono_literals;
using testing_support::NetworkLab;

constexpr std::size_t kSessionHost = 0;   // machine a: the engine whose port has the session
constexpr std::size_t kSenderHost = 1;    // machine b: plays onto the LAN
constexpr std::size_t kObserverHost = 2;  // machine c: this process's listeners
// Notes per second: one every 5 ms, so the 1,100 notes of kPlayed take 5.5 s.
constexpr std::uint32_t kRate = 200;
// Sequence numbers 0 to 99 are played and recorded like the rest, but differences() leaves them
// out of the figures.
constexpr std::uint64_t kWarmUp = 100;
constexpr std::uint64_t kMeasured = 1'000;
constexpr std::uint64_t kPlayed = kWarmUp + kMeasured;
// Used twice, in a's configuration and in c's invitation, which have to agree.
constexpr std::uint16_t kSessionPort = 5004;
constexpr const char* kPort = "keys";
// A run takes about 15 s; past the limit the watchdog stops it.
constexpr std::chrono::seconds kTimeLimit{120};
constexpr auto kReadyWait = 20s;
constexpr auto kJoinWait = 10s;
// What comes after the last note was played is waited for this long.
constexpr auto kStragglers = 500ms;
// Bounds how long the observer's loop sleeps when nothing arrives, and so how late it sees stop_
// or calls tick().
constexpr int kPollMs = 20;

// When each numbered note arrived (ns on the system clock), by sequence number; 0: not.
using Arrivals = std::vector<std::int64_t>;

// Nanoseconds since the epoch, the same scale as the kernel's SO_TIMESTAMPNS stamps, so the two
// can be subtracted.
std::int64_t system_ns(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// The result is in network byte order, ready for a sockaddr_in or for comparing with a received
// packet's source.
in_addr address_of(const std::string& text) {
  in_addr address{};
  ::inet_pton(AF_INET, text.c_str(), &address);
  return address;
}

// Keeps the first arrival of each sequence number: a repeat finds a non-zero entry and changes
// nothing. Messages without a number, or with one past the end of the table, are ignored.
void note_arrival(Arrivals& arrivals, std::span<const std::uint8_t> message, std::int64_t at) {
  const auto sequence = testing_support::message_sequence(message);
  if (sequence && *sequence < arrivals.size() && arrivals[*sequence] == 0) {
    arrivals[*sequence] = at;
  }
}

// Has the kernel attach its receive time to each datagram. The delay until the polling thread
// wakes up and reads is then not part of the measurement.
Status stamp_arrivals(const UniqueFd& socket) {
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return Error{"cannot stamp arrivals"};
  }
  return {};
}

// Reads every datagram waiting on a stamped socket; for each Quorvel packet from `source`
// (b on the wire, a for the relay's), notes its note's arrival.
void read_packets(const UniqueFd& socket, const in_addr& source, Arrivals& arrivals) {
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    // The name, control buffer and header are set up afresh for each datagram, because recvmsg
    // overwrites the header's lengths with what it actually filled in.
    sockaddr_in from{};
    iovec data{.iov_base = buffer.data(), .iov_len = buffer.size()};
    // CMSG_FIRSTHDR treats the start of this buffer as a cmsghdr, so it needs that type's
    // alignment.
    alignas(cmsghdr) std::array<char, 256> control{};
    msghdr header{};
    header.msg_name = &from;
    header.msg_namelen = sizeof from;
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    // MSG_DONTWAIT makes an empty queue an error instead of a wait, which is how the loop ends
    // once it has drained the socket.
    const ssize_t size = ::recvmsg(socket.get(), &header, MSG_DONTWAIT);
    if (size < 0) {
      return;
    }
    std::int64_t arrived = 0;
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr;
         item = CMSG_NXTHDR(&header, item)) {
      if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp{};
        // Copied out because CMSG_DATA need not be aligned for a timespec.
        std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
        // For example, 2 s and 5 ns become 2,000,000,005.
        arrived = stamp.tv_sec * 1'000'000'000LL + stamp.tv_nsec;
      }
    }
    // A datagram without a stamp cannot be recorded, since 0 stands for "not arrived". One from
    // another source would put a foreign time under one of b's numbers.
    if (arrived == 0 || from.sin_addr.s_addr != source.s_addr) {
      continue;
    }
    const auto packet = parse_datagram_view(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(size)));
    // A datagram that does not parse as a packet holds another alternative of the variant and is
    // dropped.
    if (const auto* view = std::get_if<PacketView>(&packet)) {
      note_arrival(arrivals, view->payload, arrived);
    }
  }
}

// Machine c's participant of a's session: notes when each note arrived through it.
class ArrivalParticipant : public SessionSink {
 public:
  // Only a reference is kept, so the session must outlive this object.
  explicit ArrivalParticipant(NetworkSession& session) : session_(session) {}

  // The release store pairs with the acquire load in Observer::joined(), which the main thread
  // polls while the observer's thread runs.
  void on_joined(const SessionParticipant& /*who*/) override {
    joined.store(true, std::memory_order_release);
  }
  // Takes the time the session reports for the arrival, not the time of this call. A message for
  // which it reports none stays unrecorded and later counts as unmatched.
  void on_midi(const SessionParticipant& /*from*/, std::span<const std::uint8_t> message) override {
    if (const auto arrival = session_.arrival()) {
      note_arrival(arrivals, message, system_ns(*arrival));
    }
  }
  void on_packets_lost(const SessionParticipant& /*from*/, std::uint64_t count) override {
    lost += count;
  }
  void on_left(const SessionParticipant& /*who*/, LeaveReason /*why*/) override {
    joined.store(false, std::memory_order_release);
  }

  std::atomic<bool> joined{false};
  // The observer's thread only, until it has been joined.
  Arrivals arrivals = Arrivals(kPlayed, 0);
  // Not atomic: like the arrivals, it is written on the observer's thread and read after the join.
  std::uint64_t lost = 0;

 private:
  NetworkSession& session_;
};

// What machine c's thread heard of b's packets: straight from the wire, and from the relay.
struct Observed {
  Arrivals wire = Arrivals(kPlayed, 0);
  Arrivals relay = Arrivals(kPlayed, 0);
};

// Machine c's sockets, made in its namespace.
struct ObserverSockets {
  UniqueFd wire;   // the LAN's group
  UniqueFd relay;  // the floor's relay sends here
  // In host byte order; Relay::open() converts it back for its destination address.
  std::uint16_t relay_port = 0;
  NetworkSession session;
};

// Has to run inside machine c's network namespace, because a socket belongs to the namespace it
// was created in.
Result<ObserverSockets> open_observer_sockets(const std::string& here) {
  auto wire = open_receive_socket(here);
  if (!wire) {
    return wire.error();
  }
  UniqueFd relay(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  // The port stays 0, so the kernel picks a free one at bind(); getsockname() then writes it back
  // into local.
  local.sin_family = AF_INET;
  local.sin_addr = address_of(here);
  socklen_t length = sizeof local;
  if (!relay || ::bind(relay.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(relay.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return Error{"cannot open the relay's socket on machine c"};
  }
  // Both sockets need stamps, as the floor is the difference between a time from one and a time
  // from the other.
  for (const UniqueFd* socket : {&*wire, &relay}) {
    if (Status stamped = stamp_arrivals(*socket); !stamped) {
      return stamped.error();
    }
  }
  auto session = NetworkSession::open(
      {.name = "bench on c", .address = address_of(here), .arrival_stamps = true});
  if (!session) {
    return session.error();
  }
  return ObserverSockets{.wire = std::move(*wire),
                         .relay = std::move(relay),
                         .relay_port = ntohs(local.sin_port),
                         .session = std::move(*session)};
}

// Machine c's listeners; one thread polls them all.
class Observer {
 public:
  // participant_ is bound to the member session_, not to the moved-from one in sockets. That
  // relies on session_ being declared before participant_.
  explicit Observer(ObserverSockets sockets)
      : wire_(std::move(sockets.wire)),
        relay_(std::move(sockets.relay)),
        relay_port_(sockets.relay_port),
        session_(std::move(sockets.session)),
        participant_(session_) {}
  // Not copyable or movable: the thread holds this, and participant_ refers to session_.
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  ~Observer() { stop(); }

  std::uint16_t relay_port() const { return relay_port_; }
  bool joined() const { return participant_.joined.load(std::memory_order_acquire); }

  // Joins a's session and listens, on a thread of its own, until stop().
  void start(const in_addr& session_host, const in_addr& sender) {
    // The addresses are captured by value, since the caller's references may be gone while the
    // thread still runs.
    thread_ = std::thread([this, session_host, sender] { listen(session_host, sender); });
  }
  // Ends the thread; what it heard can be read from then on.
  void stop() {
    // Relaxed order is enough for the flag, because join() is what makes the thread's writes
    // visible to the caller.
    stop_.store(true, std::memory_order_relaxed);
    // False if start() was never called or stop() has already run, so the destructor can call
    // stop() again after measure() has.
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // Valid to read only after stop(), as are the two accessors below; the thread writes this data
  // without a lock.
  const Observed& observed() const { return observed_; }
  const Arrivals& through_session() const { return participant_.arrivals; }
  std::uint64_t session_packets_lost() const { return participant_.lost; }

 private:
  // The thread's whole life: invite a, serve the four sockets until told to stop, then end the
  // session on the same thread that used it.
  void listen(const in_addr& session_host, const in_addr& sender) {
    (void)session_.invite(session_host, kSessionPort, NetworkSession::Clock::now());
    while (!stop_.load(std::memory_order_relaxed)) {
      std::array<pollfd, 4> fds{{{wire_.get(), POLLIN, 0},
                                 {relay_.get(), POLLIN, 0},
                                 {session_.control_fd(), POLLIN, 0},
                                 {session_.data_fd(), POLLIN, 0}}};
      (void)::poll(fds.data(), fds.size(), kPollMs);
      if (fds[0].revents != 0) {
        read_packets(wire_, sender, observed_.wire);
      }
      if (fds[1].revents != 0) {
        read_packets(relay_, session_host, observed_.relay);
      }
      const auto now = NetworkSession::Clock::now();
      // Entries 2 and 3 are the session's control and data sockets; the first two were read
      // directly above.
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents != 0) {
          session_.on_readable(fds[i].fd, now, participant_);
        }
      }
      // Runs on every pass, also when poll() timed out, so the session gets the current time even
      // when no packet comes.
      session_.tick(now, participant_);
    }
    session_.end();
  }

  const UniqueFd wire_;
  const UniqueFd relay_;
  const std::uint16_t relay_port_;
  NetworkSession session_;
  ArrivalParticipant participant_;
  Observed observed_;  // the thread's until it has been joined
  std::atomic<bool> stop_{false};
  // Started by start(), not by the constructor, so that the relay can be set up in between.
  std::thread thread_;
};

// The floor's relay in machine a: b's packets, taken from the group as the engine takes
// them, each sent on to c at once.
class Relay {
 public:
  // Creates both sockets inside machine a's namespace, then starts the forwarding thread. The port
  // must be the one c's relay socket was bound to, so the observer has to exist first.
  static Result<std::unique_ptr<Relay>> open(const NetworkLab& lab, std::uint16_t to_port) {
    const std::string here = lab.address(kSessionHost);
    auto sockets = lab.run_in(kSessionHost, [&]() -> Result<std::pair<UniqueFd, UniqueFd>> {
      auto group = open_receive_socket(here);  // blocking, with a short time-out
      // If the group socket failed, its error is carried into out, so the single check below
      // covers both.
      auto out = group ? open_send_socket(here) : Result<UniqueFd>(group.error());
      if (!out) {
        return out.error();
      }
      return std::pair{std::move(*group), std::move(*out)};
    });
    if (!sockets) {
      return sockets.error();
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = address_of(lab.address(kObserverHost));
    to.sin_port = htons(to_port);
    // The constructor is private, so std::make_unique cannot reach it. The object lives on the
    // heap because its thread holds this and it must not move.
    return std::unique_ptr<Relay>(new Relay(std::move(sockets->first), std::move(sockets->second),
                                            to, address_of(lab.address(kSenderHost))));
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    // The thread sits in a blocking recvfrom(); the group socket's time-out brings it back to the
    // loop condition, where it sees the flag. Without that, join() could wait forever on a quiet
    // LAN.
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }

 private:
  Relay(UniqueFd group, UniqueFd out, const sockaddr_in& to, const in_addr& sender)
      : group_(std::move(group)), out_(std::move(out)), to_(to), sender_(sender) {
    // Started in the body, when all members are initialised, stop_ among them.
    thread_ = std::thread([this] { relay(); });
  }

  // Passes b's datagrams on unchanged, so c can read the same sequence numbers from them. They
  // come from machine a, which is why the observer filters this socket by the session host's
  // address.
  void relay() {
    raise_to_interactive_priority();
    std::array<std::uint8_t, 2048> buffer{};
    while (!stop_.load(std::memory_order_relaxed)) {
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t size = ::recvfrom(group_.get(), buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &from_size);
      // Skips time-outs and errors (-1), empty datagrams, and whatever other machines send to the
      // group.
      if (size > 0 && from.sin_addr.s_addr == sender_.s_addr) {
        (void)::sendto(out_.get(), buffer.data(), static_cast<std::size_t>(size), 0,
                       reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
      }
    }
  }

  const UniqueFd group_;
  const UniqueFd out_;
  const sockaddr_in to_;
  const in_addr sender_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Later less earlier, in microseconds, for each measured note that has both.
std::vector<double> differences(const Arrivals& later, const Arrivals& earlier) {
  // Holds at most kMeasured values; a note missing on either side is left out, so the size also
  // tells how many were matched.
  std::vector<double> microseconds;
  for (std::uint64_t sequence = kWarmUp; sequence < kPlayed; ++sequence) {
    if (later[sequence] != 0 && earlier[sequence] != 0) {
      // Subtracted as integers first: nanoseconds since the epoch are too large for a double to
      // hold exactly. A note at 1,000,000,000 on the wire and 1,000,250,000 later gives 250.0.
      microseconds.push_back(static_cast<double>(later[sequence] - earlier[sequence]) / 1e3);
    }
  }
  return microseconds;
}

// Runs the program named by self in the machine role inside the given host, and returns only once
// it has reported "ready", so callers can go straight on to the next step.
Result<MachinePtr> start_machine(const NetworkLab& lab, const std::string& self, std::size_t host,
                                 const std::vector<std::string>& arguments,
                                 const std::string& label) {
  // Asks the kernel to kill the machine when its parent dies, so a benchmark that ends without
  // calling quit() does not leave it running.
  std::vector<std::string> command = {"setpriv", "--pdeathsig", "KILL"};
  for (const std::string& word : lab.exec_prefix(host)) {
    command.push_back(word);
  }
  for (const std::string& word : {self, std::string("--role"), std::string(kMachineRole),
                                  std::string("--backend"), std::string("memory")}) {
    command.push_back(word);
  }
  command.insert(command.end(), arguments.begin(), arguments.end());
  command.insert(command.end(), {"--log", "quiet"});
  auto machine = MachineProcess::start(command, label);
  if (!machine) {
    return machine.error();
  }
  if (auto ready = (*machine)->await("ready", kReadyWait); !ready) {
    return ready.error();
  }
  return machine;
}

// Checks the condition before the time, so one that already holds succeeds at once. False means
// either that the bound passed or that a stop was requested.
bool wait_until(const std::function<bool()>& done, Clock::duration bound) {
  const auto give_up = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > give_up || stop_requested()) {
      return false;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// The order matters: a needs its configuration file, the relay needs the observer's port, and the
// notes need a joined session. Each failure returns early and leaves the clean-up to the
// destructors.
Status measure(const NetworkLab& lab, const std::string& self) {
  auto folder = testing_support::TemporaryFolder::make("quorvel-session-bench");
  if (!folder) {
    return folder.error();
  }
  const auto config = folder->path() / "quorvel.ini";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // machine a starts.
  std::ofstream(config) << "[" << kPort << "]\nmode = bidir\nnetwork = " << NetworkLab::kInterface
                        << "\nsession = on\nsession_port = " << kSessionPort << "\n";
  auto a =
      start_machine(lab, self, kSessionHost, {"--config", config.string()}, "machine a (session)");
  // b is started only if a is ready; otherwise a's error is passed through and returned by the
  // check below.
  auto b = a ? start_machine(lab, self, kSenderHost,
                             {"--address", lab.address(kSenderHost), "--port",
                              std::string(kPort) + ":tx:off:net"},
                             "machine b (sender)")
             : Result<MachinePtr>(a.error());
  if (!b) {
    return b.error();
  }
  auto sockets =
      lab.run_in(kObserverHost, [&] { return open_observer_sockets(lab.address(kObserverHost)); });
  if (!sockets) {
    return sockets.error();
  }
  auto observer = std::make_unique<Observer>(std::move(*sockets));
  auto relay = Relay::open(lab, observer->relay_port());
  if (!relay) {
    return relay.error();
  }
  const in_addr sender = address_of(lab.address(kSenderHost));
  observer->start(address_of(lab.address(kSessionHost)), sender);
  // Notes played before the join would reach c by the wire but not through the session, and would
  // count as unmatched.
  if (!wait_until([&] { return observer->joined(); }, kJoinWait)) {
    return Error{"machine c did not join machine a's session"};
  }
  note("session joined; machine b plays " + std::to_string(kPlayed) + " notes at " +
       std::to_string(kRate) + "/s");
  // The division is in whole seconds: 1,100 / 200 gives 5, while playing takes 5.5 s. The
  // remaining half second comes out of kReplyWait.
  const auto play_time = std::chrono::seconds(kPlayed / kRate) + kReplyWait;
  auto played = (*b)->ask(
      "play " + std::string(kPort) + " " + std::to_string(kRate) + " " + std::to_string(kPlayed),
      "played", play_time);
  if (!played) {
    return played.error();
  }
  if (!pause_for(kStragglers)) {
    return Error{"stopped"};
  }
  // Joins the thread, which makes everything read through heard below final.
  observer->stop();
  const Observer& heard = *observer;
  // Per note, the arrival through the session less the arrival of b's own packet at c.
  const LatencySummary added =
      summarize_latencies(differences(heard.through_session(), heard.observed().wire));
  // The same subtraction for the bare relay: what a detour through machine a costs with no session
  // involved.
  const LatencySummary floor =
      summarize_latencies(differences(heard.observed().relay, heard.observed().wire));
  print_latency("session_added_latency_us", added, kMeasured);
  // Printed beside the number of measured notes, so a gap between the two shows how many notes the
  // latency figures leave out.
  figure("session_matched_msgs", static_cast<double>(added.count), 0);
  figure("session_msgs", static_cast<double>(kMeasured), 0);
  note("session_relay_floor_us distribution: min " + std::to_string(floor.min) + ", p90 " +
       std::to_string(floor.p90) + ", p99.9 " + std::to_string(floor.p999));
  figure("session_relay_floor_us_p50", floor.p50, 1);
  figure("session_relay_floor_us_p99", floor.p99, 1);
  figure("session_relay_floor_us_max", floor.max, 1);
  figure("session_relay_matched_msgs", static_cast<double>(floor.count), 0);
  if (heard.session_packets_lost() != 0) {
    note("the session lost " + std::to_string(heard.session_packets_lost()) + " packets");
  }
  (void)(*a)->quit(2s);
  (void)(*b)->quit(2s);
  return {};
}

}  // namespace

// If the lab cannot be created, the part is skipped with a note and still returns success, so it
// does not fail the whole benchmark.
Status run_session_part(const std::string& self) {
  note("Network MIDI session: latency added against the wire, three machines");
  auto lab = NetworkLab::create(3);
  if (!lab) {
    note("session part skipped: " + lab.error().text);
    return {};
  }
  // Named so that it lives until measure() has returned; an unnamed temporary would be gone before
  // the measurement began.
  const Watchdog watchdog(kTimeLimit, lab->namespace_names());
  return measure(*lab, self);
}

}  // namespace quorvel::bench
