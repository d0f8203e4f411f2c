// The MIDI data path under load between simulated machines: messages as large as one
// datagram can carry, a dispatcher that falls behind, senders whose packets go missing,
// and a flood of invalid datagrams from a third machine. The applications are played
// through the in-memory MIDI system; the network is real (network namespaces; needs root,
// skips otherwise). Waits are generous and only bound a wait; nothing asserts on a time.

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/forwarding_threads.hpp"
#include "app/receive_dispatcher.hpp"
#include "harness/console_capture.hpp"
#include "harness/network_lab.hpp"
#include "midi_virtual/memory_backend.hpp"
#include "transport/crc32.hpp"
#include "transport/ipv4_address.hpp"
#include "transport/multicast_sockets.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using testing_support::ConsoleCapture;
using testing_support::NetworkLab;

constexpr auto kArrival = 20s;    // generous: sanitizers on a busy machine
constexpr auto kSilence = 500ms;  // how long "nothing more arrives" is watched for
constexpr std::string_view kPort = "bank";

// A key-pressure message that carries `number` (up to 2^14), so that order and loss show.
// Not a note-on: a receiver lets go of held notes where packets went missing, and these
// tests count the packets alone.
Bytes Numbered(std::uint32_t number) {
  return {0xA0, static_cast<std::uint8_t>((number >> 7) & 0x7F),
          static_cast<std::uint8_t>(number & 0x7F)};
}

Bytes SysEx(std::size_t length) {
  Bytes message(length);
  for (std::size_t i = 0; i < length; ++i) {
    message[i] = static_cast<std::uint8_t>(i % 0x80);
  }
  message.front() = 0xF0;
  message.back() = 0xF7;
  return message;
}

// One machine's engine with port "bank": transmitting on one machine, receiving on the
// other, set up as the start-up sequence sets up a network port.
class Machine {
 public:
  Machine(NetworkLab& lab, std::size_t host) : lab_(lab), host_(host) {
    lab_.run_in(host_, [&] {
      auto socket = TransportManager::create_recv_socket(lab_.address(host_));
      ASSERT_TRUE(socket) << socket.error().text;
      recv_socket = *socket;
      auto made = TransportManager::create(lab_.address(host_), recv_socket);
      ASSERT_TRUE(made) << made.error().text;
      transport = *made;
    });
  }

  void OpenTransmitPort() {
    auto created =
        manager->write()->create_virtual_device(std::string(kPort), DeviceMode::TX, false);
    ASSERT_TRUE(created) << created.error().text;
    ASSERT_TRUE(start_forwarding({std::move(*created->receiver), std::nullopt, std::string(kPort),
                                  transport, MonitorTap(monitor)}));
  }

  // The receiving port; its dispatcher starts with StartDispatcher.
  Receiver<MidiBytes> OpenReceivePort() {
    auto created =
        manager->write()->create_virtual_device(std::string(kPort), DeviceMode::RX, false);
    EXPECT_TRUE(created);
    devices_.insert_or_assign(TransportManager::device_hash_for(kPort),
                              DeviceRxInfo{std::string(kPort), MonitorTap(monitor), manager,
                                           transport->transport_id(), false});
    return backend->listen(kPort);
  }

  void StartDispatcher() {
    ASSERT_TRUE(start_receive_dispatcher({.transport = transport,
                                          .pong_sender = std::make_shared<PongSlot>(),
                                          .devices = devices_,
                                          .stop = dispatcher_stop,
                                          .instance_id = new_uuid_v4(),
                                          .losses = losses,
                                          .receive = {}}));
  }

  void Play(const Bytes& bytes) {
    ASSERT_TRUE(backend->deliver(kPort, bytes)) << "no destination named " << kPort;
  }

  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  SharedMidiManager manager = std::make_shared<SharedGuarded<MidiManager>>(backend);
  MonitorSettings monitor;  // off
  std::shared_ptr<StopSignal> dispatcher_stop = std::make_shared<StopSignal>();
  std::shared_ptr<ReceiveLosses> losses = std::make_shared<ReceiveLosses>();
  RecvSocket recv_socket;
  std::shared_ptr<TransportManager> transport;

 private:
  NetworkLab& lab_;
  std::size_t host_;
  DeviceRxMap devices_;
};

