// The only file that includes RtMidi.
#include "midi_virtual/rtmidi_backend.hpp"

#include <fcntl.h>

#include <RtMidi.h>

#include <exception>
#include <unordered_map>
#include <utility>

#include "base/mutex.hpp"
#include "base/unique_fd.hpp"
#include "base/wall_clock.hpp"
#if !defined(__APPLE__)
#include "midi_virtual/jack_backend.hpp"
#endif

namespace quorvel {
namespace {

constexpr std::size_t kMaxErrorText = 1024;

// Collects what RtMidi reports through its error callback (instead of throwing or
// writing to standard error). RtMidi may call it from its own threads, hence the mutex.
class ErrorCollector {
 public:
  static void on_error(RtMidiError::Type type, const std::string& text, void* self) noexcept {
    if (type == RtMidiError::DEBUG_WARNING) {
      return;
    }
    auto* collector = static_cast<ErrorCollector*>(self);
    MutexLock lock(collector->mutex_);
    std::string& all = collector->text_;
    if (all.size() < kMaxErrorText) {
      if (!all.empty()) {
        all += "; ";
      }
      all += text.substr(0, kMaxErrorText);
    }
  }

  void clear() {
    MutexLock lock(mutex_);
    text_.clear();
  }

  // What was reported since the last clear, if anything.
  std::optional<std::string> take() {
    MutexLock lock(mutex_);
    if (text_.empty()) {
      return std::nullopt;
    }
    return std::exchange(text_, {});
  }

 private:
  Mutex mutex_;
  std::string text_ GUARDED_BY(mutex_);
};

struct Destination {
  MidiReadProcedure read;
  ErrorCollector errors;
  // Declared last, so destroyed first: closing the port stops the callbacks before
  // the read procedure goes away.
  std::unique_ptr<RtMidiIn> port;
};

struct Source {
  // RtMidi's output side has one producer at a time (the JACK ring buffer).
  Mutex send_mutex;
  ErrorCollector errors;
  std::unique_ptr<RtMidiOut> port PT_GUARDED_BY(send_mutex);
};

// Runs on the MIDI system's thread for every message RtMidi assembles. RtMidi gives only
// the time since the previous message, not the sequencer event's own time stamp, so the
// message is stamped as it is handed over.
void deliver(double /*time_stamp*/, std::vector<unsigned char>* message, void* user) noexcept {
  if (message == nullptr || message->empty()) {
    return;
  }
  try {
    static_cast<Destination*>(user)->read(
        std::span<const std::uint8_t>(message->data(), message->size()), wall_clock_us());
  } catch (...) {
    // Nothing may unwind into the MIDI system's thread; the packet is lost.
  }
}

std::string_view api_display_name(RtMidi::Api api) {
  switch (api) {
    case RtMidi::LINUX_ALSA:
      return "ALSA";
    case RtMidi::UNIX_JACK:
      return "JACK";
    case RtMidi::MACOSX_CORE:
      return "CoreMIDI";
    default:
      return "MIDI";
  }
}

class RtMidiBackend final : public MidiBackend {
 public:
  explicit RtMidiBackend(RtMidi::Api api) : api_(api) {}

  std::string_view api_name() const override { return api_display_name(api_); }

  Result<MidiClientRef> create_client(std::string_view name) override {
    const std::string client_name(name);
    MutexLock lock(mutex_);
    const MidiClientRef ref = next_ref_++;
    clients_.emplace(ref, client_name);
    return ref;
  }

  Result<MidiEndpointRef> create_destination(MidiClientRef client, std::string_view name,
                                             MidiReadProcedure read) override {
    auto client_name = find_client(client);
    if (!client_name) {
      return client_name.error();
    }
    auto destination = std::make_shared<Destination>();
    destination->read = std::move(read);
    try {
      auto port = std::make_unique<RtMidiIn>(api_, *client_name);
      port->setErrorCallback(&ErrorCollector::on_error, &destination->errors);
      // Nothing is filtered: System Exclusive, timing and active sensing all pass.
      port->ignoreTypes(false, false, false);
      port->setCallback(&deliver, destination.get());
      port->openVirtualPort(std::string(name));
      destination->port = std::move(port);
    } catch (const std::exception& error) {
      return Error{error.what()};
    }
    if (auto failure = destination->errors.take()) {
      return Error{*failure};  // `destination` and its half-made port go here
    }
    MutexLock lock(mutex_);
    const MidiEndpointRef ref = next_ref_++;
    destinations_.emplace(ref, std::move(destination));
    return ref;
  }

  Result<MidiEndpointRef> create_source(MidiClientRef client, std::string_view name) override {
    auto client_name = find_client(client);
    if (!client_name) {
      return client_name.error();
    }
    auto source = std::make_shared<Source>();
    try {
      auto port = std::make_unique<RtMidiOut>(api_, *client_name);
      port->setErrorCallback(&ErrorCollector::on_error, &source->errors);
      port->openVirtualPort(std::string(name));
      source->port = std::move(port);
    } catch (const std::exception& error) {
      return Error{error.what()};
    }
    if (auto failure = source->errors.take()) {
      return Error{*failure};
    }
    MutexLock lock(mutex_);
    const MidiEndpointRef ref = next_ref_++;
    sources_.emplace(ref, std::move(source));
    return ref;
  }

