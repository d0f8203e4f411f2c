// The transport on real sockets between simulated machines: each host is a network
// namespace on a private bridge (tests/harness/network_lab.hpp), so nothing sent here
// leaves the machine. Needs root; skips with the reason where namespaces cannot be made.

#include "transport/transport_manager.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/spawn.hpp"
#include "base/wall_clock.hpp"
#include "harness/network_lab.hpp"
#include "transport/device_hash.hpp"
#include "transport/ipv4_address.hpp"
#include "transport/multicast_sockets.hpp"
#include "transport/peer_response.hpp"

namespace quorvel {
namespace {

using testing_support::NetworkLab;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The packet format puts 44 bytes around a payload, so these three bytes make the 47-byte packet
// that later tests check by size. The largest message follows the same sum: 65,463 + 44 = 65,507.
const Bytes kNoteOn = {0x90, 0x3C, 0x64};

// One engine's network end on a lab host: the receive socket and one transport.
struct Engine {
  // A counted handle: the transport created from it holds another reference. Tests poll this copy
  // or set options on it, and that acts on the very socket the transport reads.
  RecvSocket recv;
  std::shared_ptr<TransportManager> transport;
};

// The result is dereferenced unchecked, so the text must be a dotted IPv4 address: one given by
// the lab, or one that ipv4_text produced.
sockaddr_in Endpoint(const std::string& ip, std::uint16_t port) { return *ipv4_endpoint(ip, port); }

// Value has to be the type the kernel writes for the option: int for flags, timeval for
// SO_RCVTIMEO, in_addr for IP_MULTICAST_IF. If the call fails, a test failure is recorded and the
// zero-initialised value is returned, because a fatal ASSERT cannot be used in a function that
// returns a value.
template <typename Value>
Value GetOption(int fd, int level, int name) {
  Value value{};
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

// Waits up to two seconds for a packet, calling receive_packet as the dispatcher does.
std::optional<ReceivedPacket> AwaitPacket(const TransportManager& transport) {
  // The deadline is looked at only between calls, so the wait can run over two seconds by as long
  // as the last receive_packet blocks.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    // An empty result is normal here: the receive socket times out after about 50 ms, so the loop
    // simply asks again. An error is recorded as a test failure, and the loop still goes on until
    // the deadline.
    auto received = transport.receive_packet();
    EXPECT_TRUE(received.has_value()) << received.error().text;
    if (received && *received) {
      return std::move(**received);
    }
  }
  return std::nullopt;
}

// The kernel's cap on a receive buffer requested without privilege. If the file cannot be read the
// result is 0, which makes the comparison with the granted size fail rather than pass by luck.
int ReadRmemMax() {
  std::ifstream file("/proc/sys/net/core/rmem_max");
  int value = 0;
  file >> value;
  return value;
}

// poll leaves the datagram in the queue, so a read afterwards still gets it. When silence is
// expected, the call takes the whole time-out before it returns false.
bool DatagramWaiting(const RecvSocket& socket, int timeout_ms) {
  pollfd ready{socket->get(), POLLIN, 0};
  return ::poll(&ready, 1, timeout_ms) == 1;
}

// Each test gets a fresh lab with two hosts, 0 and 1. A socket belongs to the network namespace of
// the thread that creates it and stays there, so sockets are made inside run_in, but can then be
// used from the test's own thread.
class TransportLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = NetworkLab::create(2);
    if (!lab) {
      // The macro returns from SetUp and the test body is then not run, which is why the tests can
      // use lab_ without checking that it holds a value.
      GTEST_SKIP() << "needs network namespaces: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
  }

  std::string Address(std::size_t host) const { return lab_->address(host); }

  // The receive socket comes first because the transport is built around an existing one. Both are
  // created inside run_in so that they live on the host's network, and tests check the returned
  // transport before they use it.
  Engine StartEngine(std::size_t host) {
    return lab_->run_in(host, [&] {
      Engine engine;
      auto recv = TransportManager::create_recv_socket(Address(host));
      EXPECT_TRUE(recv.has_value()) << recv.error().text;
      engine.recv = *recv;
      auto transport = TransportManager::create(Address(host), engine.recv);
      EXPECT_TRUE(transport.has_value()) << transport.error().text;
      engine.transport = *transport;
      return engine;
    });
  }