class DataPathLoadTest : public testing::Test {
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
    a_.emplace(*lab_, kA);
    b_.emplace(*lab_, kB);
    ASSERT_NO_FATAL_FAILURE(a_->OpenTransmitPort());
    heard_on_b_.emplace(b_->OpenReceivePort());
  }

  void TearDown() override {
    if (a_ && b_) {
      a_->dispatcher_stop->request();
      b_->dispatcher_stop->request();
    }
  }

  // What B's port emits, until `count` messages or until nothing more comes for `quiet`.
  std::vector<Bytes> HearOnB(std::size_t count, Clock::duration quiet = kArrival) {
    std::vector<Bytes> heard;
    while (heard.size() < count) {
      auto message = heard_on_b_->recv_for(quiet);
      if (!message) {
        break;
      }
      heard.push_back(std::move(*message));
    }
    return heard;
  }

  std::size_t Warnings(std::string_view containing) {
    return console_.count([&](const LogMessage& line) {
      return line.kind == LogKind::Warning && line.text.find(containing) != std::string::npos;
    });
  }

  // A raw UDP socket on `host`, for datagrams that no transport would send.
  UniqueFd RawSocket(std::size_t host) {
    return lab_->run_in(host, [] { return UniqueFd(::socket(AF_INET, SOCK_DGRAM, 0)); });
  }

  sockaddr_in BAddress() const { return *ipv4_endpoint(lab_->address(kB), kMulticastPort); }

  ConsoleCapture console_;
  std::optional<NetworkLab> lab_;
  std::optional<Machine> a_;
  std::optional<Machine> b_;
  std::optional<Receiver<MidiBytes>> heard_on_b_;
};

TEST_F(DataPathLoadTest, LargestMessageArrivesIntactAndALargerOneIsWarnedOfAndNotSent) {
  b_->StartDispatcher();
  const Bytes largest = SysEx(kMaxPayloadSize);
  a_->Play(largest);
  EXPECT_EQ(HearOnB(1), std::vector<Bytes>{largest});

  a_->Play(SysEx(kMaxPayloadSize + 1));
  EXPECT_TRUE(console_.wait_for_text(
      "UDP send error on bank: a message of 65464 bytes is larger than one packet can carry (at "
      "most 65463)"));
  a_->Play(Numbered(1));
  EXPECT_EQ(HearOnB(2, kSilence), std::vector<Bytes>{Numbered(1)}) << "nothing else was sent";
  EXPECT_EQ(Warnings("UDP send error"), 1u);
  EXPECT_EQ(b_->losses->counts().sequence_gaps, 0u) << "no sequence number went unused";
}

TEST_F(DataPathLoadTest, DatagramsDroppedWhileTheDispatcherIsHeldStillAreCountedExactly) {
  // A small buffer, and the dispatcher not yet running: the burst overflows it.
  const int small = 32 * 1024;
  ASSERT_EQ(::setsockopt(b_->recv_socket->get(), SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof small),
            0);
  constexpr std::uint32_t kBurst = 600;
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    a_->Play(Numbered(i));
  }
  std::this_thread::sleep_for(kSilence);  // for A's forwarding thread to send the burst
  b_->StartDispatcher();
  const std::vector<Bytes> kept = HearOnB(kBurst, kSilence);
  ASSERT_GT(kept.size(), 0u);
  ASSERT_LT(kept.size(), kBurst) << "the buffer overflowed";
  for (std::uint32_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i], Numbered(i)) << "what was kept came first and in order";
  }

  // The next packet carries the socket's count of what it dropped.
  a_->Play(Numbered(kBurst));
  EXPECT_EQ(HearOnB(1), std::vector<Bytes>{Numbered(kBurst)});
  const std::uint64_t dropped = kBurst - kept.size();
  ASSERT_TRUE(console_.wait_for([](const LogMessage& line) {
    return line.text.find("MIDI packets for bank") != std::string::npos;
  }));
  const ReceiveLosses::Counts counts = b_->losses->counts();
  EXPECT_EQ(counts.socket_drops, dropped);
  EXPECT_EQ(counts.sequence_gaps, dropped) << "every packet lost was lost on B's socket";
  EXPECT_EQ(Warnings("The receive buffer overflowed: " + std::to_string(dropped) +
                     " incoming packets were dropped"),
            1u);
  EXPECT_EQ(Warnings(std::to_string(dropped) + " MIDI packets for bank from " + lab_->address(kA) +
                     " were lost"),
            1u);
  EXPECT_EQ(Warnings(""), 2u);
}

