// What a receiving engine knows of the engines it hears, between simulated machines with
// real datagrams: notes a sender leaves on are switched off when it dies, stops its
// port or loses packets, and never while it lives and holds them; "show peers" counts
// what each sender sent, what went missing and what this machine's socket dropped.
//
// Engines A and B run the application on the in-memory MIDI system; C is a raw socket
// that sends packets no engine would (gaps in its sequence). B's discovery is a stand-in
// whose browse events the test writes. Needs root (network namespaces); skips otherwise.
// Waits are generous and only bound a wait; nothing asserts on how fast a thing was.

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "app/startup_fixture.hpp"
#include "app/supervision.hpp"
#include "base/machine.hpp"
#include "commands/command_interpreter.hpp"
#include "commands/status_reports.hpp"
#include "harness/network_lab.hpp"
#include "midi_virtual/memory_backend.hpp"
#include "transport/device_hash.hpp"
#include "transport/ipv4_address.hpp"
#include "transport/multicast_sockets.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::bare_lines;
using testing_support::ConfigDirectory;
using testing_support::ConsoleCapture;
using testing_support::Eventually;
using testing_support::ManualClock;
using testing_support::NetworkLab;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr auto kArrival = 15s;  // generous: sanitizers on a busy machine
constexpr std::string_view kPort = "keys";
// A silent sender is asked after 2 s and given 1.5 s to answer (HangingNoteGuard).
constexpr auto kStatedRelease = 3500ms;

// Browse events written by the test.
using BrowseFeed = Guarded<std::optional<Sender<BrowseEvent>>>;

class ScriptedDaemon final : public MdnsDaemon {
 public:
  explicit ScriptedDaemon(std::shared_ptr<BrowseFeed> feed) : feed_(std::move(feed)) {}
  Result<Receiver<BrowseEvent>> browse(std::string_view) override {
    auto channel = make_unbounded_channel<BrowseEvent>();
    feed_->lock()->emplace(std::move(channel.sender));
    return std::move(channel.receiver);
  }
  Status register_service(const ServiceAnnouncement&) override { return {}; }
  void withdraw_service(std::string_view, std::string_view) override {}
  void shutdown() override { feed_->lock()->reset(); }

 private:
  std::shared_ptr<BrowseFeed> feed_;
};

// One simulated machine's engine, started from a configuration with the one port.
class Engine {
 public:
  Engine(NetworkLab& lab, std::size_t host, std::shared_ptr<BrowseFeed> feed)
      : lab_(lab),
        host_(host),
        app_(backend, AppEnvironment{.clock = clock,
                                     .resolve_interface = {},
                                     .create_discovery = Discovery(std::move(feed))}) {}

  void Start(const ConfigDirectory& directory, std::string_view mode) {
    const std::string name = fmt::format("{}.ini", host_);
    directory.write(fmt::format("[{}]\nmode = {}\nnetwork = eth0\n", kPort, mode), name);
    auto loaded = lab_.run_in(host_, [&] { return app_.load_config(directory.path() / name); });
    ASSERT_TRUE(loaded) << loaded.error().text;
  }
  void Play(const Bytes& bytes) {
    ASSERT_TRUE(backend->deliver(kPort, bytes)) << "no destination named " << kPort;
  }
  void Supervise() {
    clock->advance(1s);
    lab_.run_in(host_, [&] { run_background_tasks(app_); });
  }
  void Command(std::string_view line) {
    lab_.run_in(host_, [&] {
      process_command(app_, line, LatencyClock{.window = 1s, .wall_now = LatencyClock{}.wall_now});
    });
  }
  QuorvelApp& app() { return app_; }

  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

 private:
  static std::function<Result<DiscoveryManager>()> Discovery(std::shared_ptr<BrowseFeed> feed) {
    return [feed = std::move(feed)]() -> Result<DiscoveryManager> {
      if (!feed) {
        return Error{"no mDNS on this machine"};
      }
      return DiscoveryManager::with_daemon(std::make_unique<ScriptedDaemon>(feed), "b-host");
    };
  }

  NetworkLab& lab_;
  std::size_t host_;
  QuorvelApp app_;
};

class PeersNetworkTest : public testing::Test {
 protected:
  static constexpr std::size_t kA = 0;
  static constexpr std::size_t kB = 1;
  static constexpr std::size_t kC = 2;

