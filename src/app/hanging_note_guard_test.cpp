// HangingNoteGuard driven by hand: packets, answers, departures and wake-ups on a clock
// the test moves. Each case says what was played and what the port's source must emit.

#include "app/hanging_note_guard.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <variant>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = HangingNoteGuard::Clock;
using Reason = HangingNoteGuard::Reason;

// The two hashes are arbitrary and need only differ, so that a departure can name a port other
// than the one holding notes.
constexpr std::uint32_t kKeys = 0x1111;
constexpr std::uint32_t kPads = 0x2222;
constexpr in_addr_t kHostA = 0x0100000A;  // 10.0.0.1, in network order on this machine
constexpr in_addr_t kHostB = 0x0200000A;

// Sets the first byte and leaves the others zero, so different values of n give different stream
// keys.
Uuid Sender(std::uint8_t n) {
  Uuid id{};
  id[0] = n;
  return id;
}

in_addr Address(in_addr_t value) { return in_addr{value}; }

// What happens, at a time in milliseconds after the start.
struct Midi {
  int at_ms;
  Bytes bytes;
  // Zero means no gap. The defaults from here down let a case spell out just what departs from one
  // sender on kHostA playing to kKeys.
  std::uint64_t lost_before = 0;
  std::uint32_t port = kKeys;
  std::uint8_t sender = 1;
  in_addr_t from = kHostA;
};
struct Answer {
  int at_ms;
  in_addr_t from = kHostA;
};
// Carries no time because on_peer_gone takes none: a departure acts at once, whatever the clock
// says.
struct Gone {
  in_addr_t from;
  std::uint32_t port;
};
struct Wake {
  int at_ms;
};
using Step = std::variant<Midi, Answer, Gone, Wake>;

// What the sink saw, in order.
struct Emitted {
  std::uint32_t port;
  Bytes bytes;
  bool operator==(const Emitted&) const = default;
};

class RecordingSink : public HangingNoteGuard::Sink {
 public:
  void emit(std::uint32_t device_hash, std::span<const std::uint8_t> message) override {
    // Copies the bytes, because a span is just a view and the comparison happens after the guard
    // has moved on.
    emitted.push_back({device_hash, Bytes(message.begin(), message.end())});
  }
  void released(std::uint32_t, const in_addr&, midi_format::HeldNotes::Released,
                Reason why) override {
    // One entry is added per release, not per message, so the list also shows that a release was
    // reported once.
    reasons.push_back(why);
  }
  void probe(const in_addr& address) override { probes.push_back(address.s_addr); }

  std::vector<Emitted> emitted;
  std::vector<Reason> reasons;
  std::vector<in_addr_t> probes;
};

struct Case {
  std::string_view name;
  std::vector<Step> steps;
  std::vector<Emitted> emitted;
  std::vector<Reason> reasons;
  // Left out, it asserts that nobody was pinged, which is how the case with nothing held proves
  // its point.
  std::size_t probes = 0;
};

const Bytes kNoteOn = {0x90, 60, 100};
const Bytes kNoteOff = {0x80, 60, 0};
// Velocity 64 tells the guard's own note-off from kNoteOff, which has velocity 0.
const Emitted kReleased60{kKeys, {0x80, 60, 64}};

// clang-format off
const std::vector<Case> kCases = {
    // A gap: what the lost packets may have left on goes before the next packet.
    {"gap with a note held", {Midi{0, kNoteOn}, Midi{10, {0x90, 62, 1}, 3}},
     {kReleased60}, {Reason::kPacketsLost}},
    {"gap with nothing held says nothing", {Midi{0, kNoteOn}, Midi{5, kNoteOff}, Midi{10, {0xF8}, 2}},
     {}, {}},
    {"gap on another sender leaves this one alone",
     {Midi{0, kNoteOn}, Midi{1, {0xF8}, 0, kKeys, 2}, Midi{2, kNoteOff, 4, kKeys, 2}}, {}, {}},
    // Discovery no longer sees the sender's port (or its whole engine).
    {"peer gone", {Midi{0, kNoteOn}, Gone{kHostA, kKeys}}, {kReleased60}, {Reason::kSenderGone}},
    {"a gone port of another name keeps this one's notes", {Midi{0, kNoteOn}, Gone{kHostA, kPads}}, {}, {}},
    {"a gone port on another machine keeps this one's notes", {Midi{0, kNoteOn}, Gone{kHostB, kKeys}}, {}, {}},
    // Silence with notes held: asked, then released when nobody answers.
    {"silence, no answer",
     {Midi{0, kNoteOn}, Wake{1999}, Wake{2100}, Wake{2600}, Wake{3100}, Wake{3599}, Wake{3700}, Wake{9000}},
     {kReleased60}, {Reason::kSilence}, 3},
    {"silence, but the engine answers: a long chord is kept",
     {Midi{0, kNoteOn}, Wake{2000}, Answer{2010}, Wake{3600}, Wake{4100}},
     {}, {}, 2},
    {"silence with nothing held asks nobody", {Midi{0, kNoteOn}, Midi{1, kNoteOff}, Wake{5000}}, {}, {}},
    {"a packet during the asking ends it",
     {Midi{0, kNoteOn}, Wake{2000}, Midi{2100, {0xF8}}, Wake{3600}}, {}, {}, 1},
    // Pedals and notes already off.
    {"pedal held", {Midi{0, {0xB0, 64, 127}}, Gone{kHostA, kKeys}},
     {{kKeys, {0xB0, 64, 0}}}, {Reason::kSenderGone}},
    {"notes already off are not switched off again",
     {Midi{0, {0x90, 60, 1, 61, 1}}, Midi{1, {0x80, 60, 0}}, Gone{kHostA, kKeys}},
     {{kKeys, {0x80, 61, 64}}}, {Reason::kSenderGone}},
    {"running status and velocity 0",
     {Midi{0, {0x90, 60, 1}}, Midi{1, {62, 1}}, Midi{2, {60, 0}}, Gone{kHostA, kKeys}},
     {{kKeys, {0x80, 62, 64}}}, {Reason::kSenderGone}},
    {"released once only", {Midi{0, kNoteOn}, Midi{10, {0xF8}, 1}, Gone{kHostA, kKeys}, Wake{9000}},
     {kReleased60}, {Reason::kPacketsLost}},
};
// clang-format on

