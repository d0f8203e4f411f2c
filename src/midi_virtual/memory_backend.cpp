/*
 * Plays a MIDI system in memory: clients and endpoints are map entries under refs drawn from one
 * counter, and messages move by direct calls on the caller's thread. deliver() runs a
 * destination's read procedure, while emit() records a source's message and copies it to the
 * listeners of that name. mutex_ guards the tables; each Reader has a mutex of its own, taken only
 * after mutex_ is released, so that a read procedure can itself emit. A client has to exist before
 * an endpoint is created for it.
 */
#include "midi_virtual/memory_backend.hpp"

#include <utility>

#include "base/wall_clock.hpp"

namespace quorvel {

MemoryBackend::MemoryBackend(std::string api_name) : api_name_(std::move(api_name)) {}

// Finding an entry also removes it, which is what makes a planned failure strike once. The text is
// moved out before the erase destroys it.
std::optional<Error> MemoryBackend::take_failure(Operation operation) {
  const auto found = failures_.find(operation);
  if (found == failures_.end()) {
    return std::nullopt;
  }
  Error error{std::move(found->second)};
  failures_.erase(found);
  return error;
}

void MemoryBackend::fail_next(Operation operation, std::string error_text) {
  MutexLock lock(mutex_);
  failures_[operation] = std::move(error_text);
}

Result<MidiClientRef> MemoryBackend::create_client(std::string_view name) {
  MutexLock lock(mutex_);
  if (auto failure = take_failure(Operation::kCreateClient)) {
    return *failure;
  }
  // Clients and endpoints share this counter: on a new backend the first client gets 1 and a
  // destination made next gets 2. A planned failure returns earlier and uses up no ref.
  const MidiClientRef ref = next_ref_++;
  clients_.emplace(ref, std::string(name));
  return ref;
}

Result<MidiEndpointRef> MemoryBackend::create_destination(MidiClientRef client,
                                                          std::string_view name,
                                                          MidiReadProcedure read) {
  MutexLock lock(mutex_);
  if (auto failure = take_failure(Operation::kCreateDestination)) {
    return *failure;
  }
  if (!clients_.contains(client)) {
    return Error{"no client " + std::to_string(client)};
  }
  auto reader = std::make_shared<Reader>(std::move(read));
  const MidiEndpointRef ref = next_ref_++;
  endpoints_.emplace(ref, Endpoint{false, std::string(name), true, std::move(reader)});
  return ref;
}

Result<MidiEndpointRef> MemoryBackend::create_source(MidiClientRef client, std::string_view name) {
  MutexLock lock(mutex_);
  if (auto failure = take_failure(Operation::kCreateSource)) {
    return *failure;
  }
  if (!clients_.contains(client)) {
    return Error{"no client " + std::to_string(client)};
  }
  const MidiEndpointRef ref = next_ref_++;
  endpoints_.emplace(ref, Endpoint{true, std::string(name), true, nullptr});
  return ref;
}

Status MemoryBackend::emit(MidiEndpointRef source, std::span<const std::uint8_t> message) {
  { MutexLock gate(gate_); }
  // The gate is passed before this lock is taken, so while a test stalls emits the other
  // operations still get mutex_.
  MutexLock lock(mutex_);
  if (auto failure = take_failure(Operation::kEmit)) {
    return *failure;
  }
  const auto found = endpoints_.find(source);
  if (found == endpoints_.end() || !found->second.is_source || !found->second.ours) {
    return Error{"no source " + std::to_string(source)};
  }
  // The name is present because `ours` was checked: create_source() sets one, and only outside
  // endpoints can lack it.
  const std::string& name = *found->second.name;
  MidiBytes bytes(message.begin(), message.end());
  for (auto& listener : listeners_) {
    if (listener.name == name) {
      (void)listener.sender.try_send(bytes);
    }
  }
  emissions_.push_back({source, name, std::move(bytes)});
  return {};
}

void MemoryBackend::dispose_endpoint(MidiEndpointRef endpoint) {
  std::shared_ptr<Reader> reader;
  {
    MutexLock lock(mutex_);
    const auto found = endpoints_.find(endpoint);
    if (found == endpoints_.end()) {
      return;
    }
    reader = std::move(found->second.reader);
    endpoints_.erase(found);
  }
  // mutex_ is released by now. Waiting for the reader while holding it would deadlock with a
  // running read procedure that needs mutex_, for example in emit().
  if (reader) {
    // Waits for a delivery in progress; the procedure (and what it holds) goes now.
    MutexLock lock(reader->mutex);
    reader->read = nullptr;
  }
}

// Endpoints made for the client stay: they keep no client ref and go only through
// dispose_endpoint().
void MemoryBackend::dispose_client(MidiClientRef client) {
  MutexLock lock(mutex_);
  clients_.erase(client);
}

Result<MidiEndpointList> MemoryBackend::list_endpoints() {
  MutexLock lock(mutex_);
  MidiEndpointList list;
  for (const auto& [ref, endpoint] : endpoints_) {
    (endpoint.is_source ? list.sources : list.destinations).push_back(endpoint.name);
  }
  return list;
}

bool MemoryBackend::deliver(std::string_view name, std::span<const std::uint8_t> packet,
                            std::uint64_t played_us) {
  std::shared_ptr<Reader> reader;
  {
    MutexLock lock(mutex_);
    // Walking backwards meets the newest match first: with refs 2 and 5 both named A, 5 gets the
    // packet.
    for (auto it = endpoints_.rbegin(); it != endpoints_.rend(); ++it) {
      const Endpoint& endpoint = it->second;
      if (endpoint.ours && !endpoint.is_source && endpoint.name == name) {
        // The shared copy keeps the Reader alive if the endpoint is disposed between the two
        // locks.
        reader = endpoint.reader;
        break;
      }
    }
  }
  if (!reader) {
    return false;
  }
  MutexLock lock(reader->mutex);
  if (!reader->read) {
    return false;  // disposed meanwhile
  }
  reader->read(packet, played_us != 0 ? played_us : wall_clock_us());
  return true;
}

std::vector<MemoryBackend::Emission> MemoryBackend::emissions() const {
  MutexLock lock(mutex_);
  return emissions_;
}

Receiver<MidiBytes> MemoryBackend::listen(std::string_view name) {
  auto channel = make_unbounded_channel<MidiBytes>();
  MutexLock lock(mutex_);
  // Names are compared at each emit, so a listener may be added before its source exists and also
  // hears later sources of that name.
  listeners_.push_back({std::string(name), std::move(channel.sender)});
  return std::move(channel.receiver);
}

std::vector<MidiEndpointRef> MemoryBackend::ours_named(bool is_source,
                                                       std::string_view name) const {
  MutexLock lock(mutex_);
  std::vector<MidiEndpointRef> refs;
  for (const auto& [ref, endpoint] : endpoints_) {
    if (endpoint.ours && endpoint.is_source == is_source && endpoint.name == name) {
      refs.push_back(ref);
    }
  }
  return refs;
}

std::vector<MidiEndpointRef> MemoryBackend::sources_named(std::string_view name) const {
  return ours_named(true, name);
}

std::vector<MidiEndpointRef> MemoryBackend::destinations_named(std::string_view name) const {
  return ours_named(false, name);
}

std::vector<std::string> MemoryBackend::client_names() const {
  MutexLock lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [ref, name] : clients_) {
    names.push_back(name);
  }
  return names;
}

void MemoryBackend::add_outside_endpoint(bool is_source, std::optional<std::string> name) {
  MutexLock lock(mutex_);
  // With `ours` false the endpoint only shows up in list_endpoints(): emit() refuses it, and
  // deliver() and ours_named() pass over it.
  endpoints_.emplace(next_ref_++, Endpoint{is_source, std::move(name), false, nullptr});
}

}  // namespace quorvel