  Status emit(MidiEndpointRef ref, std::span<const std::uint8_t> message) override {
    std::shared_ptr<Source> source;
    {
      MutexLock lock(mutex_);
      const auto found = sources_.find(ref);
      if (found == sources_.end()) {
        return Error{"no source " + std::to_string(ref)};
      }
      source = found->second;
    }
    if (message.empty()) {
      return {};  // nothing to deliver; some systems refuse an empty event
    }
    MutexLock send(source->send_mutex);
    source->errors.clear();
    try {
      source->port->sendMessage(message.data(), message.size());
    } catch (const std::exception& error) {
      return Error{error.what()};
    }
    if (auto failure = source->errors.take()) {
      return Error{*failure};
    }
    return {};
  }

  void dispose_endpoint(MidiEndpointRef ref) override {
    std::shared_ptr<Destination> destination;
    std::shared_ptr<Source> source;
    {
      MutexLock lock(mutex_);
      if (const auto found = destinations_.find(ref); found != destinations_.end()) {
        destination = std::move(found->second);
        destinations_.erase(found);
      }
      if (const auto found = sources_.find(ref); found != sources_.end()) {
        source = std::move(found->second);
        sources_.erase(found);
      }
    }
    // Closing a port waits for the system's thread; done outside the lock. A
    // destination is only ever held here, so its callbacks have ended on return.
    destination.reset();
    source.reset();
  }

  void dispose_client(MidiClientRef ref) override {
    MutexLock lock(mutex_);
    clients_.erase(ref);
  }

  Result<MidiEndpointList> list_endpoints() override {
    ErrorCollector errors;
    MidiEndpointList list;
    try {
      RtMidiIn inputs(api_, std::string(kListerName));
      inputs.setErrorCallback(&ErrorCollector::on_error, &errors);
      // What an input can open are the system's sources, and the other way round.
      const unsigned source_count = inputs.getPortCount();
      for (unsigned i = 0; i < source_count; ++i) {
        list.sources.push_back(name_or_nothing(inputs.getPortName(i)));
      }
      RtMidiOut outputs(api_, std::string(kListerName));
      outputs.setErrorCallback(&ErrorCollector::on_error, &errors);
      const unsigned destination_count = outputs.getPortCount();
      for (unsigned i = 0; i < destination_count; ++i) {
        list.destinations.push_back(name_or_nothing(outputs.getPortName(i)));
      }
    } catch (const std::exception& error) {
      return Error{error.what()};
    }
    return list;
  }

 private:
  static constexpr std::string_view kListerName = "Quorvel";

  static std::optional<std::string> name_or_nothing(std::string name) {
    if (name.empty()) {
      return std::nullopt;
    }
    return name;
  }

  Result<std::string> find_client(MidiClientRef ref) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto found = clients_.find(ref);
    if (found == clients_.end()) {
      return Error{"no client " + std::to_string(ref)};
    }
    return found->second;
  }

  const RtMidi::Api api_;

  Mutex mutex_;
  MidiEndpointRef next_ref_ GUARDED_BY(mutex_) = 1;
  std::unordered_map<MidiClientRef, std::string> clients_ GUARDED_BY(mutex_);
  std::unordered_map<MidiEndpointRef, std::shared_ptr<Destination>> destinations_
      GUARDED_BY(mutex_);
  std::unordered_map<MidiEndpointRef, std::shared_ptr<Source>> sources_ GUARDED_BY(mutex_);
};

#if !defined(__APPLE__)
bool alsa_sequencer_opens() {
  const UniqueFd sequencer(::open("/dev/snd/seq", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  return static_cast<bool>(sequencer);
}
#endif

}  // namespace

std::shared_ptr<MidiBackend> make_rtmidi_backend() {
#if defined(__APPLE__)
  return std::make_shared<RtMidiBackend>(RtMidi::MACOSX_CORE);
#else
  // The ALSA sequencer when it can be opened; else JACK, through our own client (one
  // JACK client for all ports, a callback that never locks), which also explains a
  // missing server.
  if (alsa_sequencer_opens()) {
    return std::make_shared<RtMidiBackend>(RtMidi::LINUX_ALSA);
  }
  return make_jack_backend();
#endif
}

MidiSystemFacts probe_midi_system() {
#if defined(__APPLE__)
  return {.kind = MidiSystemFacts::Kind::kCoreMidi};
#else
  if (alsa_sequencer_opens()) {
    return {.kind = MidiSystemFacts::Kind::kAlsaSequencer};
  }
  return probe_jack_system();
#endif
}

std::shared_ptr<MidiBackend> make_jack_midi_backend() {
#if defined(__APPLE__)
  return make_rtmidi_backend();  // JACK is not offered on macOS
#else
  return make_jack_backend();
#endif
}

}  // namespace quorvel