TEST_F(DataPathLoadTest, SkippedSequenceNumbersAreCountedPerSenderAndPortWithOneWarning) {
  b_->StartDispatcher();
  const UniqueFd raw = RawSocket(kA);
  const sockaddr_in to_b = BAddress();
  const Uuid skipping = new_uuid_v4();
  const Uuid wrapping = new_uuid_v4();
  const Uuid restarted = new_uuid_v4();
  const struct {
    const Uuid& sender;
    std::uint32_t sequence;
  } kPackets[] = {
      {skipping, 0},          {skipping, 1},          {skipping, 4},  // 2 and 3 missing
      {wrapping, 0xFFFFFFFE}, {wrapping, 0xFFFFFFFF},                 // and on through the wrap
      {wrapping, 0},          {wrapping, 1},          {restarted, 500},
      {restarted, 501},  // a sender that came back with a new id starts anew
      {skipping, 5},
  };
  Bytes datagram;
  std::uint32_t number = 0;
  for (const auto& packet : kPackets) {
    write_packet(datagram, packet.sender, TransportManager::device_hash_for(kPort), packet.sequence,
                 current_timestamp_us(), Numbered(number++));
    ASSERT_EQ(::sendto(raw.get(), datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to_b), sizeof to_b),
              static_cast<ssize_t>(datagram.size()));
  }
  EXPECT_EQ(HearOnB(std::size(kPackets)).size(), std::size(kPackets));
  ASSERT_TRUE(console_.wait_for([](const LogMessage& line) {
    return line.text.find("MIDI packets for bank") != std::string::npos;
  }));
  const ReceiveLosses::Counts counts = b_->losses->counts();
  EXPECT_EQ(counts.sequence_gaps, 2u);
  EXPECT_EQ(counts.socket_drops, 0u);
  EXPECT_EQ(counts.streams.size(), 3u);
  EXPECT_EQ(Warnings(""), 1u);
  EXPECT_EQ(Warnings("2 MIDI packets for bank from " + lab_->address(kA) + " were lost (2 in all)"),
            1u);
}

// Invalid datagrams of every kind, as a broken or hostile machine might send them.
std::vector<Bytes> InvalidDatagrams() {
  const Uuid stranger = new_uuid_v4();
  const std::uint32_t port = TransportManager::device_hash_for(kPort);
  Bytes valid;
  write_packet(valid, stranger, port, 0, 0, Numbered(1));

  Bytes bad_checksum = valid;
  bad_checksum.back() ^= 0xFF;
  Bytes wrong_version = valid;
  wrong_version[5] = 0x01;
  Bytes length_lie = valid;
  length_lie[39] = 0xFF;  // says 255 bytes of payload; the datagram holds 3
  for (Bytes* recrc : {&wrong_version, &length_lie}) {
    const std::size_t end = recrc->size() - 4;
    const std::uint32_t crc = crc32_of(std::span(*recrc).first(end));
    for (std::size_t i = 0; i < 4; ++i) {
      (*recrc)[end + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    }
  }
  Bytes junk(200, 0x5A);
  return {Bytes{0x51}, junk, bad_checksum, wrong_version, length_lie};
}

TEST_F(DataPathLoadTest, FloodOfInvalidDatagramsFromAThirdMachineHoldsBackNoValidMidi) {
  b_->StartDispatcher();
  constexpr auto kFloodTime = 5s;
  constexpr std::uint64_t kFloodRate = 100'000;  // datagrams per second, at most
  constexpr std::uint32_t kMidiRate = 1'000;
  constexpr std::uint32_t kMessages = 5'000;  // 5 s at 1,000 per second

  const std::vector<Bytes> invalid = InvalidDatagrams();
  const Bytes largest_junk(kMaxDatagramSize, 0xA5);
  std::atomic<std::uint64_t> flooded{0};
  std::thread flood([&] {
    lab_->enter(kC);
    const UniqueFd raw(::socket(AF_INET, SOCK_DGRAM, 0));
    const in_addr own = *parse_ipv4(lab_->address(kC));
    ASSERT_EQ(::setsockopt(raw.get(), IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own), 0);
    const sockaddr_in targets[] = {BAddress(), *ipv4_endpoint(kMulticastGroup, kMulticastPort)};
    // In slices of a millisecond, each with its share of the rate; bounded in time and count.
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    std::uint64_t delivered_to_the_lan = 0;
    for (auto slice = start; slice < start + kFloodTime; slice += 1ms) {
      std::this_thread::sleep_until(slice);
      for (std::uint64_t i = 0; i < kFloodRate / 1000; ++i, ++sent) {
        const Bytes& datagram = sent % 10'000 == 0 ? largest_junk : invalid[sent % invalid.size()];
        const sockaddr_in& to = targets[sent % 2];
        if (::sendto(raw.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
          ++delivered_to_the_lan;
        }
      }
    }
    flooded = delivered_to_the_lan;
  });

  std::thread player([&] {
    const auto start = Clock::now();
    for (std::uint32_t i = 0; i < kMessages; ++i) {
      std::this_thread::sleep_until(start + i * 1s / kMidiRate);
      a_->Play(Numbered(i));
    }
  });
  std::vector<Bytes> heard = HearOnB(kMessages);
  player.join();
  flood.join();

  ASSERT_EQ(heard.size(), kMessages) << "flooded with " << flooded << " datagrams";
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    ASSERT_EQ(heard[i], Numbered(i)) << "intact and in order";
  }
  EXPECT_GT(flooded, 50u * kMessages) << "the flood outnumbered the music";
  const ReceiveLosses::Counts counts = b_->losses->counts();
  EXPECT_EQ(counts.sequence_gaps, 0u);
  // A few lines at most, however much was thrown at it.
  EXPECT_LE(console_.lines().size(), 3u) << "flooded with " << flooded << " datagrams";
}

}  // namespace
}  // namespace quorvel
