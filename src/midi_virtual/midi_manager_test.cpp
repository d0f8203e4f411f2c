// MidiManager's logic on the in-memory MIDI system: modes, the registry and its status
// words, every error text, the device channel and the lifetime of endpoints.

#include "midi_virtual/midi_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "midi_virtual/memory_backend.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Op = MemoryBackend::Operation;

// Case must not matter on the way in, while text() gives back the upper-case spelling: "oFf" and
// "OFF" both parse to OFF, and a TX mode prints as "TX".
TEST(DeviceMode, ParsesAnyLetterCase) {
  const struct {
    std::string text;
    DeviceMode::Value mode;
  } kCases[] = {
      {"tx", DeviceMode::TX},
      {"Rx", DeviceMode::RX},
      {"bidir", DeviceMode::BIDIR},
      {"OFF", DeviceMode::OFF},
      {"oFf", DeviceMode::OFF},
      // Full Unicode upper-casing: the dotless i upper-cases to a plain I.
      {"b\u0131d\u0131r", DeviceMode::BIDIR},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto mode = DeviceMode::from_str(c.text);
    // An ASSERT, not an EXPECT: after a failed parse there is no mode for the next line to read.
    ASSERT_TRUE(mode) << mode.error().text;
    EXPECT_EQ(mode->value(), c.mode);
  }
  EXPECT_EQ(DeviceMode(DeviceMode::BIDIR).text(), "BIDIR");
  EXPECT_EQ(DeviceMode(DeviceMode::TX).text(), "TX");
}

// The error quotes the word untouched: "Loop" is not upper-cased, and "t x" and "TX " show that
// blanks are neither ignored nor trimmed. The empty word gives "Invalid mode: . Use TX, RX, BIDIR,
// or OFF".
TEST(DeviceMode, UnknownWordIsCarriedAsTyped) {
  for (const std::string word : {"Loop", "t x", "", "TX "}) {
    SCOPED_TRACE(word);
    auto mode = DeviceMode::from_str(word);
    ASSERT_FALSE(mode);
    EXPECT_EQ(mode.error().text, "Invalid mode: " + word + ". Use TX, RX, BIDIR, or OFF");
  }
}

// Each test gets its own backend and manager. The fixture keeps a share of the backend, so a test
// can arm failures, deliver packets and still count endpoints after it has destroyed the manager.
class MidiManagerTest : public ::testing::Test {
 protected:
  MidiManagerTest() : manager_(std::make_unique<MidiManager>(backend_)) {}

  Result<CreatedDevice> Create(const std::string& name, DeviceMode mode, bool loopback = false) {
    return manager_->create_virtual_device(name, mode, loopback);
  }
  // Yields nullopt both for a failed creation, which is also recorded as a test failure, and for a
  // mode without a channel. Callers therefore assert on the result before using it. The streamed
  // error text is evaluated only when the expectation fails, so error() is not called on a
  // success.
  std::optional<Receiver<StampedMidi>> CreateReceiving(const std::string& name, DeviceMode mode,
                                                       bool loopback = false) {
    auto created = Create(name, mode, loopback);
    EXPECT_TRUE(created) << created.error().text;
    return created ? std::move(created->receiver) : std::nullopt;
  }
  // The time defaults to 0 for tests that do not look at the stamps.
  bool Deliver(const std::string& name, const MidiBytes& packet, std::uint64_t played_us = 0) {
    return backend_->deliver(name, packet, played_us);
  }
  // Turns the outcome into one comparable string: "" means the message was emitted, anything else
  // is the error text.
  std::string SendError(const std::string& name, const MidiBytes& message = {0x90, 0x3C, 0x64}) {
    auto sent = manager_->send_to_rx_device(name, message);
    return sent ? "" : sent.error().text;
  }
  // Counts what the MIDI system holds under the name, not what the manager has recorded; the two
  // can differ after a failed or repeated creation.
  std::size_t Sources(const std::string& name) { return backend_->sources_named(name).size(); }
  std::size_t Destinations(const std::string& name) {
    return backend_->destinations_named(name).size();
  }

  // Must stay declared before manager_: members are initialised in declaration order, and the
  // constructor hands this pointer to the manager.
  std::shared_ptr<MemoryBackend> backend_ = std::make_shared<MemoryBackend>();
  std::unique_ptr<MidiManager> manager_;
};