TEST(HangingNoteGuardTest, LetsGoOfWhatASenderLeftOnAndOfNothingElse) {
  // Times are offsets from the clock's epoch, so seconds of silence are simulated without any
  // waiting.
  const Clock::time_point start{};
  const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new guard and sink for each case keep held notes and pending deadlines from leaking into
    // the next one.
    HangingNoteGuard guard;
    RecordingSink sink;
    for (const Step& step : c.steps) {
      if (const auto* midi = std::get_if<Midi>(&step)) {
        // Payloads go in exactly as listed. In the running status case {62, 1} has no status byte,
        // so the 0x90 from the packet before must still apply.
        guard.on_midi(Sender(midi->sender), midi->port, Address(midi->from), midi->bytes,
                      midi->lost_before, at(midi->at_ms), sink);
      } else if (const auto* answer = std::get_if<Answer>(&step)) {
        // In the long chord case the answer at 2010 puts the next ping at 4010, so the wake-up at
        // 3600 does nothing and the one at 4100 sends the second ping.
        guard.on_peer_alive(Address(answer->from), at(answer->at_ms));
      } else if (const auto* gone = std::get_if<Gone>(&step)) {
        // When a gap has already released the notes, this finds nothing held and must add neither
        // a message nor a reason.
        guard.on_peer_gone(Address(gone->from), gone->port, sink);
      } else {
        // Wake is the one alternative left here. A new kind of step without its own branch would
        // make std::get throw.
        guard.tick(at(std::get<Wake>(step).at_ms), sink);
      }
    }
    EXPECT_EQ(sink.emitted, c.emitted);
    EXPECT_EQ(sink.reasons, c.reasons);
    // Pings are compared by number, whereas messages and reasons above are compared in full and in
    // order.
    EXPECT_EQ(sink.probes.size(), c.probes);
  }
}

// Fills the table exactly, then adds one more sender. tick is not called, so any release must come
// from making room.
TEST(HangingNoteGuardTest, ANewSenderBeyondTheTableDisplacesTheLeastRecentAfterReleasingIt) {
  HangingNoteGuard guard;
  RecordingSink sink;
  const Clock::time_point start{};
  for (std::size_t i = 0; i < HangingNoteGuard::kMaxStreams; ++i) {
    Uuid id = Sender(0);
    // The number is spread over two bytes so that senders stay distinct if the table grows past
    // 256: 300 would become 44 and 1.
    id[1] = static_cast<std::uint8_t>(i);
    id[2] = static_cast<std::uint8_t>(i >> 8);
    // Only the first sender holds a note; the others send a timing clock, which holds nothing. One
    // millisecond between them makes the first the least recently heard.
    guard.on_midi(id, kKeys, Address(kHostA), i == 0 ? kNoteOn : Bytes{0xF8}, 0,
                  start + std::chrono::milliseconds(i), sink);
  }
  // Filling the last free slot must not displace anyone.
  EXPECT_TRUE(sink.emitted.empty());
  // Its first byte is 99 where the others have 0, so this is a new key and needs a slot of its
  // own.
  guard.on_midi(Sender(99), kKeys, Address(kHostB), kNoteOn, 0, start + 1s, sink);
  // One sender left and one came in, so the count stays at the bound.
  EXPECT_EQ(guard.senders(), HangingNoteGuard::kMaxStreams);
  EXPECT_EQ(sink.emitted, std::vector<Emitted>{kReleased60}) << "the first sender's note";
}

}  // namespace
}  // namespace quorvel
