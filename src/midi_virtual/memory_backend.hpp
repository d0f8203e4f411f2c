#pragma once
// MemoryBackend: a MIDI system in memory, for the tests and benchmarks of everything
// built on MidiManager. The test plays the outside applications: deliver() sends bytes
// into a destination as the system would (the read procedure runs on the calling
// thread), and every message a source emits is recorded and can be waited for.
//
// Its name defaults to "CoreMIDI", the system the manager's texts were first written
// for, so that logic tests see those texts as they stand.
// Thread contract: every operation may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/mutex.hpp"
#include "midi_virtual/message_splitter.hpp"
#include "midi_virtual/midi_backend.hpp"

namespace quorvel {

class MemoryBackend final : public MidiBackend {
 public:
  enum class Operation { kCreateClient, kCreateDestination, kCreateSource, kEmit };

  struct Emission {
    MidiEndpointRef source = 0;
    std::string source_name;
    MidiBytes bytes;
  };

  explicit MemoryBackend(std::string api_name = "CoreMIDI");

  std::string_view api_name() const override { return api_name_; }
  Result<MidiClientRef> create_client(std::string_view name) override;
  Result<MidiEndpointRef> create_destination(MidiClientRef client, std::string_view name,
                                             MidiReadProcedure read) override;
  Result<MidiEndpointRef> create_source(MidiClientRef client, std::string_view name) override;
  Status emit(MidiEndpointRef source, std::span<const std::uint8_t> message) override;
  void dispose_endpoint(MidiEndpointRef endpoint) override;
  void dispose_client(MidiClientRef client) override;
  Result<MidiEndpointList> list_endpoints() override;

  // The next call of `operation` fails with `error_text` (once).
  void fail_next(Operation operation, std::string error_text);

  // An application sends `packet` to the newest live destination named `name`, played at
  // `played_us` (system clock; 0: now). False when there is none.
  bool deliver(std::string_view name, std::span<const std::uint8_t> packet,
               std::uint64_t played_us = 0);

  // Every message emitted so far, in order.
  std::vector<Emission> emissions() const;
  // A channel that receives every later emission from sources named `name`.
  Receiver<MidiBytes> listen(std::string_view name);

  // The live sources and destinations of a name, oldest first; the live clients' names.
  std::vector<MidiEndpointRef> sources_named(std::string_view name) const;
  std::vector<MidiEndpointRef> destinations_named(std::string_view name) const;
  std::vector<std::string> client_names() const;

  // Endpoints of other applications, for the listing (nullopt: no readable name).
  void add_outside_endpoint(bool is_source, std::optional<std::string> name);

  // Plays a system that stalls: every emit waits until the returned hold goes.
  [[nodiscard]] std::unique_ptr<MutexLock> hold_emits() {
    return std::make_unique<MutexLock>(gate_);
  }
  // Plays a system whose read procedures fell behind: `count` more incoming messages lost.
  void overflow_input(std::uint64_t count) {
    input_overflows_.fetch_add(count, std::memory_order_relaxed);
  }
  std::uint64_t input_overflows() const override {
    return input_overflows_.load(std::memory_order_relaxed);
  }

 private:
  // A destination's read procedure, called under its own mutex so that disposal waits
  // for a delivery in progress and none starts afterwards.
  struct Reader {
    explicit Reader(MidiReadProcedure procedure) : read(std::move(procedure)) {}
    Mutex mutex;
    MidiReadProcedure read GUARDED_BY(mutex);
  };
  struct Endpoint {
    bool is_source = false;
    std::optional<std::string> name;
    bool ours = false;  // made through this backend (not an outside application's)
    std::shared_ptr<Reader> reader;
  };
  struct Listener {
    std::string name;
    Sender<MidiBytes> sender;
  };

  std::optional<Error> take_failure(Operation operation) REQUIRES(mutex_);
  std::vector<MidiEndpointRef> ours_named(bool is_source, std::string_view name) const
      EXCLUDES(mutex_);

  const std::string api_name_;
  std::atomic<std::uint64_t> input_overflows_{0};

  mutable Mutex mutex_;
  Mutex gate_;  // held by a test to stall emits; emit() passes through it
  std::uint32_t next_ref_ GUARDED_BY(mutex_) = 1;
  std::map<MidiClientRef, std::string> clients_ GUARDED_BY(mutex_);
  // Ordered: refs grow with creation.
  std::map<MidiEndpointRef, Endpoint> endpoints_ GUARDED_BY(mutex_);
  std::map<Operation, std::string> failures_ GUARDED_BY(mutex_);
  std::vector<Emission> emissions_ GUARDED_BY(mutex_);
  std::vector<Listener> listeners_ GUARDED_BY(mutex_);
};

}  // namespace quorvel