// Loopback adds a source only to a TX device: "out" has 1 destination and 0 sources, "echo" has 1
// and 1. For the RX device "in" the flag changes neither the endpoints nor the message. A channel
// exists exactly where there is a destination.
TEST_F(MidiManagerTest, EachModeCreatesItsEndpoints) {
  const struct {
    std::string name;
    DeviceMode mode;
    bool loopback;
    std::string message;
    std::size_t destinations, sources;
    bool channel;
  } kCases[] = {
      {"both", DeviceMode::BIDIR, false, "Created CoreMIDI BIDIR device: both (TX+RX)", 1, 1, true},
      {"in", DeviceMode::RX, true, "Created CoreMIDI RX device: in", 0, 1, false},
      {"out", DeviceMode::TX, false, "Created CoreMIDI TX device: out", 1, 0, true},
      {"echo", DeviceMode::TX, true, "Created CoreMIDI TX device: echo + loopback", 1, 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto created = Create(c.name, c.mode, c.loopback);
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_EQ(created->message, c.message);
    EXPECT_EQ(created->receiver.has_value(), c.channel);
    EXPECT_EQ(Destinations(c.name), c.destinations);
    EXPECT_EQ(Sources(c.name), c.sources);

    auto record = manager_->find_device(c.name);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, c.name);
    EXPECT_EQ(record->mode, c.mode);
    // The flag is recorded as requested, even for "in", where it has no effect on the endpoints.
    EXPECT_EQ(record->loopback, c.loopback);
    EXPECT_TRUE(record->active);
    EXPECT_EQ(record->sender.has_value(), c.channel);
  }
  // The first creation makes the client and the three later ones reuse it; a client per device
  // would list the name four times.
  EXPECT_EQ(backend_->client_names(), std::vector<std::string>{"Quorvel"}) << "one client for all";
}

TEST_F(MidiManagerTest, OffIsRefusedAfterTheClientExists) {
  auto created = Create("none", DeviceMode::OFF);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text, "Cannot create device with MODE=OFF");
  // The refusal comes after the client step and does not undo it, so the client stays although no
  // device was registered.
  EXPECT_EQ(backend_->client_names().size(), 1u);
  EXPECT_EQ(manager_->get_device_status("none"), "not_created");
}

// The armed failure hits one client creation only. The failed attempt must leave no half-made
// client behind, or the second creation would skip the client step instead of trying it again.
TEST_F(MidiManagerTest, ClientFailureIsReportedAndRetriedByTheNextCreation) {
  backend_->fail_next(Op::kCreateClient, "no server");
  auto created = Create("p", DeviceMode::BIDIR);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text, "Failed to create CoreMIDI client: no server");
  EXPECT_TRUE(manager_->device_names().empty());

  EXPECT_TRUE(Create("p", DeviceMode::BIDIR));
  EXPECT_EQ(manager_->get_device_status("p"), "midi_active");
}

TEST_F(MidiManagerTest, EndpointFailuresNameTheEndpointAndLeaveTheRightRemains) {
  const struct {
    std::string name;
    DeviceMode mode;
    bool loopback;
    Op failing;
    std::string error;
    std::size_t destinations_left;
  } kCases[] = {
      {"a", DeviceMode::BIDIR, false, Op::kCreateDestination,
       "Failed to create virtual destination: E", 0},
      // The destination just made is disposed again.
      {"b", DeviceMode::BIDIR, false, Op::kCreateSource, "Failed to create virtual source: E", 0},
      {"c", DeviceMode::RX, false, Op::kCreateSource, "Failed to create virtual source: E", 0},
      {"d", DeviceMode::TX, false, Op::kCreateDestination,
       "Failed to create virtual destination: E", 0},
      // The destination stays registered with the system, without a record.
      {"e", DeviceMode::TX, true, Op::kCreateSource, "Failed to create loopback source: E", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the named operation fails. In "b" the destination is created normally and the source
    // creation after it gets the "E", which is what exercises the clean-up of the first endpoint.
    backend_->fail_next(c.failing, "E");
    auto created = Create(c.name, c.mode, c.loopback);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text, c.error);
    EXPECT_EQ(Destinations(c.name), c.destinations_left);
    // Creating the source is the last endpoint step, so in each case it either failed or was never
    // reached.
    EXPECT_EQ(Sources(c.name), 0u);
    EXPECT_EQ(manager_->get_device_status(c.name), "not_created");
  }
}

