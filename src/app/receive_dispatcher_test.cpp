// The receive dispatcher fed from a script of receive results: what it delivers, answers,
// hands to the latency test, and how it counts receive errors.

#include "app/receive_dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "app/detached_thread.hpp"
#include "harness/console_capture.hpp"
#include "midi_virtual/memory_backend.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ReceiveResult = Result<std::optional<ReceivedPacket>>;
using testing_support::ConsoleCapture;

// Scripted receive results go in through the dispatcher's receive callback, and the tests check
// what reaches the ports, the console and the pong channel. SetUp opens two receiving ports on an
// in-memory backend, Midi and Pong build the packets, and Dispatch runs the dispatcher on the
// test's own thread until the script is used up. Everything has therefore been handled when
// Dispatch returns, and Heard, console_ and pauses_ can be read without waiting. A waiting latency
// test is played by a channel whose sender is put into pong_sender_ before the run. Tests about
// stopping call the dispatcher directly, because they choose the moment of the stop themselves.
class ReceiveDispatcherTest : public testing::Test {
 protected:
  // The two ports differ in loopback, so one run can show both treatments of a port's own packets.
  // The map is keyed by the hash of the port name, the same value Midi writes into a packet's
  // device_hash; with any other key the packets would find no port.
  void SetUp() override {
    for (const auto& [name, loopback] : {std::pair{"keys", false}, std::pair{"pads", true}}) {
      ASSERT_TRUE(manager_->write()->create_virtual_device(name, DeviceMode::RX, loopback));
      devices_.insert_or_assign(
          TransportManager::device_hash_for(name),
          DeviceRxInfo{name, MonitorTap(monitor_), manager_, PortSenderId(name), loopback});
    }
  }

  // The id depends on the name's first letter alone: "keys" gives 0x6B followed by zeros, "pads"
  // 0x70. A test can thus forge a port's own packet from its name. Names must not be empty, and a
  // further port needs a different first letter to get an id of its own.
  static Uuid PortSenderId(std::string_view name) {
    Uuid id{};
    id[0] = static_cast<std::uint8_t>(name.front());
    return id;
  }

  static ReceiveResult Midi(std::string_view port, Bytes payload, Uuid sender) {
    MidiPacket packet;
    packet.payload = std::move(payload);
    packet.sender_id = sender;
    packet.device_hash = TransportManager::device_hash_for(port);
    return std::optional(ReceivedPacket{std::move(packet), {}});
  }

