#pragma once
// TimedMemoryBackend: the in-memory MIDI system with a clock at both ends of the engine's
// path, port by port. A packet is timed as it enters a destination's read procedure
// (SendLog, by the sequence number of a sequence_message), a message as the engine emits
// it from a source (ArrivalLog, checked against the expected sequence). Everything else
// is the MemoryBackend's. Times are CLOCK_MONOTONIC (monotonic_clock.hpp), one clock for
// every simulated machine.
//
// Thread contract: every member may be called from any thread; each port's logs lock
// inside, and a port's logs live as long as the backend.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "harness/sequence_message.hpp"
#include "midi_virtual/memory_backend.hpp"

namespace quorvel::testing_support {

// Times are kept for runs that fit the sequence space; longer runs are only checked.
inline constexpr std::size_t kTimedCapacity = kSequenceSpace;

// What a port's source emitted, checked against the expected sequence and timed.
class ArrivalLog {
 public:
  struct Arrival {
    std::uint32_t sequence = 0;
    std::int64_t time_ns = 0;
  };

  // Room for a whole timed run up front: no reallocation while one is measured.
  ArrivalLog() { arrivals_.reserve(kTimedCapacity); }

  void take(std::span<const std::uint8_t> message, std::int64_t time_ns);
  void reset();
  SequenceChecker checker() const;
  std::vector<Arrival> arrivals() const;  // the in-order ones

 private:
  mutable Mutex mutex_;
  SequenceChecker checker_ GUARDED_BY(mutex_);
  std::vector<Arrival> arrivals_ GUARDED_BY(mutex_);
};

// When each message entered a port's destination, by sequence number.
class SendLog {
 public:
  SendLog() { times_.reserve(kTimedCapacity); }

  void take(std::span<const std::uint8_t> packet, std::int64_t time_ns);
  void reset();
  // Times of sequence numbers 0 up to the highest seen (0: not seen).
  std::vector<std::int64_t> times() const;

 private:
  mutable Mutex mutex_;
  std::vector<std::int64_t> times_ GUARDED_BY(mutex_);  // grows to the highest number seen
};

class TimedMemoryBackend final : public MidiBackend {
 public:
  explicit TimedMemoryBackend(std::shared_ptr<MemoryBackend> memory) : memory_(std::move(memory)) {}

  std::string_view api_name() const override { return memory_->api_name(); }
  Result<MidiClientRef> create_client(std::string_view name) override {
    return memory_->create_client(name);
  }
  Result<MidiEndpointRef> create_destination(MidiClientRef client, std::string_view name,
                                             MidiReadProcedure read) override;
  Result<MidiEndpointRef> create_source(MidiClientRef client, std::string_view name) override;
  Status emit(MidiEndpointRef source, std::span<const std::uint8_t> message) override;
  void dispose_endpoint(MidiEndpointRef endpoint) override { memory_->dispose_endpoint(endpoint); }
  void dispose_client(MidiClientRef client) override { memory_->dispose_client(client); }
  Result<MidiEndpointList> list_endpoints() override { return memory_->list_endpoints(); }

  // An application sends `packet` into the destination named `name`; false when none.
  bool deliver(std::string_view name, std::span<const std::uint8_t> packet) {
    return memory_->deliver(name, packet);
  }

  // The logs of the port named `name` (made on first use).
  SendLog& sends(std::string_view name) { return port(name).sends; }
  ArrivalLog& arrivals(std::string_view name) { return port(name).arrivals; }

 private:
  struct PortLogs {
    SendLog sends;
    ArrivalLog arrivals;
  };
  PortLogs& port(std::string_view name);

  const std::shared_ptr<MemoryBackend> memory_;
  Mutex mutex_;
  std::map<std::string, std::unique_ptr<PortLogs>, std::less<>> ports_ GUARDED_BY(mutex_);
  std::map<MidiEndpointRef, ArrivalLog*> sources_ GUARDED_BY(mutex_);
};

}  // namespace quorvel::testing_support