  void SetUp() override {
    auto lab = NetworkLab::create(3);
    if (!lab) {
      GTEST_SKIP() << "no simulated machines: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
    a_.emplace(*lab_, kA, nullptr);
    b_.emplace(*lab_, kB, feed_);
    ASSERT_NO_FATAL_FAILURE(a_->Start(directory_, "tx"));
    ASSERT_NO_FATAL_FAILURE(b_->Start(directory_, "rx"));
    heard_on_b_.emplace(b_->backend->listen(kPort));
  }

  // The next message B's port emits, or nothing within `wait`.
  std::optional<Bytes> NextOnB(Clock::duration wait = kArrival) {
    return heard_on_b_->recv_for(wait);
  }

  // Waits for a console line that holds `text`; then how many do.
  std::size_t Said(std::string_view text) {
    (void)console_.wait_for(
        [&](const LogMessage& line) {
          return strip_ansi(line.text).find(text) != std::string::npos;
        },
        10s);
    return Lines(text);
  }

  std::size_t Lines(std::string_view containing) {
    std::size_t count = 0;
    for (const std::string& line : bare_lines(console_)) {
      if (line.find(containing) != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  void Announce(BrowseEvent event) { ASSERT_TRUE((*feed_->lock())->send(std::move(event))); }

  std::string A() const { return lab_->address(kA); }
  std::string C() const { return lab_->address(kC); }

  ConsoleCapture console_;
  ConfigDirectory directory_;
  std::shared_ptr<BrowseFeed> feed_ = std::make_shared<BrowseFeed>();
  std::optional<NetworkLab> lab_;
  std::optional<Engine> a_;
  std::optional<Engine> b_;
  std::optional<Receiver<MidiBytes>> heard_on_b_;
};

const Bytes kNoteOn = {0x90, 60, 100};
const Bytes kReleased60 = {0x80, 60, 64};

TEST_F(PeersNetworkTest, ANoteLeftOnByAnEngineThatDiesIsSwitchedOffOnceItFallsSilent) {
  a_->Play(kNoteOn);
  ASSERT_EQ(NextOnB(), kNoteOn);
  const auto died = Clock::now();
  a_.reset();  // its dispatcher stops: nothing more comes, and no ping is answered

  EXPECT_EQ(NextOnB(), kReleased60);
  const auto after = Clock::now() - died;
  EXPECT_GE(after, 2s) << "a sender is given its quiet time before it is asked";
  std::cout << "note-off after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
            << " ms (stated: within " << kStatedRelease.count() << " ms and one wake-up)\n";
  EXPECT_EQ(NextOnB(1s), std::nullopt) << "released once";
  EXPECT_EQ(Said(fmt::format("Released 1 held note on keys from {}: it fell silent and its "
                             "engine does not answer",
                             A())),
            1u);
}

TEST_F(PeersNetworkTest, AnEngineThatLivesAndHoldsAChordKeepsItSounding) {
  const std::vector<Bytes> chord = {{0x90, 60, 90}, {0x90, 64, 90}, {0xB0, 64, 127}};
  for (const Bytes& message : chord) {
    a_->Play(message);
    ASSERT_EQ(NextOnB(), message);
  }
  EXPECT_EQ(NextOnB(6s), std::nullopt) << "A answers the pings: nothing is released";
  a_->Play({0x80, 60, 0});
  EXPECT_EQ(NextOnB(), (Bytes{0x80, 60, 0}));
  EXPECT_EQ(Lines("Released"), 0u);
}

TEST_F(PeersNetworkTest, ANoteOfAPortNoLongerAnnouncedIsSwitchedOff) {
  const std::string service = "keys@a-host._quorvel._udp.local.";
  Announce(ServiceResolved{.full_name = service,
                           .txt = {{"device", "keys"}, {"mode", "tx"}, {"hostname", "a-host"}},
                           .addresses = {{true, A()}},
                           .port = kMulticastPort});
  ASSERT_TRUE(Eventually([&] { return b_->app().discovery->get_peers().size() == 1; }));
  b_->Supervise();
  a_->Play(kNoteOn);
  ASSERT_EQ(NextOnB(), kNoteOn);

  Announce(ServiceRemoved{.service_type = "_quorvel._udp.local.", .full_name = service});
  ASSERT_TRUE(Eventually([&] { return b_->app().discovery->get_peers().empty(); }));
  b_->Supervise();
  EXPECT_EQ(NextOnB(), kReleased60);
  EXPECT_EQ(
      Said(fmt::format("Released 1 held note on keys from {}: it is no longer announced", A())),
      1u);
}

// C's packets for port "keys", numbered by the test.
class RawSender {
 public:
  RawSender(NetworkLab& lab, std::size_t host, const std::string& to)
      : socket_(lab.run_in(host, [] { return UniqueFd(::socket(AF_INET, SOCK_DGRAM, 0)); })),
        to_(*ipv4_endpoint(to, kMulticastPort)) {}

  void Send(std::uint32_t sequence, const Bytes& midi) {
    write_packet(buffer_, id_, device_hash(kPort), sequence, current_timestamp_us(), midi);
    ASSERT_EQ(::sendto(socket_.get(), buffer_.data(), buffer_.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to_), sizeof to_),
              static_cast<ssize_t>(buffer_.size()));
  }

 private:
  UniqueFd socket_;
  sockaddr_in to_;
  Uuid id_ = new_uuid_v4();
  std::vector<std::uint8_t> buffer_;
};

// The kernel's own count of datagrams dropped on B's receive socket.
std::uint64_t KernelDrops(NetworkLab& lab, std::size_t host) {
  return lab.run_in(host, []() -> std::uint64_t {
    std::ifstream table("/proc/thread-self/net/udp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream words(line);
      std::string slot;
      std::string local;
      words >> slot >> local;
      if (local.ends_with(":BB26")) {  // port 47910
        std::string last;
        for (std::string word; words >> word;) {
          last = word;
        }
        return static_cast<std::uint64_t>(std::stoull(last));
      }
    }
    return 0;
  });
}

TEST_F(PeersNetworkTest, ShowPeersCountsWhatEachSenderSentAndLostAndWhatThisMachineDropped) {
  constexpr std::uint32_t kFromA = 10;
  for (std::uint32_t i = 0; i < kFromA; ++i) {
    a_->Play({0xF8});
    ASSERT_EQ(NextOnB(), (Bytes{0xF8}));
  }

  // C: a note, then four packets that never come: the note is let go before the next.
  RawSender c(*lab_, kC, lab_->address(kB));
  c.Send(0, {0x90, 62, 80});
  ASSERT_EQ(NextOnB(), (Bytes{0x90, 62, 80}));
  c.Send(5, {0xF8});
  EXPECT_EQ(NextOnB(), (Bytes{0x80, 62, 64}));
  EXPECT_EQ(NextOnB(), (Bytes{0xF8}));
  EXPECT_EQ(
      Said(fmt::format("Released 1 held note on keys from {}: packets from it were lost", C())),
      1u);

  // A burst while B cannot deliver (its MIDI system stalls) into a tiny socket buffer:
  // the system drops what does not fit. One more packet afterwards closes the gap.
  constexpr std::uint32_t kBurst = 300;
  const int tiny = 4096;
  ASSERT_EQ(::setsockopt(b_->app().ports().receive_socket().socket()->get(), SOL_SOCKET,
                         SO_RCVBUFFORCE, &tiny, sizeof tiny),
            0);
  {
    auto held = b_->backend->hold_emits();
    for (std::uint32_t i = 0; i < kBurst; ++i) {
      c.Send(6 + i, {0xFE});
    }
    std::this_thread::sleep_for(300ms);
  }
  std::size_t burst_heard = 0;
  while (NextOnB(1s)) {
    ++burst_heard;
  }
  c.Send(6 + kBurst, {0xF8});  // into an empty buffer: it arrives and shows the gap
  ASSERT_EQ(NextOnB(), (Bytes{0xF8}));
  const std::uint64_t dropped = KernelDrops(*lab_, kB);
  ASSERT_GT(dropped, 0u) << "the burst overflowed the socket";
  EXPECT_EQ(burst_heard + dropped, kBurst);

  b_->Command("test");  // A answers; C is no engine and does not
  b_->Command("show peers");
  const std::vector<std::string> all = bare_lines(console_);
  const auto title = std::find(all.rbegin(), all.rend(), "Peers:");
  ASSERT_NE(title, all.rend());
  const std::vector<std::string> lines(std::prev(title.base()), all.end());
  const auto row = [&](const std::string& host, const std::string& address, std::uint64_t sent,
                       std::uint64_t lost) {
    return fmt::format("  {} {:<15} {} {:>9} {:>6}", port_col(host, 20), address,
                       port_col(kPort, 15), sent - lost, lost);
  };
  const auto find = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& line) { return line.starts_with(prefix); });
  };
  const auto a_row = find(row(machine_name(), A(), kFromA, 0));
  ASSERT_NE(a_row, lines.end()) << "A's row, with the name its pong gave\n"
                                << testing::PrintToString(lines);
  EXPECT_TRUE(a_row->ends_with(" ms") || a_row->ends_with(" \u00B5s")) << *a_row;
  const auto c_row = find(row("\u2014", C(), 6 + kBurst + 1, 4 + dropped));
  ASSERT_NE(c_row, lines.end()) << "C's row: its gap and everything the socket dropped\n"
                                << testing::PrintToString(lines);
  EXPECT_TRUE(c_row->ends_with("  \u2014")) << "C answered no ping: " << *c_row;
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                fmt::format("Kernel drops on this machine (receive buffer full): {}", dropped)),
      lines.end());
}

}  // namespace
}  // namespace quorvel