  // Gives a host a second interface ("extra", a veth whose peer stays in the host too).
  void AddSecondInterface(std::size_t host, const std::string& address) {
    // "ip -n" enters the named namespace by itself, so these commands need no run_in. Their order
    // matters: the link must exist before it gets an address, and a veth end has carrier only when
    // both ends are up.
    const std::string ns = lab_->namespace_name(host);
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"-n", ns, "link", "add", "extra", "type", "veth", "peer", "name", "extra-peer"},
             {"-n", ns, "addr", "add", address + "/24", "dev", "extra"},
             {"-n", ns, "link", "set", "extra", "up"},
             {"-n", ns, "link", "set", "extra-peer", "up"}}) {
      auto run = run_and_capture("ip", step);
      // A failure here leaves only this helper; the calling test carries on and fails later, at
      // the first step that needs the interface.
      ASSERT_TRUE(run.has_value() && run->exit_status == 0)
          << (run ? run->standard_error : run.error().text);
    }
  }

  // Sockets joined to 239.0.100.1, per device of a host, from the kernel's own table.
  std::map<std::string, int> GroupUsers(std::size_t host) {
    // Devices without a membership get no entry, so a test can compare the whole map and notice a
    // join on an unexpected interface as well as a missing one.
    return lab_->run_in(host, [] {
      std::map<std::string, int> users;
      // thread-self: the namespace of this thread, not of the process.
      std::ifstream table("/proc/thread-self/net/igmp");
      std::string line;
      std::string device;
      in_addr group{};
      ::inet_pton(AF_INET, "239.0.100.1", &group);
      // Eight hexadecimal digits and the terminating null.
      char group_hex[9];
      std::snprintf(group_hex, sizeof group_hex, "%08X", group.s_addr);
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        // Device rows start with an index and group rows with a tab. A group row does not name its
        // device, so the last device row seen is remembered for the rows below it. The table's
        // heading also passes as a device row, harmlessly, since the next one replaces it.
        if (line.empty() || line[0] != '\t') {  // "Idx Device : Count Querier"
          fields >> device;
        } else if (first == group_hex) {
          int count = 0;
          fields >> count;
          users[device] = count;
        }
      }
      return users;
    });
  }

  // Empty until SetUp has made the lab, which can fail where namespaces are not permitted.
  std::optional<NetworkLab> lab_;
};