  // Stamped with the current time, so the round trip worked out from it stays short. The second id
  // is a fresh one for the answering engine; the first decides whose pong it is.
  ReceiveResult Pong(const Uuid& addressed_to) {
    MidiPacket pong = MidiPacket::new_pong(addressed_to, new_uuid_v4(), "far-host", "1.6.2",
                                           "27514", current_timestamp_us());
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x0A4D0102);  // 10.77.1.2
    return std::optional(ReceivedPacket{std::move(pong), source});
  }

  // Runs the dispatcher over `script`; it stops once the script is played. Each empty
  // result (a receive time-out) lasts `timeout`.
  void Dispatch(std::deque<ReceiveResult> script, HangingNoteGuard::Timing notes = {},
                std::chrono::milliseconds timeout = 0ms) {
    auto stop = std::make_shared<StopSignal>();
    // The script sits behind a shared pointer because the receive lambda is not mutable: a deque
    // captured by value would be const and could not be popped.
    auto steps = std::make_shared<std::deque<ReceiveResult>>(std::move(script));
    run_receive_dispatcher(DispatcherInputs{
        .pong_sender = pong_sender_,
        .devices = devices_,
        .stop = stop,
        .instance_id = instance_id_,
        .note_timing = notes,
        .receive = [steps, stop, timeout]() -> ReceiveResult {
          // The stop is requested from inside the receive call that finds the script empty, so
          // every scripted result has been handed over before the dispatcher can see it. The empty
          // result returned with it reads as one last time-out.
          if (steps->empty()) {
            stop->request();
            return std::optional<ReceivedPacket>();
          }
          ReceiveResult next = std::move(steps->front());
          steps->pop_front();
          // An error also lacks a packet but fails the first test, so errors and packets return at
          // once and a successful empty result alone takes time.
          if (next && !next->has_value()) {
            std::this_thread::sleep_for(timeout);
          }
          return next;
        },
        .pause = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); },
    });
  }

  // The backend's record is not cleared between runs, so a test that calls Dispatch twice sees the
  // messages of both: 30 after the first run, 60 after the second.
  std::vector<Bytes> Heard(std::string_view port) {
    std::vector<Bytes> heard;
    for (const auto& emission : backend_->emissions()) {
      if (emission.source_name == port) {
        heard.push_back(emission.bytes);
      }
    }
    return heard;
  }

  // Declared first, so the capture starts before the other members are built and ends after they
  // are destroyed.
  ConsoleCapture console_;
  std::shared_ptr<MemoryBackend> backend_ = std::make_shared<MemoryBackend>();
  // Must stay below backend_, since members are initialised in the order of declaration and this
  // one is built from it.
  SharedMidiManager manager_ = std::make_shared<SharedGuarded<MidiManager>>(backend_);
  MonitorSettings monitor_;
  DeviceRxMap devices_;
  std::shared_ptr<PongSlot> pong_sender_ = std::make_shared<PongSlot>();
  Uuid instance_id_ = new_uuid_v4();
  std::vector<std::chrono::milliseconds> pauses_;  // after receive errors, in order
};

// A started dispatcher holds the MIDI manager of its ports; the shutdown waits for its
// token, and by then that reference must be gone.
TEST_F(ReceiveDispatcherTest, AStoppedDispatcherHasLetGoOfTheMidiManagerOnceItsTokenIsBack) {
  // A manager of the test's own: the fixture's is also held by manager_ and devices_, so it would
  // outlive the dispatcher and never expire.
  auto manager = std::make_shared<SharedGuarded<MidiManager>>(backend_);
  const std::weak_ptr<SharedGuarded<MidiManager>> watched = manager;
  DeviceRxMap devices;
  // Moving the pointer in leaves the test with nothing but the weak reference. The key 1 need not
  // match a real hash, as no packet arrives.
  devices.emplace(1, DeviceRxInfo{"keys", MonitorTap(monitor_), std::move(manager), {}, false});
  auto stop = std::make_shared<StopSignal>();
  ASSERT_TRUE(start_receive_dispatcher(DispatcherInputs{
      .pong_sender = pong_sender_,
      .devices = std::move(devices),
      .stop = stop,
      .instance_id = instance_id_,
      .receive = []() -> ReceiveResult {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a receive time-out
        return std::optional<ReceivedPacket>();
      },
  }));
  EXPECT_FALSE(watched.expired()) << "the running dispatcher keeps its ports' manager";
  // The stop has to come before the wait; otherwise the loop would go on receiving time-outs and
  // the wait would run into its ten-second limit.
  stop->request();
  ASSERT_TRUE(detached_loops().wait_until_released(std::chrono::seconds(10)));
  EXPECT_TRUE(watched.expired());
}

// Asked to stop while a packet is being read, the dispatcher ends after that packet,
// however many more are waiting: it needs no pause in the traffic to see the stop.
TEST_F(ReceiveDispatcherTest, StopsWhenAskedEvenWhilePacketsKeepArriving) {
  constexpr int kAskedAt = 10;
  auto stop = std::make_shared<StopSignal>();
  auto received = std::make_shared<std::atomic<int>>(0);
  const Uuid sender = PortSenderId("keys");
  std::thread dispatcher([&] {
    run_receive_dispatcher(DispatcherInputs{
        .pong_sender = pong_sender_,
        .devices = devices_,
        .stop = stop,
        .instance_id = instance_id_,
        .receive = [received, sender, stop]() -> ReceiveResult {
          // fetch_add returns the value before the addition, so the count starts at 1 and the
          // tenth call is the one that requests the stop.
          const int count = received->fetch_add(1) + 1;
          if (count == kAskedAt) {
            stop->request();  // as another thread would, while this packet is read
          }
          if (count >= 100'000) {
            return std::optional<ReceivedPacket>();  // bounds the test if the stop is missed
          }
          return Midi("keys", {0xF8}, sender);  // never a time-out
        },
    });
  });
  dispatcher.join();
  // Exactly ten: the tenth packet is still returned after the stop is requested, and an eleventh
  // call would mean that the dispatcher went back to the socket first.
  EXPECT_EQ(received->load(), kAskedAt);
}

