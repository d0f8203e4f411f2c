/*
 * Plays numbered messages through several MIDI outputs of one JACK client at a fixed rate and
 * times their arrival at its inputs. play() arms a run, the process callback then sends what is
 * due and records what is heard, and reports() pairs the two times of each message. The run's
 * state is guarded by a mutex that the callback only tries to take, while progress is published
 * through atomics that can be polled without it. fan_run() goes through the whole order: arm, wait
 * for the players, wait for the arrivals, read the reports.
 */
#include "jack_fan_peer.hpp"

#include <jack/midiport.h>

#include <algorithm>
#include <span>
#include <thread>

namespace quorvel::bench {

using testing_support::interleaved_message;
using testing_support::InterleavedChecker;
using testing_support::SequenceMessage;

Result<std::unique_ptr<JackFanPeer>> JackFanPeer::open(const std::string& client_name,
                                                       std::size_t outputs, std::size_t inputs) {
  if (outputs == 0 || outputs > testing_support::kMaxInterleavedSenders) {
    return Error{"a fan client plays through 1 to " +
                 std::to_string(testing_support::kMaxInterleavedSenders) + " outputs"};
  }
  // Owned from here on, so an early return closes whatever client was opened; the destructor skips
  // a null one.
  std::unique_ptr<JackFanPeer> peer(new JackFanPeer(outputs, inputs));
  jack_status_t status{};
  peer->client_ = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
  if (peer->client_ == nullptr) {
    return Error{"cannot open JACK client " + client_name + " (status " +
                 std::to_string(static_cast<unsigned>(status)) + ")"};
  }
  for (std::size_t i = 0; i < outputs; ++i) {
    peer->outputs_.push_back(jack_port_register(peer->client_, ("out_" + std::to_string(i)).c_str(),
                                                JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0));
  }
  for (std::size_t i = 0; i < inputs; ++i) {
    peer->inputs_.push_back(jack_port_register(peer->client_, ("in_" + std::to_string(i)).c_str(),
                                               JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0));
  }
  const auto missing = [](jack_port_t* port) { return port == nullptr; };
  {
    // Sized before activation, since the callback can run as soon as jack_activate() is called.
    // The port vectors must be complete by then too: process() walks the outputs without the
    // mutex.
    MutexLock lock(peer->mutex_);
    peer->next_.assign(outputs, 0);
    peer->checkers_.assign(inputs, InterleavedChecker(outputs));
  }
  // The checks short-circuit, so a missing port ends the setup before any callback is registered,
  // and activation comes last.
  if (std::any_of(peer->outputs_.begin(), peer->outputs_.end(), missing) ||
      std::any_of(peer->inputs_.begin(), peer->inputs_.end(), missing) ||
      jack_set_process_callback(peer->client_, &JackFanPeer::process, peer.get()) != 0 ||
      jack_set_xrun_callback(peer->client_, &JackFanPeer::on_xrun, peer.get()) != 0 ||
      jack_activate(peer->client_) != 0) {
    return Error{"cannot set up JACK client " + client_name};
  }
  return peer;
}

JackFanPeer::~JackFanPeer() {
  if (client_ != nullptr) {
    jack_client_close(client_);  // waits for the process thread
  }
}

std::string JackFanPeer::output_port(std::size_t output) const {
  return jack_port_name(outputs_.at(output));
}

std::string JackFanPeer::input_port(std::size_t input) const {
  return jack_port_name(inputs_.at(input));
}

std::vector<std::string> JackFanPeer::midi_ports() const {
  std::vector<std::string> names;
  // Null stands for no matching port. The array belongs to the caller, so the names are copied out
  // before jack_free().
  const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, 0);
  if (ports == nullptr) {
    return names;
  }
  for (const char** port = ports; *port != nullptr; ++port) {
    names.emplace_back(*port);
  }
  jack_free(static_cast<void*>(ports));
  return names;
}

Status JackFanPeer::connect(const std::string& source, const std::string& destination) const {
  // JACK also answers nonzero for a connection that already exists, so connecting the same pair
  // twice is an error here.
  if (jack_connect(client_, source.c_str(), destination.c_str()) != 0) {
    return Error{"cannot connect " + source + " to " + destination};
  }
  return {};
}