TEST_F(TransportLabTest, SocketOptionsAreSetAsTheWireNeeds) {
  lab_->run_in(0, [&] {
    auto recv = TransportManager::create_recv_socket(Address(0));
    ASSERT_TRUE(recv.has_value()) << recv.error().text;
    const int r = (*recv)->get();
    EXPECT_EQ(GetOption<int>(r, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(GetOption<int>(r, SOL_SOCKET, SO_REUSEPORT), 1);
    const auto timeout = GetOption<timeval>(r, SOL_SOCKET, SO_RCVTIMEO);
    // The kernel keeps it in clock ticks and reads it back rounded up to a whole tick.
    const auto timeout_us = timeout.tv_sec * 1'000'000 + timeout.tv_usec;
    // The range leaves room for the rounding at common tick rates: at 250 ticks a second, 50 ms is
    // 12.5 ticks and reads back as 13, or 52,000 µs; at 100 a second it is exactly 5 ticks, or
    // 50,000 µs.
    EXPECT_GE(timeout_us, 50'000);
    EXPECT_LT(timeout_us, 60'000);
    EXPECT_EQ(GetOption<int>(r, IPPROTO_IP, IP_TOS), 0x10);
    EXPECT_EQ(::fcntl(r, F_GETFL) & O_NONBLOCK, 0) << "the receive socket blocks (50 ms)";
    EXPECT_EQ(GetOption<int>(r, SOL_SOCKET, SO_RXQ_OVFL), 1);
    // With the privilege to force it, the whole request; otherwise what rmem_max allows.
    const int granted = *receive_buffer_bytes(**recv);
    // The privilege is tried on a separate socket, so that the attempt cannot change the buffer of
    // the socket under test.
    const UniqueFd scratch(::socket(AF_INET, SOCK_DGRAM, 0));
    if (::setsockopt(scratch.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kWantedReceiveBuffer,
                     sizeof kWantedReceiveBuffer) == 0) {
      // Linux doubles the requested size to cover its own bookkeeping and reports the doubled
      // figure. Without privilege the request is first cut to rmem_max and then doubled, hence the
      // min inside the product below.
      EXPECT_EQ(granted, 2 * kWantedReceiveBuffer);
    } else {
      EXPECT_EQ(granted, 2 * std::min(kWantedReceiveBuffer, ReadRmemMax()));
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ::getsockname(r, reinterpret_cast<sockaddr*>(&bound), &size);
    // Bound to the wildcard address, the one socket takes datagrams sent to the group as well as
    // those sent to the host's own address, as the ping test needs.
    EXPECT_EQ(ipv4_text(bound), "0.0.0.0");
    EXPECT_EQ(ntohs(bound.sin_port), 47910);

    auto send = open_send_socket(Address(0));
    ASSERT_TRUE(send.has_value()) << send.error().text;
    const int s = send->get();
    EXPECT_EQ(GetOption<int>(s, IPPROTO_IP, IP_TOS), 0x10);
    EXPECT_EQ(GetOption<int>(s, IPPROTO_IP, IP_MULTICAST_LOOP), 1);
    EXPECT_EQ(ipv4_text(GetOption<in_addr>(s, IPPROTO_IP, IP_MULTICAST_IF)), Address(0));
    EXPECT_NE(::fcntl(s, F_GETFL) & O_NONBLOCK, 0) << "a full buffer must not make it wait";
    ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &size);
    EXPECT_EQ(ipv4_text(bound), Address(0));
    // The kernel picks the sending port, so the test can only ask that there is one. It differs
    // from the port others listen on, which matters when answering a sender.
    EXPECT_NE(ntohs(bound.sin_port), 0);
  });
}

TEST_F(TransportLabTest, MidiPacketCrossesToTheOtherMachineAndLoopsBack) {
  Engine a = StartEngine(0);
  Engine b = StartEngine(1);
  ASSERT_TRUE(a.transport && b.transport);

  Bytes buffer;
  // The buffer is the caller's, and after the call it holds the packet as sent; the comparison
  // with the re-serialized packet below relies on that.
  ASSERT_TRUE(a.transport->send_midi_buffered("midi_sync", kNoteOn, buffer).has_value());
  EXPECT_EQ(buffer.size(), 47u);

  // Each machine has its own queue, so the order of the two reads does not matter. A hears itself
  // because multicast loopback is on for the send socket.
  for (const Engine* receiver : {&b, &a}) {
    SCOPED_TRACE(receiver == &b ? "machine B" : "machine A, its own packet back");
    auto received = AwaitPacket(*receiver->transport);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->packet.payload, kNoteOn);
    EXPECT_EQ(received->packet.sender_id, a.transport->transport_id());
    EXPECT_EQ(received->packet.device_hash, device_hash("midi_sync"));
    EXPECT_EQ(received->packet.sequence, 0u);
    EXPECT_EQ(ipv4_text(received->source), Address(0));
    EXPECT_EQ(received->packet.serialize(), buffer) << "intact, byte for byte";
  }
}

TEST_F(TransportLabTest, SequenceCountsPerNameAndRestartsWithANewTransport) {
  Engine a = StartEngine(0);
  Engine b = StartEngine(1);
  ASSERT_TRUE(a.transport && b.transport);
  // The second transport shares A's receive socket but has its own identity and its own counters,
  // as when an engine rebuilds its transport and keeps the socket.
  auto second = lab_->run_in(0, [&] { return TransportManager::create(Address(0), a.recv); });
  ASSERT_TRUE(second.has_value()) << second.error().text;

  Bytes buffer;
  struct Send {
    TransportManager* transport;
    const char* name;
    std::uint32_t sequence;
  };
  // Counters go by the exact spelling while the device hash ignores case. "Port" therefore counts
  // 0, 1, 2 and "port" starts at 0 in between, so a receiver that looks at sender and hash alone
  // sees 0, 1, 0, 2.
  const Send kSends[] = {
      {a.transport.get(), "Port", 0}, {a.transport.get(), "Port", 1},
      {a.transport.get(), "port", 0}, {a.transport.get(), "Port", 2},
      {second->get(), "Port", 0},  // a re-created transport counts afresh
  };
  for (const Send& send : kSends) {
    ASSERT_TRUE(send.transport->send_midi_buffered(send.name, kNoteOn, buffer).has_value());
    // Each packet is read before the next is sent, which ties every received sequence number to
    // its row in the table.
    auto received = AwaitPacket(*b.transport);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->packet.sequence, send.sequence) << send.name;
    EXPECT_EQ(received->packet.device_hash, device_hash("port")) << "Port and port are one port";
    EXPECT_EQ(received->packet.sender_id, send.transport->transport_id());
  }
  EXPECT_NE((*second)->transport_id(), a.transport->transport_id());
}

TEST_F(TransportLabTest, ABatchTakesWhatWaitsInOrderAndLeavesOutWhatIsNotAPacket) {
  Engine a = StartEngine(0);
  Engine b = StartEngine(1);
  ASSERT_TRUE(a.transport && b.transport);
  // Ten packets with a datagram that is not one among them: more than a batch holds.
  Bytes buffer;
  const std::uint64_t sending_from_us = wall_clock_us();
  for (int i = 0; i < 10; ++i) {
    // The stray goes out after sequences 0 to 4 and before 5, so it should take the sixth place
    // among the eleven datagrams.
    if (i == 5) {
      const Bytes stray = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'a', 'c', 'k', 'e', 't'};
      a.transport->send_ctrl_unicast(stray, Endpoint(Address(1), kMulticastPort));
    }
    ASSERT_TRUE(a.transport->send_midi_buffered("batch", kNoteOn, buffer).has_value());
  }
  // A batch read does not wait for more to come, so all eleven datagrams must be queued before the
  // first read, or the counts below would depend on timing.
  ASSERT_TRUE(DatagramWaiting(b.recv, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the rest arrive too
  // Taken after the pause, so that an arrival time below it can only have been recorded on
  // arrival; a time taken while reading would be later and fail the check.
  const std::uint64_t reading_from_us = wall_clock_us();

  ReceiveBatch batch;
  std::uint64_t last_arrival_us = sending_from_us;
  std::vector<std::optional<std::uint32_t>> sequences;
  // Eleven datagrams wait: ten packets and the stray. The first read fills every slot and the
  // second takes the remainder; with 8 slots that would be 8 and then 3.
  for (const std::size_t expected : {ReceiveBatch::kSlots, 11 - ReceiveBatch::kSlots}) {
    auto read = b.transport->receive_batch(batch);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(batch.full(), expected == ReceiveBatch::kSlots);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // A datagram that is not a packet still takes up a slot and counts in the number read, but
      // its view is empty. Only copied values are kept past this loop, because the next read
      // refills the same batch.
      const std::optional<ReceivedView> view = batch.view(i);
      sequences.push_back(view ? std::optional(view->packet.sequence) : std::nullopt);
      if (view) {
        EXPECT_EQ(Bytes(view->packet.payload.begin(), view->packet.payload.end()), kNoteOn);
        EXPECT_EQ(ipv4_text(view->source), Address(0));
        // When each arrived, not when it was read.
        EXPECT_GE(view->arrival_us, last_arrival_us);
        EXPECT_LT(view->arrival_us, reading_from_us);
        last_arrival_us = view->arrival_us;
      }
    }
  }
  EXPECT_EQ(sequences, (std::vector<std::optional<std::uint32_t>>{0, 1, 2, 3, 4, std::nullopt, 5, 6,
                                                                  7, 8, 9}));
  auto empty = b.transport->receive_batch(batch);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u) << "nothing left, and no wait for more";
}

TEST_F(TransportLabTest, TransportsShareOneReceiveSocketAndOneMembershipPerAddress) {
  const std::string other = "10.99.0.1";
  AddSecondInterface(0, other);
  lab_->run_in(0, [&] {
    auto recv = TransportManager::create_recv_socket(Address(0));
    ASSERT_TRUE(recv.has_value()) << recv.error().text;
    auto first = TransportManager::create(Address(0), *recv);
    auto second = TransportManager::create(Address(0), *recv);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ((*first)->recv_socket(), (*second)->recv_socket());
    // The local handle and one for each of the two transports.
    EXPECT_EQ(recv->use_count(), 3);
    // Creating the socket made the one membership; the two transports built on it added none.
    EXPECT_EQ(GroupUsers(0), (std::map<std::string, int>{{"eth0", 1}}));

    // A further address needs its own join on the shared socket. The count of 1 on "extra"
    // afterwards shows that creating the transport does not join again.
    ASSERT_TRUE(TransportManager::join_recv_multicast(*recv, other).has_value());
    auto third = TransportManager::create(other, *recv);
    ASSERT_TRUE(third.has_value()) << third.error().text;
    EXPECT_EQ(GroupUsers(0), (std::map<std::string, int>{{"eth0", 1}, {"extra", 1}}));

    // A second membership on one interface is refused; the application avoids it.
    EXPECT_FALSE(TransportManager::join_recv_multicast(*recv, Address(0)).has_value());
  });
  // Checked outside run_in on purpose: the handles are locals of the lambda, so the socket closes
  // only when it returns.
  EXPECT_EQ(GroupUsers(0), (std::map<std::string, int>{}))
      << "the socket and its memberships went with the last holder";
}

TEST_F(TransportLabTest, AddressesThatAreNotDottedIpv4AreErrors) {
  lab_->run_in(0, [&] {
    for (const char* bad : {"not found", "", "10.0.0", "10.0.0.256", "10.0.0.1 ", "::1"}) {
      SCOPED_TRACE(bad);
      EXPECT_FALSE(TransportManager::create_recv_socket(bad).has_value());
    }
    auto recv = TransportManager::create_recv_socket(Address(0));
    ASSERT_TRUE(recv.has_value());
    auto transport = TransportManager::create("not found", *recv);
    ASSERT_FALSE(transport.has_value());
    EXPECT_NE(transport.error().text.find("not found"), std::string::npos);
    EXPECT_EQ(recv->use_count(), 1) << "the handle passed in is released";
    EXPECT_FALSE(TransportManager::join_recv_multicast(*recv, "no IP").has_value());
    EXPECT_FALSE(TransportManager::create(Address(0), nullptr).has_value());
    // An address this host does not have cannot be bound.
    EXPECT_FALSE(TransportManager::create(Address(1), *recv).has_value());
  });
}

TEST_F(TransportLabTest, LargestMessageCrossesWholeAndALargerOneIsRefusedUnsent) {
  Engine a = StartEngine(0);
  Engine b = StartEngine(1);
  ASSERT_TRUE(a.transport && b.transport);

  // 65,507 bytes on the wire: carried across the LAN in IP fragments, read whole.
  Bytes largest(kMaxPayloadSize, 0x42);
  Bytes buffer;
  ASSERT_TRUE(a.transport->send_midi_buffered("bank", largest, buffer).has_value());
  // The most that UDP over IPv4 can carry: 65,535 less 20 bytes of IP header and 8 of UDP header.
  EXPECT_EQ(buffer.size(), 65'507u);
  auto received = AwaitPacket(*b.transport);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->packet.payload, largest);
  EXPECT_EQ(received->packet.sequence, 0u);

  // One byte over the limit: 65,464 bytes of payload.
  largest.push_back(0x42);
  auto refused = a.transport->send_midi_buffered("bank", largest, buffer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text,
            "a message of 65464 bytes is larger than one packet can carry (at most 65463)");
  // B has already read the first message, so anything waiting now could only have come from the
  // refused send.
  EXPECT_FALSE(DatagramWaiting(b.recv, 300)) << "nothing was sent";

  ASSERT_TRUE(a.transport->send_midi_buffered("bank", kNoteOn, buffer).has_value());
  received = AwaitPacket(*b.transport);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->packet.sequence, 1u) << "the refused message used no sequence number";
}

