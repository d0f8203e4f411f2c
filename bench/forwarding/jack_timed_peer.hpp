#pragma once
// JackTimedPeer: an outside JACK MIDI application for the forwarding benchmark, timed with
// the JACK clock. As a sender it plays sequence messages (sequence_message.hpp) at a given
// rate, each at the frame where it is due, and notes the JACK time of that frame; as a
// receiver it checks what arrives against the sequence and notes the JACK time of each
// event's frame. One client can do both; the benchmark uses one for each.
//
// Thread contract: the methods are called from one driving thread; the JACK process
// thread plays and listens. They share the run's state under a mutex that the process
// thread only tries (it skips a cycle rather than wait); the driver holds it only between
// runs, to arm a run or to read its results, and watches a run through atomics.
// Times are kept for runs of at most 262,144 messages.

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "base/result.hpp"
#include "harness/sequence_message.hpp"
#include "lab_machines.hpp"

namespace quorvel::bench {

using testing_support::kSequenceSpace;
using testing_support::message_sequence;
using testing_support::sequence_message;
using testing_support::SequenceChecker;
using testing_support::SequenceMessage;

class JackTimedPeer {
 public:
  // What the sender did in its last run.
  struct PlayReport {
    std::uint64_t played = 0;
    std::uint64_t write_failures = 0;  // events the output port's buffer had no room for
    std::uint32_t most_in_one_cycle = 0;
    std::vector<jack_time_t> times;  // per sequence number; kept runs only
  };
  // What the receiver saw since it was last armed.
  struct ArrivalReport {
    SequenceChecker checker;
    std::vector<jack_time_t> times;  // per sequence number, 0 when it did not arrive
  };

  static Result<std::unique_ptr<JackTimedPeer>> open(const std::string& client_name);
  ~JackTimedPeer();
  JackTimedPeer(const JackTimedPeer&) = delete;
  JackTimedPeer& operator=(const JackTimedPeer&) = delete;

  std::string output_port() const;
  std::string input_port() const;
  jack_nframes_t sample_rate() const;
  jack_nframes_t period_frames() const;
  // Whether the server runs its graph with realtime scheduling.
  bool server_is_realtime() const;

  // The server's MIDI ports with all of `flags` (JackPortIsInput, JackPortIsOutput).
  std::vector<std::string> midi_ports(unsigned long flags) const;
  Status connect(const std::string& source, const std::string& destination) const;

  // How a play places its messages: each at the frame where it is due, or somewhere in
  // its own 1/rate of a second, at a frame drawn anew for each (so that the messages fall
  // on every frame of the cycle, as a musician's do).
  enum class Frames { kDue, kRandom };

  // Sender: plays `count` messages at `rate` per second from the next cycle on; a count
  // of 0 ends a play in progress.
  void play(std::uint32_t rate, std::uint64_t count, Frames frames = Frames::kDue);
  bool finished_playing() const { return finished_playing_.load(std::memory_order_acquire); }
  PlayReport play_report();

  // Receiver: forgets earlier arrivals and follows a new sequence from 0.
  void expect();
  std::uint64_t received() const { return received_.load(std::memory_order_acquire); }
  ArrivalReport arrival_report();

  // The xruns the server has told this client of since it opened (each client hears of
  // every xrun of the graph).
  std::uint64_t xruns() const { return xruns_.load(std::memory_order_relaxed); }

 private:
  JackTimedPeer() = default;
  static int process(jack_nframes_t frames, void* self);
  static int on_xrun(void* self);
  void play_cycle(jack_nframes_t frames) REQUIRES(mutex_);
  void listen_cycle(jack_nframes_t frames) REQUIRES(mutex_);

  jack_client_t* client_ = nullptr;
  jack_port_t* output_ = nullptr;
  jack_port_t* input_ = nullptr;

  std::atomic<bool> finished_playing_{true};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> xruns_{0};

  // The run's state (only tried by the process thread).
  Mutex mutex_;
  bool playing_ GUARDED_BY(mutex_) = false;
  bool started_ GUARDED_BY(mutex_) = false;  // the first frame of the play is fixed
  jack_nframes_t first_frame_ GUARDED_BY(mutex_) = 0;
  std::uint32_t rate_ GUARDED_BY(mutex_) = 0;
  std::uint64_t count_ GUARDED_BY(mutex_) = 0;
  Frames frames_ GUARDED_BY(mutex_) = Frames::kDue;
  std::uint64_t next_ GUARDED_BY(mutex_) = 0;
  std::uint64_t write_failures_ GUARDED_BY(mutex_) = 0;
  std::uint32_t most_in_one_cycle_ GUARDED_BY(mutex_) = 0;
  std::vector<jack_time_t> send_times_ GUARDED_BY(mutex_);
  bool listening_ GUARDED_BY(mutex_) = false;
  SequenceChecker checker_ GUARDED_BY(mutex_);
  std::vector<jack_time_t> arrival_times_ GUARDED_BY(mutex_);
};

// Stops a JACK sender's play when it goes out of scope: on every way out the sender falls
// silent before the engines it plays into close their clients (a client closes slowly
// while events stream into it).
class SilenceOnExit {
 public:
  explicit SilenceOnExit(JackTimedPeer& sender) : sender_(sender) {}
  SilenceOnExit(const SilenceOnExit&) = delete;
  SilenceOnExit& operator=(const SilenceOnExit&) = delete;
  ~SilenceOnExit() { sender_.play(1, 0); }

 private:
  JackTimedPeer& sender_;
};

// The latency of each message of the last run that `hear` heard of `play`'s, in
// microseconds on the JACK clock, from the frame it was played at to the frame it arrived
// at; in sequence order.
std::vector<double> jack_latencies_us(JackTimedPeer& play, JackTimedPeer& hear);

// One run through JACK: `play` plays `count` messages at `rate`, then arrivals at `hear`
// are awaited until all are in or they stall; what arrived, and how many out of order.
// An error when the sender cannot finish its play in time, or on a stop request.
Result<Progress> jack_run(JackTimedPeer& play, JackTimedPeer& hear, std::uint32_t rate,
                          std::uint64_t count,
                          JackTimedPeer::Frames frames = JackTimedPeer::Frames::kDue);

}  // namespace quorvel::bench