bool JackFanPeer::server_is_realtime() const { return jack_is_realtime(client_) != 0; }

void JackFanPeer::play(std::uint32_t rate, std::uint64_t count) {
  // Held through the allocations below; cycles that fall into this time clear their outputs and do
  // nothing else.
  MutexLock lock(mutex_);
  rate_ = rate;
  count_ = count;
  std::fill(next_.begin(), next_.end(), 0);
  // Allocated here, never in the process callback.
  played_at_.assign(outputs_count_ * count, 0);
  // Indexed by input, then output, then message: with 2 outputs and 100 messages each, message 5
  // of output 0 at input 1 is at (1 * 2 + 0) * 100 + 5 = 205.
  heard_at_.assign(inputs_count_ * outputs_count_ * count, 0);
  std::fill(checkers_.begin(), checkers_.end(), InterleavedChecker(outputs_count_));
  // Cleared under the mutex, so no cycle can put the previous run's total back before the new run
  // starts.
  in_order_.store(0, std::memory_order_release);
  started_ = false;
  playing_ = count > 0;
  // An empty run is finished at once, because play_cycle() returns early and would never set this.
  finished_playing_.store(count == 0, std::memory_order_release);
}

std::vector<JackFanPeer::InputReport> JackFanPeer::reports() {
  // Cycles that meet this lock do not read their input events, which JACK keeps for one cycle
  // only, so call this once arrivals have ended.
  MutexLock lock(mutex_);
  std::vector<InputReport> all;
  for (std::size_t input = 0; input < inputs_count_; ++input) {
    InputReport report{.checker = checkers_[input], .latencies_us = {}};
    for (std::size_t output = 0; output < outputs_count_; ++output) {
      for (std::uint64_t k = 0; k < count_; ++k) {
        // Zero marks a message that was not heard; it adds no latency and shows only in the
        // checker's counts.
        const jack_time_t heard = heard_at_[(input * outputs_count_ + output) * count_ + k];
        if (heard != 0) {
          report.latencies_us.push_back(
              static_cast<double>(static_cast<std::int64_t>(heard) -
                                  static_cast<std::int64_t>(played_at_[output * count_ + k])));
        }
      }
    }
    all.push_back(std::move(report));
  }
  return all;
}

int JackFanPeer::process(jack_nframes_t frames, void* self) {
  auto* peer = static_cast<JackFanPeer*>(self);
  // Output buffers must be cleared every cycle, whatever else happens.
  for (jack_port_t* output : peer->outputs_) {
    jack_midi_clear_buffer(jack_port_get_buffer(output, frames));
  }
  if (!peer->mutex_.try_lock()) {
    return 0;  // the driver is arming or reading a run: never wait on this thread
  }
  peer->play_cycle(frames);
  peer->listen_cycle(frames);
  peer->mutex_.unlock();
  return 0;
}