TEST_F(TransportLabTest, ABatchGoesOutAsOneDatagramPerMessageInOrderEachWithItsOwnOutcome) {
  Engine a = StartEngine(0);
  Engine b = StartEngine(1);
  ASSERT_TRUE(a.transport && b.transport);

  const Bytes too_large(kMaxPayloadSize + 1, 0x42);
  // Each packet is stamped with when its message was played, or when it is built where
  // that is not known.
  constexpr std::uint64_t kPlayed = 1'700'000'000'123'456;
  // A played_us of 0 means the time is not known. The oversized message stands in the middle to
  // show that those after it still go out.
  const std::vector<StampedMidi> messages = {
      {kNoteOn, kPlayed}, {{0xF8}, 0}, {too_large, kPlayed}, {{0xB0, 0x40, 0x7F}, kPlayed + 7}};
  // Read before sending, so that it is a lower bound for the stamp given to the message without a
  // time.
  const std::uint64_t before = current_timestamp_us();
  SendBatch batch(8);
  const auto outcomes = a.transport->send_midi_batch("keys", messages, batch);
  ASSERT_EQ(outcomes.size(), messages.size());
  EXPECT_TRUE(outcomes[0] && outcomes[1] && outcomes[3]);
  ASSERT_FALSE(outcomes[2]);
  EXPECT_EQ(outcomes[2].error().text,
            "a message of 65464 bytes is larger than one packet can carry (at most 65463)");

  // Sequence numbers are given only to messages that are sent, so the fourth message carries 2 and
  // the receiver sees no gap.
  const std::vector<std::pair<StampedMidi, std::uint32_t>> expected = {
      {messages[0], 0}, {messages[1], 1}, {messages[3], 2}};  // the refused one used none
  for (const auto& [message, sequence] : expected) {
    auto received = AwaitPacket(*b.transport);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->packet.payload, message.bytes);
    EXPECT_EQ(received->packet.sequence, sequence);
    EXPECT_EQ(received->packet.sender_id, a.transport->transport_id());
    if (message.played_us != 0) {
      EXPECT_EQ(received->packet.timestamp_us, message.played_us);
    } else {
      EXPECT_GE(received->packet.timestamp_us, before);
      EXPECT_LE(received->packet.timestamp_us, current_timestamp_us());
    }
  }
  // This has to come before the small batch below, which sends to the same group again.
  EXPECT_FALSE(DatagramWaiting(b.recv, 300)) << "one datagram per message sent, no more";

  // A batch larger than the room kept for it is cut to that room.
  SendBatch small(2);
  // Only the first two of the four messages are taken, and the number of outcomes tells the caller
  // so.
  EXPECT_EQ(a.transport->send_midi_batch("keys", messages, small).size(), 2U);
}

