#pragma once
// MidiBackend: the few operations of a MIDI system that the device manager needs: a
// client, named virtual destinations (with a read procedure) and sources, emission of
// one message to every listener of a source, disposal, and the list of all endpoints.
// JackBackend speaks to JACK, RtMidiBackend to the ALSA sequencer and CoreMIDI;
// MemoryBackend plays one in tests.
//
// Thread contract: every operation may be called from any thread, concurrently with the
// others. A read procedure runs on a thread of the MIDI system; once dispose_endpoint
// has returned, the destination's procedure is no longer running and is never called
// again. Nothing here throws.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/doorbell.hpp"
#include "base/result.hpp"

namespace quorvel {

using MidiClientRef = std::uint32_t;
using MidiEndpointRef = std::uint32_t;

// Receives the bytes of one packet as the MIDI system delivers them (possibly several
// messages, possibly a fragment), and the moment they were played into the destination
// (microseconds on the system clock, base/wall_clock.hpp): where the system times its
// events (JACK: the frame of the event in its cycle), that time; otherwise the time the
// system handed them over. Runs on the MIDI system's thread: it must not block.
using MidiReadProcedure =
    std::function<void(std::span<const std::uint8_t> packet, std::uint64_t played_us)>;

// Every source and destination of the system, in system order. A name is nullopt when
// the system could not say it.
struct MidiEndpointList {
  std::vector<std::optional<std::string>> sources;
  std::vector<std::optional<std::string>> destinations;
};

// A direct line into one source for one producer thread, made once when a route to the
// source is set up: deliver() and deliver_at() hand a message to the MIDI system without
// waiting; messages play in the order they were handed over, by either.
// Thread contract: one thread at a time (its owner). The feed keeps what it writes into
// alive; the source's endpoint stays the owner's to keep open meanwhile.
class SourceFeed {
 public:
  enum class Delivery {
    kDelivered,  // on its way (or dropped silently because the system is gone, as emit())
    kFull,       // no room now: the system has not taken the earlier messages yet
    kRefused,    // not delivered, for a reason that waiting does not cure: see refusal()
  };
  // What deliver_at() did with a message: its delivery, and whether its time had passed
  // for the system (it plays at once).
  struct Scheduled {
    Delivery delivery = Delivery::kDelivered;
    bool late = false;
  };

  virtual ~SourceFeed() = default;
  // Plays the message as soon as the system can, after what was delivered before it.
  virtual Delivery deliver(std::span<const std::uint8_t> message) noexcept = 0;
  // Plays the message at `play_at_us` (system clock, base/wall_clock.hpp), after what was
  // delivered before it, on a system that schedules playback (see
  // MidiBackend::schedules_playback); at once on the others.
  virtual Scheduled deliver_at(std::span<const std::uint8_t> message,
                               std::uint64_t /*play_at_us*/) noexcept {
    return {deliver(message), false};
  }
  // Why the last message was refused, in the system's words (as emit() would say it).
  virtual Error refusal() const = 0;
  // After kFull, how long the system takes to make room: its cycle, where it has one.
  virtual std::chrono::microseconds room_period() const { return std::chrono::milliseconds(1); }
};

class MidiBackend {
 public:
  virtual ~MidiBackend() = default;

  // The system's name as the user knows it: "JACK", "ALSA", "CoreMIDI".
  virtual std::string_view api_name() const = 0;
  // Whether a source's feed plays a message at a given time (SourceFeed::deliver_at), at
  // the frame of that moment; otherwise it plays everything at once.
  virtual bool schedules_playback() const { return false; }

  // Error texts are the system's own words.
  virtual Result<MidiClientRef> create_client(std::string_view name) = 0;
  virtual Result<MidiEndpointRef> create_destination(MidiClientRef client, std::string_view name,
                                                     MidiReadProcedure read) = 0;
  virtual Result<MidiEndpointRef> create_source(MidiClientRef client, std::string_view name) = 0;
  // Delivers one message, as one packet, to everyone listening to the source.
  virtual Status emit(MidiEndpointRef source, std::span<const std::uint8_t> message) = 0;
  // A feed into `source` for a single producer; by default one that calls emit(), for
  // systems whose emit never waits. An error when `source` is no source of this backend.
  virtual Result<std::unique_ptr<SourceFeed>> open_feed(MidiEndpointRef source);
  virtual void dispose_endpoint(MidiEndpointRef endpoint) = 0;
  virtual void dispose_client(MidiClientRef client) = 0;

  virtual Result<MidiEndpointList> list_endpoints() = 0;

  // True once the system went away under a client of this backend (its server stopped),
  // until the system is found answering again (system_available() or a new client). The
  // endpoints of the lost client are dead: their emits are dropped.
  virtual bool system_lost() const { return false; }
  // Whether the system answers now; cheap enough to ask once a second while it is lost.
  virtual bool system_available() { return true; }
  // Messages the system delivered to a destination that no read procedure saw, since
  // the backend was made: the engine fell so far behind that they found no room.
  virtual std::uint64_t input_overflows() const { return 0; }
  // Rung when system_lost() or input_overflows() may have changed, for a watcher that
  // waits on events; null when the watcher has to ask (once a second).
  virtual const Doorbell* news() const { return nullptr; }
};

// Owns one endpoint; disposes it on destruction. Move-only.
class MidiEndpointHandle {
 public:
  MidiEndpointHandle(std::shared_ptr<MidiBackend> backend, MidiEndpointRef ref)
      : backend_(std::move(backend)), ref_(ref) {}
  MidiEndpointHandle(MidiEndpointHandle&& other) noexcept
      : backend_(std::move(other.backend_)), ref_(other.ref_) {}
  MidiEndpointHandle& operator=(MidiEndpointHandle&& other) noexcept {
    if (this != &other) {
      reset();
      backend_ = std::move(other.backend_);
      ref_ = other.ref_;
    }
    return *this;
  }
  MidiEndpointHandle(const MidiEndpointHandle&) = delete;
  MidiEndpointHandle& operator=(const MidiEndpointHandle&) = delete;
  ~MidiEndpointHandle() { reset(); }

  MidiEndpointRef ref() const { return ref_; }

 private:
  void reset() {
    if (backend_) {
      backend_->dispose_endpoint(ref_);
      backend_.reset();
    }
  }

  std::shared_ptr<MidiBackend> backend_;
  MidiEndpointRef ref_ = 0;
};

// Owns one client; disposes it on destruction. Move-only.
class MidiClientHandle {
 public:
  MidiClientHandle(std::shared_ptr<MidiBackend> backend, MidiClientRef ref)
      : backend_(std::move(backend)), ref_(ref) {}
  MidiClientHandle(MidiClientHandle&& other) noexcept
      : backend_(std::move(other.backend_)), ref_(other.ref_) {}
  MidiClientHandle& operator=(MidiClientHandle&&) = delete;
  MidiClientHandle(const MidiClientHandle&) = delete;
  MidiClientHandle& operator=(const MidiClientHandle&) = delete;
  ~MidiClientHandle() {
    if (backend_) {
      backend_->dispose_client(ref_);
    }
  }

  MidiClientRef ref() const { return ref_; }

 private:
  std::shared_ptr<MidiBackend> backend_;
  MidiClientRef ref_ = 0;
};

}  // namespace quorvel