TEST_F(MidiManagerTest, StatusWordsFollowTheRegistry) {
  ASSERT_TRUE(Create("live", DeviceMode::RX));
  manager_->add_failed_device("broken", DeviceMode::TX, true);
  EXPECT_EQ(manager_->get_device_status("live"), "midi_active");
  EXPECT_EQ(manager_->get_device_status("broken"), "midi_inactive");
  EXPECT_EQ(manager_->get_device_status("never"), "not_created");
  EXPECT_EQ(manager_->get_device_status("LIVE"), "not_created") << "names compare exactly";

  // The names come out of an unordered map, so they are sorted before the comparison.
  auto names = manager_->device_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"broken", "live"}));

  // A failed record replaces an active one of the same name, and the other way round.
  manager_->add_failed_device("live", DeviceMode::RX, false);
  EXPECT_EQ(manager_->get_device_status("live"), "midi_inactive");
  ASSERT_TRUE(Create("broken", DeviceMode::TX));
  EXPECT_EQ(manager_->get_device_status("broken"), "midi_active");
  // Four registrations were made under two names; a count above 2 would mean that a record was
  // added instead of replaced.
  EXPECT_EQ(manager_->device_names().size(), 2u);
}

// The checks run in a fixed order: is the name registered, may its mode emit, does it have a
// source. "failed tx" lacks a source too but stops at the mode, while "failed rx" passes the mode
// check and stops at the missing source.
TEST_F(MidiManagerTest, SendToRxDeviceErrors) {
  ASSERT_TRUE(Create("tx only", DeviceMode::TX));
  manager_->add_failed_device("off", DeviceMode::OFF, false);
  manager_->add_failed_device("failed rx", DeviceMode::RX, false);
  manager_->add_failed_device("failed tx", DeviceMode::TX, false);

  EXPECT_EQ(SendError("nobody"), "Device 'nobody' not found");
  EXPECT_EQ(SendError("tx only"), "Device 'tx only' cannot receive (mode: TX)");
  EXPECT_EQ(SendError("off"), "Device 'off' cannot receive (mode: OFF)");
  EXPECT_EQ(SendError("failed tx"), "Device 'failed tx' cannot receive (mode: TX)");
  EXPECT_EQ(SendError("failed rx"), "No source mapped for device 'failed rx'");

  ASSERT_TRUE(Create("rx", DeviceMode::RX));
  backend_->fail_next(Op::kEmit, "listener gone");
  EXPECT_EQ(SendError("rx"), "CoreMIDI error: listener gone");
  // A refused message leaves no trace among the emissions.
  EXPECT_TRUE(backend_->emissions().empty());
}