TEST_F(TransportLabTest, DatagramsDroppedForWantOfRoomAreCountedWithTheNextOne) {
  Engine a = StartEngine(0);
  Engine b = StartEngine(1);
  ASSERT_TRUE(a.transport && b.transport);
  // A small buffer, so that a few hundred datagrams overflow it.
  const int small = 16 * 1024;
  // The forced option sets the size regardless of the system's limits, and must come before the
  // sends so that the queue really is this small.
  ASSERT_EQ(::setsockopt(b.recv->get(), SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof small), 0);

  Bytes buffer;
  constexpr int kSent = 400;
  // Nobody reads during this loop, so B's queue fills once and everything after that is dropped.
  for (int i = 0; i < kSent; ++i) {
    ASSERT_TRUE(a.transport->send_midi_buffered("p", kNoteOn, buffer).has_value());
  }
  int queued = 0;
  std::uint32_t drops = 0;
  // Polling first ends the loop quietly when the queue is empty; AwaitPacket alone would wait two
  // seconds and then count as a failure.
  while (DatagramWaiting(b.recv, 300)) {
    auto received = AwaitPacket(*b.transport);
    ASSERT_TRUE(received.has_value());
    ++queued;
    // The count is cumulative and is attached when a datagram is queued, not when it is read, so
    // the last value seen stands for all those before it.
    drops = received->socket_drops;
  }
  ASSERT_GT(queued, 0);
  ASSERT_LT(queued, kSent) << "the buffer overflowed";
  EXPECT_EQ(drops, 0u) << "every queued datagram came before the first drop";

  // The next datagram carries the socket's count.
  ASSERT_TRUE(a.transport->send_midi_buffered("p", kNoteOn, buffer).has_value());
  auto next = AwaitPacket(*b.transport);
  ASSERT_TRUE(next.has_value());
  // For example, if 30 of the 400 were queued, this one reports 370 drops. Its sequence is 400
  // either way, because the sender counts what it sent, not what arrived.
  EXPECT_EQ(next->socket_drops, static_cast<std::uint32_t>(kSent - queued));
  EXPECT_EQ(next->packet.sequence, static_cast<std::uint32_t>(kSent));
}

