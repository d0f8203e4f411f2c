/*
 * Wraps the in-memory backend so that traffic is timestamped on its way through, without changing
 * what is delivered. Packets entering a destination pass through a wrapped read procedure that
 * notes the time and then calls the engine's own; emitted messages are forwarded first and logged
 * only if that succeeded. Both ends find their log by port name, so a destination and a source of
 * the same name share one entry.
 */
#include "harness/peer_shell/timed_memory_backend.hpp"

#include <algorithm>

#include "harness/monotonic_clock.hpp"

namespace quorvel::testing_support {

void ArrivalLog::take(std::span<const std::uint8_t> message, std::int64_t time_ns) {
  MutexLock lock(mutex_);
  // The checker runs first, so messages are still checked once the list is full; only the timing
  // stops.
  if (checker_.take(message) && arrivals_.size() < kTimedCapacity) {
    arrivals_.push_back({*message_sequence(message), time_ns});
  }
}

void ArrivalLog::reset() {
  MutexLock lock(mutex_);
  checker_ = {};
  arrivals_.clear();
}

SequenceChecker ArrivalLog::checker() const {
  MutexLock lock(mutex_);
  return checker_;
}

std::vector<ArrivalLog::Arrival> ArrivalLog::arrivals() const {
  MutexLock lock(mutex_);
  return arrivals_;
}

void SendLog::take(std::span<const std::uint8_t> packet, std::int64_t time_ns) {
  // A player delivers one message per packet; other traffic is not timed.
  if (const auto sequence = message_sequence(packet)) {
    MutexLock lock(mutex_);
    // Number 5 arriving in an empty log makes six entries, with 0 to 4 left at zero; a repeated
    // number overwrites its earlier time.
    if (*sequence >= times_.size()) {
      times_.resize(*sequence + 1, 0);
    }
    times_[*sequence] = time_ns;
  }
}

void SendLog::reset() {
  MutexLock lock(mutex_);
  times_.clear();
}

std::vector<std::int64_t> SendLog::times() const {
  MutexLock lock(mutex_);
  return times_;
}

Result<MidiEndpointRef> TimedMemoryBackend::create_destination(MidiClientRef client,
                                                               std::string_view name,
                                                               MidiReadProcedure read) {
  SendLog& sends = port(name).sends;
  return memory_->create_destination(
      client, name,
      [&sends, read = std::move(read)](std::span<const std::uint8_t> packet,
                                       std::uint64_t played_us) {
        sends.take(packet, monotonic_ns());
        read(packet, played_us);
      });
}

Result<MidiEndpointRef> TimedMemoryBackend::create_source(MidiClientRef client,
                                                          std::string_view name) {
  // Looked up before the lock below, because port() takes mutex_ itself.
  ArrivalLog& arrivals = port(name).arrivals;
  auto source = memory_->create_source(client, name);
  if (source) {
    MutexLock lock(mutex_);
    sources_[*source] = &arrivals;
  }
  return source;
}

Status TimedMemoryBackend::emit(MidiEndpointRef source, std::span<const std::uint8_t> message) {
  // Read before forwarding, so the time spent in delivery is not counted.
  const std::int64_t emitted_at = monotonic_ns();
  Status emitted = memory_->emit(source, message);
  if (!emitted) {
    return emitted;
  }
  ArrivalLog* arrivals = nullptr;
  {
    MutexLock lock(mutex_);
    const auto found = sources_.find(source);
    arrivals = found == sources_.end() ? nullptr : found->second;
  }
  if (arrivals != nullptr) {
    arrivals->take(message, emitted_at);
  }
  return emitted;
}

TimedMemoryBackend::PortLogs& TimedMemoryBackend::port(std::string_view name) {
  MutexLock lock(mutex_);
  auto found = ports_.find(name);
  if (found == ports_.end()) {
    found = ports_.emplace(std::string(name), std::make_unique<PortLogs>()).first;
  }
  // The reference stays valid after unlocking because entries are never erased.
  return *found->second;
}

}  // namespace quorvel::testing_support