TEST_F(ReceiveDispatcherTest, DeliversMidiByDeviceHashAndKeepsOwnPacketsOnlyWithLoopback) {
  const Uuid stranger = new_uuid_v4();
  Dispatch({
      Midi("KEYS", {0x90, 60, 100}, stranger),             // letter case does not matter
      Midi("keys", {0x80, 60, 0}, PortSenderId("keys")),   // own packet, loopback off: dropped
      Midi("pads", {0x99, 36, 90}, PortSenderId("pads")),  // own packet, loopback on: kept
      Midi("nobody-here", {0x90, 1, 1}, stranger),         // a port this engine does not have
      Midi("pads", {0xF8}, stranger),
  });
  EXPECT_EQ(Heard("keys"), (std::vector<Bytes>{{0x90, 60, 100}}));
  EXPECT_EQ(Heard("pads"), (std::vector<Bytes>{{0x99, 36, 90}, {0xF8}}));
  EXPECT_EQ(console_.lines(),
            (std::vector<LogMessage>{LogMessage::plain("UDP dispatcher stopped")}))
      << "an unknown device hash is ignored without a line";
}

// With no time to answer a ping, a silent sender's notes go at once; a port's own
// packets (a looping-back port) are not a sender that can vanish.
TEST_F(ReceiveDispatcherTest, NotesOfASilentSenderAreReleasedButAPortsOwnAreNot) {
  // The limits that lead to a release are 1 ms or less while a scripted time-out lasts 5 ms, so
  // the four time-outs leave ample silence. Forgetting is set to an hour to keep it out of the
  // run.
  const HangingNoteGuard::Timing at_once{.quiet = 1ms,
                                         .probe_interval = 1ms,
                                         .probe_window = 1ms,
                                         .check_period = 0ms,
                                         .forget_after = 1h};
  // A success without a packet, which is how a time-out looks; an Error would take the error path
  // instead.
  const ReceiveResult nothing = std::optional<ReceivedPacket>();
  const Uuid stranger = new_uuid_v4();
  Dispatch(
      {Midi("pads", {0x99, 36, 90}, PortSenderId("pads")), Midi("keys", {0x90, 60, 1}, stranger),
       Midi("keys", {0xB0, 64, 127}, stranger), nothing, nothing, nothing, nothing},
      at_once, 5ms);
  // The last two messages come from the guard: a note off for note 60 with velocity 64, then
  // controller 64, the sustain pedal, set to 0.
  EXPECT_EQ(Heard("keys"),
            (std::vector<Bytes>{{0x90, 60, 1}, {0xB0, 64, 127}, {0x80, 60, 64}, {0xB0, 64, 0}}));
  EXPECT_EQ(Heard("pads"), (std::vector<Bytes>{{0x99, 36, 90}}));
  EXPECT_EQ(console_.count([](const LogMessage& line) {
    return line.text.starts_with(
        "Released 1 held note and 1 sustain pedal on keys from 0.0.0.0: it fell silent");
  }),
            1u);
}