TEST_F(TransportLabTest, AnIgnoredSenderNeverReachesTheSocketNorCountsAsADrop) {
  Engine a = StartEngine(0);
  Engine b = StartEngine(1);
  ASSERT_TRUE(a.transport && b.transport);
  // The first address names the membership by its interface and the second the sender to ignore.
  // They are equal here because A shuts out its own looped-back packets.
  Status ignored = lab_->run_in(0, [&] { return ignore_sender(*a.recv, Address(0), Address(0)); });
  ASSERT_TRUE(ignored) << ignored.error().text;

  Bytes buffer;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(a.transport->send_midi_buffered("p", kNoteOn, buffer).has_value());
  }
  // Hearing all fifty at B proves that they were sent, so the silence at A below comes from the
  // filter and not from a failed send.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(AwaitPacket(*b.transport).has_value()) << "the other machine hears all " << i;
  }
  EXPECT_FALSE(DatagramWaiting(a.recv, 300)) << "its own packets never reach its socket";

  ASSERT_TRUE(b.transport->send_midi_buffered("p", kNoteOn, buffer).has_value());
  auto from_b = AwaitPacket(*a.transport);
  ASSERT_TRUE(from_b.has_value()) << "other senders still arrive";
  EXPECT_EQ(from_b->packet.sender_id, b.transport->transport_id());
  EXPECT_EQ(from_b->socket_drops, 0u) << "an ignored datagram is not a lost one";

  // Errors: a sender ignored already, a membership the socket does not have, not an address.
  lab_->run_in(0, [&] {
    EXPECT_FALSE(ignore_sender(*a.recv, Address(0), Address(0)));
    EXPECT_FALSE(ignore_sender(*a.recv, Address(1), Address(0)));
    EXPECT_FALSE(ignore_sender(*a.recv, Address(0), "not found"));
  });
}

