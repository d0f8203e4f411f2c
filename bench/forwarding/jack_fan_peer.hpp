#pragma once
// JackFanPeer: an outside JACK MIDI application with many ports, for the scale benchmark,
// timed with the JACK clock. In a run every output plays, output o as sender o of the
// client's outputs (harness/interleaved_sequences.hpp), each message at the frame where
// it is due; output o's messages are due o / outputs of an interval after output 0's, so
// that the senders are spread over the interval as independent players would be. Every
// input follows each output's stream and notes the JACK time of each message that came
// in its sender's order.
//
// Thread contract: the methods are called from one driving thread; the JACK process
// thread plays and listens. They share the run's state under a mutex that the process
// thread only tries (it skips a cycle rather than wait); the driver holds it only to arm
// a run or to read its results, and watches a run through atomics.

#include <jack/jack.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "base/result.hpp"
#include "bench_common.hpp"
#include "harness/interleaved_sequences.hpp"

namespace quorvel::bench {

class JackFanPeer {
 public:
  // A client with ports "out_0"... and "in_0"...; at most kMaxInterleavedSenders outputs.
  static Result<std::unique_ptr<JackFanPeer>> open(const std::string& client_name,
                                                   std::size_t outputs, std::size_t inputs);
  ~JackFanPeer();
  JackFanPeer(const JackFanPeer&) = delete;
  JackFanPeer& operator=(const JackFanPeer&) = delete;

  std::size_t output_count() const { return outputs_count_; }
  std::string output_port(std::size_t output) const;
  std::string input_port(std::size_t input) const;
  // Every MIDI port of the server, by full name.
  std::vector<std::string> midi_ports() const;
  Status connect(const std::string& source, const std::string& destination) const;
  // Whether the server runs its graph with realtime scheduling.
  bool server_is_realtime() const;
  // The server's xruns since this client opened.
  std::uint64_t xruns() const { return xruns_.load(std::memory_order_relaxed); }

  // Plays `count` messages on every output at `rate` per second from the next cycle on,
  // every input forgetting what arrived before; a count of 0 ends a play in progress.
  void play(std::uint32_t rate, std::uint64_t count);
  bool finished_playing() const { return finished_playing_.load(std::memory_order_acquire); }
  // Messages that arrived so far in their sender's order, over every input.
  std::uint64_t received_in_order() const { return in_order_.load(std::memory_order_acquire); }

  // What one input heard in the last run.
  struct InputReport {
    testing_support::InterleavedChecker checker;
    std::vector<double> latencies_us;  // played to heard, on the JACK clock; in-order ones
  };
  std::vector<InputReport> reports();

 private:
  JackFanPeer(std::size_t outputs, std::size_t inputs)
      : outputs_count_(outputs), inputs_count_(inputs) {}
  static int process(jack_nframes_t frames, void* self);
  static int on_xrun(void* self);
  void play_cycle(jack_nframes_t frames) REQUIRES(mutex_);
  void listen_cycle(jack_nframes_t frames) REQUIRES(mutex_);

  const std::size_t outputs_count_;
  const std::size_t inputs_count_;
  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> outputs_;  // set once at opening
  std::vector<jack_port_t*> inputs_;

  std::atomic<bool> finished_playing_{true};
  std::atomic<std::uint64_t> in_order_{0};
  std::atomic<std::uint64_t> xruns_{0};

  // The run's state (only tried by the process thread).
  Mutex mutex_;
  bool playing_ GUARDED_BY(mutex_) = false;
  bool started_ GUARDED_BY(mutex_) = false;  // the first frame of the play is fixed
  jack_nframes_t first_frame_ GUARDED_BY(mutex_) = 0;
  std::uint32_t rate_ GUARDED_BY(mutex_) = 0;
  std::uint64_t count_ GUARDED_BY(mutex_) = 0;
  std::vector<std::uint32_t> next_ GUARDED_BY(mutex_);  // per output
  // When message k of output o was played: [o * count + k].
  std::vector<jack_time_t> played_at_ GUARDED_BY(mutex_);
  std::vector<testing_support::InterleavedChecker> checkers_ GUARDED_BY(mutex_);  // per input
  // When input i heard message k of output o in order: [(i * outputs + o) * count + k].
  std::vector<jack_time_t> heard_at_ GUARDED_BY(mutex_);
};

// One run: every output plays `count` messages at `rate`, then arrivals are awaited
// until each of the first `listening` inputs has all of every output's, or they stall.
// What arrived in order over those inputs, and how many arrivals were out of order. An
// error when the play does not finish in time, or on a stop request.
Result<Progress> fan_run(JackFanPeer& peer, std::uint32_t rate, std::uint64_t count,
                         std::size_t listening);

// Ends a play in progress when it goes out of scope: on every way out the players fall
// silent before the engines they play into close their clients.
class FanSilenceOnExit {
 public:
  explicit FanSilenceOnExit(JackFanPeer& peer) : peer_(peer) {}
  FanSilenceOnExit(const FanSilenceOnExit&) = delete;
  FanSilenceOnExit& operator=(const FanSilenceOnExit&) = delete;
  ~FanSilenceOnExit() { peer_.play(1, 0); }

 private:
  JackFanPeer& peer_;
};

}  // namespace quorvel::bench