TEST_F(ReceiveDispatcherTest, AFailedDeliveryIsWarnedAndTheNextPacketStillArrives) {
  const Uuid stranger = new_uuid_v4();
  // Affects one emission. The first packet is lost with a warning and leaves no entry in the
  // backend's record, so Heard shows the second alone.
  backend_->fail_next(MemoryBackend::Operation::kEmit, "source gone");
  Dispatch({Midi("keys", {0x90, 60, 1}, stranger), Midi("keys", {0x90, 60, 2}, stranger)});
  EXPECT_EQ(Heard("keys"), (std::vector<Bytes>{{0x90, 60, 2}}));
  EXPECT_EQ(console_.lines(),
            (std::vector<LogMessage>{
                LogMessage::warning("MIDI send error on keys: CoreMIDI error: source gone"),
                LogMessage::plain("UDP dispatcher stopped")}));
}

TEST_F(ReceiveDispatcherTest, APongForThisEngineReachesAWaitingLatencyTest) {
  auto channel = make_unbounded_channel<PeerResponse>();
  pong_sender_->lock()->emplace(std::move(channel.sender));
  // Both pongs carry the same texts, so the fields checked below cannot tell them apart. That the
  // foreign one was dropped shows in the channel being empty after one response.
  Dispatch({Pong(new_uuid_v4()), Pong(instance_id_)});
  auto response = channel.receiver.try_recv();
  ASSERT_TRUE(response) << "the pong for this engine arrives";
  EXPECT_EQ(response->hostname, "far-host");
  EXPECT_EQ(response->ip, "10.77.1.2");
  EXPECT_EQ(response->version, "1.6.2");
  EXPECT_EQ(response->build, "27514");
  EXPECT_LT(response->rtt_us, 60'000'000U);
  EXPECT_FALSE(channel.receiver.try_recv()) << "the pong for another engine is ignored";
}

TEST_F(ReceiveDispatcherTest, APongOfOnlyTheIdIsAcceptedWithEmptyTexts) {
  auto channel = make_unbounded_channel<PeerResponse>();
  pong_sender_->lock()->emplace(std::move(channel.sender));
  auto bare = Pong(instance_id_);
  (*bare)->packet.payload.resize(kPongIdSize);
  // One byte less than the id needs. It goes first, so the run also shows that a rejected pong
  // does not keep the next one from arriving.
  auto short_of_id = Pong(instance_id_);
  (*short_of_id)->packet.payload.resize(kPongIdSize - 1);
  Dispatch({std::move(short_of_id), std::move(bare)});
  auto response = channel.receiver.try_recv();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->hostname, "");
  // The address is taken from the datagram's source and not from the payload, so it is present
  // even when the texts are missing.
  EXPECT_EQ(response->ip, "10.77.1.2");
  EXPECT_FALSE(channel.receiver.try_recv()) << "fifteen bytes cannot carry the id";
}

TEST_F(ReceiveDispatcherTest, APongWithNoTestWaitingIsDroppedSilently) {
  Dispatch({Pong(instance_id_)});
  // The single line is the one that reports the dispatcher's stop.
  EXPECT_EQ(console_.lines().size(), 1U);
}

TEST_F(ReceiveDispatcherTest, AGoodPacketResetsTheErrorCount) {
  std::deque<ReceiveResult> script;
  // Nine errors stay one short of the limit of ten. The tenth, after the good packet, must read
  // 1/10 again; without the reset it would read 10/10 and set off the back-off.
  for (int i = 0; i < 9; ++i) {
    script.emplace_back(Error{"boom"});
  }
  script.push_back(Midi("keys", {0xB0, 7, 127}, new_uuid_v4()));
  script.emplace_back(Error{"boom"});
  Dispatch(std::move(script));

  std::vector<std::string> errors;
  for (const LogMessage& line : console_.lines()) {
    if (line.kind == LogKind::Error) {
      errors.push_back(line.text);
    }
  }
  ASSERT_EQ(errors.size(), 10U);
  EXPECT_EQ(errors[0], "UDP receive error (1/10): boom");
  EXPECT_EQ(errors[8], "UDP receive error (9/10): boom");
  EXPECT_EQ(errors[9], "UDP receive error (1/10): boom");
  EXPECT_EQ(Heard("keys").size(), 1U);
}