TEST_F(TransportLabTest, NothingArrivingGivesNoPacketAfterTheTimeout) {
  Engine b = StartEngine(1);
  ASSERT_TRUE(b.transport);
  const auto start = Clock::now();
  auto received = b.transport->receive_packet();
  const auto waited = Clock::now() - start;
  ASSERT_TRUE(received.has_value()) << received.error().text;
  // Two layers: the call succeeded, and it holds no packet. A time-out is thus told apart from a
  // socket error.
  EXPECT_FALSE(received->has_value());
  // Loose bounds: the point is that it returns, after waiting for its time-out.
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(TransportLabTest, PingByUnicastIsAnsweredByPong) {
  Engine a = StartEngine(0);
  Engine b = StartEngine(1);
  ASSERT_TRUE(a.transport && b.transport);
  const Uuid instance_a = new_uuid_v4();
  const Uuid instance_b = new_uuid_v4();

  // An address off the lab: the send fails locally and nothing is reported.
  const MidiPacket ping = MidiPacket::new_ping(instance_a);
  // This send returns nothing to check; the proof that its failure did no harm is that the next
  // one, on the same transport, arrives.
  a.transport->send_ctrl_unicast(ping.serialize(),
                                 Endpoint(NetworkLab::kUnreachableAddress, kMulticastPort));

  a.transport->send_ctrl_unicast(ping.serialize(), Endpoint(Address(1), kMulticastPort));
  auto at_b = AwaitPacket(*b.transport);
  ASSERT_TRUE(at_b.has_value());
  EXPECT_EQ(at_b->packet, ping);
  EXPECT_EQ(ipv4_text(at_b->source), Address(0));

  // The pong hands back the ping's sender id and timestamp. A can then work out the round trip
  // from its own clock alone, without the two machines agreeing on the time.
  const MidiPacket pong = MidiPacket::new_pong(at_b->packet.sender_id, instance_b, "host-b",
                                               "1.6.2", "27514", at_b->packet.timestamp_us);
  // The answer goes to the sender's address but to the common port. The ping's source port belongs
  // to A's send socket, while A listens on the receive socket.
  b.transport->send_ctrl_unicast(pong.serialize(),
                                 Endpoint(ipv4_text(at_b->source), kMulticastPort));
  auto at_a = AwaitPacket(*a.transport);
  ASSERT_TRUE(at_a.has_value());
  EXPECT_EQ(at_a->packet.device_hash, kPongDeviceHash);
  const PeerResponse response =
      PeerResponse::from_pong(at_a->packet, at_a->source, current_timestamp_us());
  EXPECT_EQ(response.hostname, "host-b");
  EXPECT_EQ(response.ip, Address(1));
  EXPECT_EQ(response.version, "1.6.2");
  EXPECT_EQ(response.build, "27514");
  EXPECT_LT(response.rtt_us, 5'000'000u);
}

TEST_F(TransportLabTest, SendErrorIsReturned) {
  const std::string other = "10.99.0.1";
  AddSecondInterface(0, other);
  auto transport = lab_->run_in(0, [&] {
    auto recv = TransportManager::create_recv_socket(other);
    EXPECT_TRUE(recv.has_value());
    // The local handle goes when the lambda returns, which leaves the transport as the holder of
    // the receive socket.
    return TransportManager::create(other, *recv);
  });
  ASSERT_TRUE(transport.has_value()) << transport.error().text;
  // The interface is removed only now, because creating the transport binds to its address and
  // would fail without it. Deleting one veth end removes its peer as well.
  auto run = run_and_capture("ip", {"-n", lab_->namespace_name(0), "link", "del", "extra"});
  ASSERT_TRUE(run.has_value() && run->exit_status == 0);

  Bytes buffer;
  const Status sent = (*transport)->send_midi_buffered("midi_sync", kNoteOn, buffer);
  ASSERT_FALSE(sent.has_value()) << "its interface is gone";
  EXPECT_FALSE(sent.error().text.empty());

  // In a batch, each message fails on its own and the send goes on to the next.
  SendBatch batch(4);
  const std::vector<StampedMidi> messages(3, {kNoteOn, 0});
  const auto outcomes = (*transport)->send_midi_batch("midi_sync", messages, batch);
  ASSERT_EQ(outcomes.size(), 3U);
  for (const Status& outcome : outcomes) {
    ASSERT_FALSE(outcome.has_value());
    // The batch reports the same text as the single send, so a caller sees one wording for a fault
    // whichever way it sent.
    EXPECT_EQ(outcome.error().text, sent.error().text);
  }
}

}  // namespace
}  // namespace quorvel