TEST_F(MidiManagerTest, EmitsFromTheSourceOfEachReceivingMode) {
  ASSERT_TRUE(Create("rx", DeviceMode::RX));
  ASSERT_TRUE(Create("both", DeviceMode::BIDIR));
  ASSERT_TRUE(Create("echo", DeviceMode::TX, true));
  // Parentheses select the count-and-value constructor: 64 * 1024 = 65536 bytes of 0x11. The first
  // and last are then overwritten with the System Exclusive start and end, so the framing adds no
  // length. The filler is below 0x80 and thus cannot be taken for a status byte.
  MidiBytes sysex(std::size_t{64} * 1024, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;

  EXPECT_EQ(SendError("rx", {0x90, 0x3C, 0x64}), "");
  EXPECT_EQ(SendError("both", {0xF8}), "");
  EXPECT_EQ(SendError("echo", sysex), "");

  const auto emissions = backend_->emissions();
  ASSERT_EQ(emissions.size(), 3u);
  EXPECT_EQ(emissions[0].source_name, "rx");
  EXPECT_EQ(emissions[0].bytes, (MidiBytes{0x90, 0x3C, 0x64}));
  EXPECT_EQ(emissions[1].source_name, "both");
  EXPECT_EQ(emissions[2].source_name, "echo");
  EXPECT_EQ(emissions[2].bytes, sysex) << "a long message goes out whole, as one";
}

// Recording a failure replaces only the registry record; the source and its index entry stay.
// Sending goes by mode and source, not by the active flag, so it succeeds while the status says
// "midi_inactive".
TEST_F(MidiManagerTest, FailedRecordStillEmitsFromAnEarlierSourceOfItsName) {
  ASSERT_TRUE(Create("p", DeviceMode::RX));
  manager_->add_failed_device("p", DeviceMode::RX, false);
  EXPECT_EQ(SendError("p"), "");
  EXPECT_EQ(backend_->emissions().size(), 1u);
}

TEST_F(MidiManagerTest, CreatingANameTwiceKeepsBothSourcesAndEmitsFromTheNewer) {
  ASSERT_TRUE(Create("dup", DeviceMode::BIDIR));
  ASSERT_TRUE(Create("dup", DeviceMode::BIDIR));
  const auto sources = backend_->sources_named("dup");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(Destinations("dup"), 2u);

  EXPECT_EQ(SendError("dup"), "");
  ASSERT_EQ(backend_->emissions().size(), 1u);
  // Both sources are named "dup", so only the endpoint reference can tell which one emitted. The
  // second creation points the name at the newer source, and the older one stays open but unused.
  EXPECT_EQ(backend_->emissions()[0].source, sources[1]);
}

TEST_F(MidiManagerTest, DestinationPutsEachMessageOnTheDeviceChannelWithItsPacketsTime) {
  auto receiver = CreateReceiving("p", DeviceMode::BIDIR);
  ASSERT_TRUE(receiver);
  MidiBytes sysex(std::size_t{64} * 1024, 0x22);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  // A note-on, junk, a clock, a long System Exclusive, then a cut-off message.
  MidiBytes packet{0x90, 0x3C, 0x64, 0x3C, 0xF4, 0xF8};
  // The splitter must turn this packet into three messages: 90 3C 64, then F8, then the System
  // Exclusive. The stray 3C and the F4 yield nothing, and the final 80 3C lacks its third byte and
  // is dropped.
  packet.insert(packet.end(), sysex.begin(), sysex.end());
  packet.insert(packet.end(), {0x80, 0x3C});
  // Differs from the helper's default of 0 and does not fit in 32 bits, so a lost or truncated
  // stamp would show. All messages of one packet carry the same time.
  constexpr std::uint64_t kPlayed = 1'700'000'000'000'000;
  ASSERT_TRUE(Deliver("p", packet, kPlayed));

  EXPECT_EQ(receiver->try_recv(), (StampedMidi{{0x90, 0x3C, 0x64}, kPlayed}));
  EXPECT_EQ(receiver->try_recv(), (StampedMidi{{0xF8}, kPlayed}));
  EXPECT_EQ(receiver->try_recv(), (StampedMidi{sysex, kPlayed}));
  EXPECT_EQ(receiver->try_recv(), std::nullopt);
  // Shows that the nullopt above means a drained queue, not a closed channel: the destination and
  // the registry record still hold sending ends.
  EXPECT_FALSE(receiver->is_closed());
}

TEST_F(MidiManagerTest, ReadProcedureShrugsOffAGoneReceiver) {
  { auto receiver = CreateReceiving("p", DeviceMode::TX); }
  // Delivery reports that a destination of that name took the packet, not that anyone received it,
  // so it is true although the receiver was destroyed at the end of the block above.
  EXPECT_TRUE(Deliver("p", {0x90, 0x3C, 0x64}));
  EXPECT_EQ(manager_->get_device_status("p"), "midi_active");
}

TEST_F(MidiManagerTest, DroppingTheManagerDisposesEverythingAndClosesTheChannels) {
  auto first = CreateReceiving("p", DeviceMode::BIDIR);
  auto second = CreateReceiving("p", DeviceMode::TX, true);  // replaces the record of "p"
  ASSERT_TRUE(Create("r", DeviceMode::RX));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(Deliver("p", {0xFA}));
  EXPECT_FALSE(first->is_closed()) << "the old destination still holds the old channel";
  EXPECT_EQ(first->try_recv(), std::nullopt) << "only the newest destination gets the bytes";

  // Disposing the destinations releases the sending ends held by their read procedures, and the
  // registry goes with its own. Only then can both channels close, including the one whose record
  // was replaced.
  manager_.reset();
  EXPECT_TRUE(backend_->sources_named("p").empty());
  EXPECT_TRUE(backend_->destinations_named("p").empty());
  EXPECT_TRUE(backend_->sources_named("r").empty());
  EXPECT_TRUE(backend_->client_names().empty());
  EXPECT_TRUE(first->is_closed());
  EXPECT_EQ(second->recv()->bytes, MidiBytes{0xFA}) << "what was queued is still delivered";
  EXPECT_EQ(second->recv(), std::nullopt);
  // With the destination gone the delivery finds nobody, unlike the case where only the receiver
  // is gone.
  EXPECT_FALSE(Deliver("p", {0xFA}));
}

TEST_F(MidiManagerTest, TextsNameTheSystemInUse) {
  backend_ = std::make_shared<MemoryBackend>("JACK");
  // The assignment destroys the fixture's first manager, which still holds its own share of the
  // old backend and can dispose its endpoints there.
  manager_ = std::make_unique<MidiManager>(backend_);
  backend_->fail_next(Op::kCreateClient, "no JACK server \"x\" is running");
  EXPECT_EQ(Create("p", DeviceMode::RX).error().text,
            "Failed to create JACK client: no JACK server \"x\" is running");
  EXPECT_EQ(Create("p", DeviceMode::RX)->message, "Created JACK RX device: p");
  backend_->fail_next(Op::kEmit, "ring full");
  EXPECT_EQ(SendError("p"), "JACK error: ring full");
}

// Both devices are created before any thread starts, so only readers and the delivering thread run
// at the same time, as the manager's thread contract allows.
TEST_F(MidiManagerTest, ReadersRunConcurrentlyWithTheMidiThread) {
  auto receiver = CreateReceiving("both", DeviceMode::BIDIR);
  ASSERT_TRUE(Create("rx", DeviceMode::RX));
  constexpr int kPerThread = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // "both" appears twice so that two threads emit from the same source at once.
  for (const std::string name : {"both", "rx", "both"}) {
    // The name is captured by copy because the loop variable ends with each iteration while the
    // thread runs on.
    threads.emplace_back([&, name] {
      for (int i = 0; i < kPerThread; ++i) {
        // Failures are counted in an atomic and checked after the join, which keeps assertions out
        // of the worker threads.
        if (!manager_->send_to_rx_device(name, MidiBytes{0xF8})) {
          ++failures;
        }
        (void)manager_->get_device_status(name);
        (void)manager_->device_names();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      Deliver("both", {0x90, 0x3C, 0x64, 0xF8});
    }
  });
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // Three sending threads times 500 messages make 1500 emissions; a lost update would lower the
  // count.
  EXPECT_EQ(backend_->emissions().size(), 3u * kPerThread);
  // Each of the 500 packets splits into a note-on and a clock, so 1000 messages wait in the
  // channel, which nobody drained meanwhile.
  EXPECT_EQ(receiver->size(), 2u * kPerThread);
}

TEST(MemoryBackend, ListsOwnAndOutsideEndpoints) {
  auto backend = std::make_shared<MemoryBackend>();
  // The flag selects the side: true adds a source, false a destination. The second endpoint has no
  // name and must be listed as nullopt, not left out.
  backend->add_outside_endpoint(true, "Synth Out");
  backend->add_outside_endpoint(false, std::nullopt);
  MidiManager manager(backend);
  ASSERT_TRUE(manager.create_virtual_device("p", DeviceMode::BIDIR, false));
  auto list = manager.backend()->list_endpoints();
  ASSERT_TRUE(list);
  using Names = std::vector<std::optional<std::string>>;
  // The manager's own endpoints are listed along with the outside ones, after them here because
  // they were created later. A BIDIR device appears on both sides.
  EXPECT_EQ(list->sources, (Names{"Synth Out", "p"}));
  EXPECT_EQ(list->destinations, (Names{std::nullopt, "p"}));
}

}  // namespace
}  // namespace quorvel