TEST_F(ReceiveDispatcherTest, TenErrorsInARowBackOffAndStartCountingAgain) {
  std::deque<ReceiveResult> script;
  // Ten errors reach the limit and the eleventh shows the count starting over. That makes 13
  // lines: eleven errors, the back-off notice and the stop. The pauses are recorded and not slept,
  // so the five seconds cost no time.
  for (int i = 0; i < 11; ++i) {
    script.emplace_back(Error{"down"});
  }
  Dispatch(std::move(script));
  const auto& lines = console_.lines();
  ASSERT_EQ(lines.size(), 13U);
  EXPECT_EQ(lines[9], LogMessage::error("UDP receive error (10/10): down"));
  EXPECT_EQ(lines[10],
            LogMessage::error(
                "UDP dispatcher: 10 consecutive errors \u2014 backing off 5s and retrying"));
  EXPECT_EQ(lines[11], LogMessage::error("UDP receive error (1/10): down"));
  EXPECT_EQ(lines[12], LogMessage::plain("UDP dispatcher stopped"));

  // 50 ms after each of the first nine, 5 s after the tenth, 50 ms after the eleventh.
  std::vector<std::chrono::milliseconds> expected(9, 50ms);
  expected.push_back(5000ms);
  expected.push_back(50ms);
  EXPECT_EQ(pauses_, expected);
}

TEST_F(ReceiveDispatcherTest, StopFlagEndsTheDispatcherAfterAnError) {
  auto stop = std::make_shared<StopSignal>();
  // Requested before the run, yet one error is still logged, because the stop is looked at after a
  // receive. Since receive returns nothing but errors here, the loop can end only if the error
  // path checks the stop too.
  stop->request();
  run_receive_dispatcher(DispatcherInputs{
      .pong_sender = pong_sender_,
      .devices = devices_,
      .stop = stop,
      .instance_id = instance_id_,
      .receive = []() -> ReceiveResult { return Error{"gone"}; },
  });
  EXPECT_EQ(console_.lines(),
            (std::vector<LogMessage>{LogMessage::error("UDP receive error (1/10): gone"),
                                     LogMessage::plain("UDP dispatcher stopped")}));
}

TEST_F(ReceiveDispatcherTest, MonitorShowsReceivedClocksWithTempoUnlessRealtimeIsFiltered) {
  // The taps in devices_ were made in SetUp, before this change. The test relies on them sharing
  // the settings' state, so that switching the monitor or its filters takes effect on ports
  // already set up.
  monitor_.monitor_enabled->store(true);
  const Uuid stranger = new_uuid_v4();
  // Builds a new script for each run, because Dispatch takes its script over and empties it.
  const auto clocks = [&] {
    std::deque<ReceiveResult> script;
    for (int i = 0; i < 30; ++i) {
      script.push_back(Midi("keys", {0xF8}, stranger));
    }
    return script;
  };
  // Counts over the whole console so far. The stop line does not contain "keys", and the filtered
  // run adds nothing, so the 30 found at the end all come from the second run.
  const auto monitor_lines = [&] {
    return console_.count(
        [](const LogMessage& line) { return line.text.find("keys") != std::string::npos; });
  };

  // 0xF8 is the MIDI timing clock, a system real-time message, so this filter hides it from the
  // monitor.
  monitor_.active_filters->insert("realtime");
  Dispatch(clocks());
  EXPECT_EQ(monitor_lines(), 0U);
  EXPECT_EQ(Heard("keys").size(), 30U) << "filtered clocks are still delivered";

  monitor_.active_filters->clear();
  Dispatch(clocks());
  EXPECT_EQ(monitor_lines(), 30U);
  // Pulses arrive far faster than a running clock, so no tempo is formed from them; the
  // tempo suffix itself is checked with a real clock stream between machines.
  EXPECT_EQ(Heard("keys").size(), 60U);
}

}  // namespace
}  // namespace quorvel