int JackFanPeer::on_xrun(void* self) {
  // Relaxed is enough for a bare count that orders no other data.
  static_cast<JackFanPeer*>(self)->xruns_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Writes every message due in this cycle at its own frame: message k of output o is due
// (k + o / outputs) / rate seconds after the first frame of the play.
void JackFanPeer::play_cycle(jack_nframes_t frames) {
  if (!playing_) {
    return;
  }
  const jack_nframes_t cycle_start = jack_last_frame_time(client_);
  if (!started_) {
    first_frame_ = cycle_start;
    started_ = true;
  }
  // Unsigned 32-bit subtraction survives a wrap of JACK's frame counter: from 0xFFFFFF00 to
  // 0x00000100 is 512 frames.
  const std::uint64_t elapsed = static_cast<jack_nframes_t>(cycle_start - first_frame_);
  const std::uint64_t frame_rate = jack_get_sample_rate(client_);
  const std::uint64_t slots_per_second = std::uint64_t{rate_} * outputs_count_;
  bool all_played = true;
  for (std::size_t output = 0; output < outputs_count_; ++output) {
    void* buffer = jack_port_get_buffer(outputs_[output], frames);
    std::uint32_t& next = next_[output];
    while (next < count_) {
      // Computed from the start of the run, so rounding does not add up. At 48,000 frames/s, 1,000
      // messages/s and 4 outputs there are 4,000 slots per second, and message 2 of output 1 is
      // due at (2 * 4 + 1) * 48,000 / 4,000 = frame 108.
      const std::uint64_t due = (next * outputs_count_ + output) * frame_rate / slots_per_second;
      if (due >= elapsed + frames) {
        break;  // a later cycle's
      }
      // A message whose frame has passed (a skipped cycle) goes at the cycle's start.
      const auto offset = static_cast<jack_nframes_t>(due > elapsed ? due - elapsed : 0);
      const SequenceMessage message = interleaved_message(output, next, outputs_count_);
      (void)jack_midi_event_write(buffer, offset, message.data(), message.size());
      // The time of the event's frame, not of this call, so the callback's own wake-up delay stays
      // out of the latency. A message sent late counts from the frame it was given.
      played_at_[output * count_ + next] = jack_frames_to_time(client_, cycle_start + offset);
      ++next;
    }
    all_played = all_played && next == count_;
  }
  if (all_played) {
    playing_ = false;
    // Says that the last message was handed to its port, not that it arrived.
    finished_playing_.store(true, std::memory_order_release);
  }
}

void JackFanPeer::listen_cycle(jack_nframes_t frames) {
  const jack_nframes_t cycle_start = jack_last_frame_time(client_);
  std::uint64_t in_order = 0;
  for (std::size_t input = 0; input < inputs_count_; ++input) {
    void* buffer = jack_port_get_buffer(inputs_[input], frames);
    InterleavedChecker& checker = checkers_[input];
    const jack_nframes_t events = jack_midi_get_event_count(buffer);
    for (jack_nframes_t i = 0; i < events; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0) {
        continue;
      }
      const auto place = checker.take(std::span<const std::uint8_t>(event.buffer, event.size));
      // The bound keeps a position beyond this run from being written outside its row of
      // heard_at_.
      if (place && place->position < count_) {
        heard_at_[(input * outputs_count_ + place->sender) * count_ + place->position] =
            jack_frames_to_time(client_, cycle_start + event.time);
      }
    }
    for (std::size_t output = 0; output < outputs_count_; ++output) {
      // Summed afresh from the checkers each cycle and stored once below, so a polling thread
      // never sees a partial total.
      in_order += checker.received(output) - checker.faults(output);
    }
  }
  in_order_.store(in_order, std::memory_order_release);
}

Result<Progress> fan_run(JackFanPeer& peer, std::uint32_t rate, std::uint64_t count,
                         std::size_t listening) {
  peer.play(rate, count);
  // The division needs a nonzero rate and drops the fraction, which kReplyWait covers: 2,500
  // messages at 1,000/s get 2 + 10 = 12 s.
  const auto deadline = Clock::now() + std::chrono::seconds(count / rate) + kReplyWait;
  while (!peer.finished_playing()) {
    if (stop_requested() || Clock::now() > deadline) {
      return Error{"the JACK players did not finish playing"};
    }
    std::this_thread::sleep_for(kPoll);
  }
  // Each listening input is to hear every output: 100 messages from 4 outputs at 2 inputs make
  // 800.
  const std::uint64_t expected = count * peer.output_count() * listening;
  // received_in_order() counts every input: the ones not listening hear nothing.
  auto waited = wait_for_arrivals(expected, [&]() -> Result<Progress> {
    // Faulty messages are already subtracted, so a run with faults falls short of the expected
    // count and ends by the stall limit.
    return Progress{peer.received_in_order(), 0};
  });
  if (!waited) {
    return waited.error();
  }
  Progress progress;
  const std::vector<JackFanPeer::InputReport> after = peer.reports();
  // The listening inputs must be the first ones. Their totals come from the checkers and, unlike
  // the polled count, include messages out of sequence, with the faults beside them.
  for (std::size_t input = 0; input < std::min(listening, after.size()); ++input) {
    progress.received += after[input].checker.received();
    progress.faults += after[input].checker.faults();
  }
  return progress;
}

}  // namespace quorvel::bench
