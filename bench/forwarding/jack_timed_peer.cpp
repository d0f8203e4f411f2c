// The forwarding benchmark's JACK adapter: the only bench file that includes libjack.
#include "jack_timed_peer.hpp"

#include <jack/midiport.h>

#include <algorithm>
#include <thread>

namespace quorvel::bench {
namespace {

// Both time tables have one slot per sequence number, so a message's number is its index.
constexpr std::size_t kTimedCapacity = kSequenceSpace;

// An integer of well-mixed bits from `value` (the finaliser of splitmix64).
std::uint64_t mixed(std::uint64_t value) {
  // The products wrap modulo 2^64 by design. 0 maps to 0, so message 0 of a random play stays at
  // its due frame.
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
  return value ^ (value >> 31);
}

}  // namespace

// Activation comes last, because the process callback may run from that moment and needs both
// ports and the tables. On an error return the unique_ptr destroys the half-built peer, and its
// destructor closes the client if one was opened.
Result<std::unique_ptr<JackTimedPeer>> JackTimedPeer::open(const std::string& client_name) {
  std::unique_ptr<JackTimedPeer> peer(new JackTimedPeer());
  {
    // Allocated here, never in the process callback.
    MutexLock lock(peer->mutex_);
    peer->send_times_.assign(kTimedCapacity, 0);
    peer->arrival_times_.assign(kTimedCapacity, 0);
  }
  jack_status_t status{};
  // JackNoStartServer makes this fail when no server runs, instead of launching one.
  peer->client_ = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
  if (peer->client_ == nullptr) {
    return Error{"cannot open JACK client " + client_name + " (status " +
                 std::to_string(static_cast<unsigned>(status)) + ")"};
  }
  peer->output_ =
      jack_port_register(peer->client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  peer->input_ =
      jack_port_register(peer->client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (peer->output_ == nullptr || peer->input_ == nullptr ||
      jack_set_process_callback(peer->client_, &JackTimedPeer::process, peer.get()) != 0 ||
      jack_set_xrun_callback(peer->client_, &JackTimedPeer::on_xrun, peer.get()) != 0 ||
      jack_activate(peer->client_) != 0) {
    return Error{"cannot set up JACK client " + client_name};
  }
  return peer;
}

JackTimedPeer::~JackTimedPeer() {
  if (client_ != nullptr) {
    jack_client_close(client_);  // waits for the process thread
  }
}

std::string JackTimedPeer::output_port() const { return jack_port_name(output_); }
std::string JackTimedPeer::input_port() const { return jack_port_name(input_); }
jack_nframes_t JackTimedPeer::sample_rate() const { return jack_get_sample_rate(client_); }
jack_nframes_t JackTimedPeer::period_frames() const { return jack_get_buffer_size(client_); }

bool JackTimedPeer::server_is_realtime() const { return jack_is_realtime(client_) != 0; }

std::vector<std::string> JackTimedPeer::midi_ports(unsigned long flags) const {
  std::vector<std::string> names;
  // JACK returns null when no port matches, otherwise a null-terminated array that the caller must
  // release with jack_free.
  const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
  if (ports == nullptr) {
    return names;
  }
  for (const char** port = ports; *port != nullptr; ++port) {
    names.emplace_back(*port);
  }
  jack_free(static_cast<void*>(ports));
  return names;
}

Status JackTimedPeer::connect(const std::string& source, const std::string& destination) const {
  // JACK also answers non-zero when the two ports are already connected, so connecting a pair
  // twice is an error here.
  if (jack_connect(client_, source.c_str(), destination.c_str()) != 0) {
    return Error{"cannot connect " + source + " to " + destination};
  }
  return {};
}

// Needs a rate above 0 unless the count is 0, since play_cycle divides by it. The finished flag is
// stored while the lock is held: stored later, it could overwrite the true that a very short play
// had already set, and jack_run would wait until its deadline.
void JackTimedPeer::play(std::uint32_t rate, std::uint64_t count, Frames frames) {
  MutexLock lock(mutex_);
  rate_ = rate;
  count_ = count;
  frames_ = frames;
  next_ = 0;
  write_failures_ = 0;
  most_in_one_cycle_ = 0;
  started_ = false;
  playing_ = count > 0;
  finished_playing_.store(count == 0, std::memory_order_release);
}

JackTimedPeer::PlayReport JackTimedPeer::play_report() {
  MutexLock lock(mutex_);
  // A run of 10,000 messages yields up to 10,000 times, one for each message handled so far; a run
  // longer than the tables yields none, and so no latencies.
  const std::uint64_t kept = count_ <= kTimedCapacity ? next_ : 0;
  return {.played = next_,
          .write_failures = write_failures_,
          .most_in_one_cycle = most_in_one_cycle_,
          .times = {send_times_.begin(), send_times_.begin() + static_cast<std::ptrdiff_t>(kept)}};
}

// Zeroing the table matters because 0 marks a message that did not arrive. Listening stays on
// afterwards, and the count is reset under the lock so that a cycle still holding the old sequence
// cannot publish over it.
void JackTimedPeer::expect() {
  MutexLock lock(mutex_);
  checker_ = {};
  std::fill(arrival_times_.begin(), arrival_times_.end(), 0);
  listening_ = true;
  received_.store(0, std::memory_order_release);
}

JackTimedPeer::ArrivalReport JackTimedPeer::arrival_report() {
  MutexLock lock(mutex_);
  return {.checker = checker_, .times = arrival_times_};
}

// Runs once per JACK period on the process thread. In a skipped cycle nothing is played and the
// input events go unseen, as their buffer lasts only for that cycle; overdue messages go out in
// the next one.
int JackTimedPeer::process(jack_nframes_t frames, void* self) {
  auto* peer = static_cast<JackTimedPeer*>(self);
  // An output buffer must be cleared every cycle, whatever else happens.
  jack_midi_clear_buffer(jack_port_get_buffer(peer->output_, frames));
  if (!peer->mutex_.try_lock()) {
    return 0;  // the driver is arming or reading a run: never wait on this thread
  }
  peer->play_cycle(frames);
  peer->listen_cycle(frames);
  peer->mutex_.unlock();
  return 0;
}

int JackTimedPeer::on_xrun(void* self) {
  static_cast<JackTimedPeer*>(self)->xruns_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Writes every message due in this cycle at its own frame. Message k is due k/rate
// seconds after the first frame of the play.
void JackTimedPeer::play_cycle(jack_nframes_t frames) {
  if (!playing_) {
    return;
  }
  void* buffer = jack_port_get_buffer(output_, frames);
  const jack_nframes_t cycle_start = jack_last_frame_time(client_);
  if (!started_) {
    first_frame_ = cycle_start;
    started_ = true;
  }
  // Unsigned 32-bit subtraction survives a wrap of the frame counter: a first frame of
  // 4,294,967,040 and a cycle start of 256 give 512.
  const std::uint64_t elapsed = static_cast<jack_nframes_t>(cycle_start - first_frame_);
  const std::uint64_t frame_rate = jack_get_sample_rate(client_);
  std::uint32_t written = 0;
  while (next_ < count_) {
    // Multiplying before dividing keeps rounding from adding up: at 48,000 frames and 20,000
    // messages per second, message 1 is due at frame 2 and message 5 at frame 12.
    std::uint64_t due = next_ * frame_rate / rate_;
    if (frames_ == Frames::kRandom) {
      // A frame of its own slot, the same for the same message in every run.
      const std::uint64_t slot = std::max<std::uint64_t>(frame_rate / rate_, 1);
      due += mixed(next_) % slot;
    }
    // With 256 frames and 512 elapsed, frame 767 goes now at offset 255 and frame 768 waits. Due
    // frames never decrease, so the loop can stop here.
    if (due >= elapsed + frames) {
      break;  // a later cycle's
    }
    // A message whose frame has passed (a skipped cycle) goes at the cycle's start.
    const auto offset = static_cast<jack_nframes_t>(due > elapsed ? due - elapsed : 0);
    const SequenceMessage message = sequence_message(next_);
    if (jack_midi_event_write(buffer, offset, message.data(), message.size()) == 0) {
      ++written;
    } else {
      // A failed write is not retried: the message still counts as played and the receiver will
      // miss it.
      ++write_failures_;
    }
    if (count_ <= kTimedCapacity) {
      send_times_[next_] = jack_frames_to_time(client_, cycle_start + offset);
    }
    ++next_;
  }
  most_in_one_cycle_ = std::max(most_in_one_cycle_, written);
  if (next_ == count_) {
    playing_ = false;
    // Finished means handed to the output buffer, not yet heard; jack_run waits for the arrivals
    // separately.
    finished_playing_.store(true, std::memory_order_release);
  }
}

void JackTimedPeer::listen_cycle(jack_nframes_t frames) {
  if (!listening_) {
    return;
  }
  void* buffer = jack_port_get_buffer(input_, frames);
  const jack_nframes_t cycle_start = jack_last_frame_time(client_);
  const jack_nframes_t events = jack_midi_get_event_count(buffer);
  for (jack_nframes_t i = 0; i < events; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, buffer, i) != 0) {
      continue;
    }
    const std::span<const std::uint8_t> bytes(event.buffer, event.size);
    if (checker_.take(bytes)) {
      const std::uint32_t sequence = *message_sequence(bytes);
      // The event's time is an offset into this cycle, converted just as the send time is, so the
      // two can be subtracted.
      arrival_times_[sequence] = jack_frames_to_time(client_, cycle_start + event.time);
    }
  }
  received_.store(checker_.received(), std::memory_order_release);
}

Result<Progress> jack_run(JackTimedPeer& play, JackTimedPeer& hear, std::uint32_t rate,
                          std::uint64_t count, JackTimedPeer::Frames frames) {
  // The receiver is armed first, or the earliest messages could arrive before it listens.
  hear.expect();
  play.play(rate, count, frames);
  // The division drops part seconds, so 100 messages at 1,000 per second count as 0 s; kReplyWait
  // has to cover the remainder.
  const auto deadline = Clock::now() + std::chrono::seconds(count / rate) + kReplyWait;
  while (!play.finished_playing()) {
    if (stop_requested() || Clock::now() > deadline) {
      return Error{"the JACK sender did not finish playing"};
    }
    std::this_thread::sleep_for(kPoll);
  }
  auto waited = wait_for_arrivals(count, [&]() -> Result<Progress> {
    // Faults are given as 0 while waiting, because reading the checker takes the mutex and could
    // cost the process thread a cycle. They are read once afterwards.
    return Progress{hear.received(), 0};
  });
  if (!waited) {
    return waited.error();
  }
  const SequenceChecker checker = hear.arrival_report().checker;
  return Progress{checker.received(), checker.faults()};
}

std::vector<double> jack_latencies_us(JackTimedPeer& play, JackTimedPeer& hear) {
  const JackTimedPeer::PlayReport played = play.play_report();
  const JackTimedPeer::ArrivalReport heard = hear.arrival_report();
  std::vector<double> latencies;
  for (std::size_t sequence = 0; sequence < played.times.size(); ++sequence) {
    if (heard.times[sequence] != 0) {
      // Signed arithmetic keeps an arrival stamped before its send as a small negative number
      // instead of a huge unsigned one.
      latencies.push_back(static_cast<double>(static_cast<std::int64_t>(heard.times[sequence]) -
                                              static_cast<std::int64_t>(played.times[sequence])));
    }
  }
  return latencies;
}

}  // namespace quorvel::bench
