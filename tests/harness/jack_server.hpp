#pragma once
// A private JACK server for tests of the real MIDI backend, and a small outside JACK
// MIDI application to talk to what the engine creates.
//
// JackServer runs "jackd --no-realtime -n NAME -d dummy -r 48000 -p 256" under a name
// unique to the run (a test that needs longer cycles asks for another period). What jackd needs on
// a machine without sound hardware, learnt here (Debian 12, jackd2 1.9.21): the dummy driver stands
// in for a sound card; as root it runs with realtime scheduling, but "--no-realtime" keeps it
// working where that right is missing (unprivileged containers) and costs nothing for MIDI tests.
// Benchmarks that count xruns ask for JackScheduling::realtime ("-R", the server at SCHED_FIFO 10
// and its clients' process threads just below), the graph a musician plays on;
// JACK_NO_AUDIO_RESERVATION=1 keeps it from asking a session D-Bus for the audio
// device (there is none in CI). Clients find it through JACK_DEFAULT_SERVER, which
// start() sets in this process: start the server before any JACK client is made.
// "--sync" makes the server wait for every client each cycle, so a client slowed down
// by a sanitizer or a busy machine delays MIDI instead of losing it. The server is
// stopped and reaped on destruction, and ends by itself when the thread that started it
// ends (so start it from the test's main thread).
//
// JackMidiPeer is one JACK client with a MIDI output "out" and a MIDI input "in". Each
// send() becomes one JACK MIDI event; each event that arrives is kept as one message.
// Its methods may be called from any thread (the JACK process thread is its own).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvel::testing_support {

struct JackPortInfo {
  std::string name;        // "client:port"
  bool is_input = false;   // applications write into it (a MIDI destination)
  bool is_output = false;  // applications read from it (a MIDI source)
};

enum class JackScheduling { normal, realtime };

class JackServer {
 public:
  static constexpr std::uint32_t kPeriodFrames = 256;
  static Result<JackServer> start(JackScheduling scheduling = JackScheduling::normal,
                                  std::uint32_t period_frames = kPeriodFrames);

  JackServer(JackServer&& other) noexcept;
  JackServer& operator=(JackServer&&) = delete;
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;
  ~JackServer();

  const std::string& name() const { return name_; }

  // Ends the server at once, as a crash would (SIGKILL), and reaps it.
  void kill();
  // Starts a new server under the same name (the old one is killed first if running).
  Status restart();

  // Every port of the server (jack_lsp).
  Result<std::vector<JackPortInfo>> ports() const;
  // Connects an output port to an input port (jack_connect).
  Status connect(const std::string& output, const std::string& input) const;

  // A server name that no server uses, for tests of a missing server.
  static std::string unused_name();

 private:
  static Result<JackServer> launch(const std::string& name, JackScheduling scheduling,
                                   std::uint32_t period_frames);
  JackServer(pid_t pid, std::string name, std::string log_path, JackScheduling scheduling,
             std::uint32_t period_frames)
      : pid_(pid),
        name_(std::move(name)),
        log_path_(std::move(log_path)),
        scheduling_(scheduling),
        period_frames_(period_frames) {}
  void stop();

  pid_t pid_ = -1;
  std::string name_;
  std::string log_path_;
  JackScheduling scheduling_ = JackScheduling::normal;
  std::uint32_t period_frames_ = kPeriodFrames;
};

class JackMidiPeer {
 public:
  static Result<std::unique_ptr<JackMidiPeer>> open(const std::string& client_name);
  ~JackMidiPeer();
  JackMidiPeer(const JackMidiPeer&) = delete;
  JackMidiPeer& operator=(const JackMidiPeer&) = delete;

  // Full port names, as JACK knows them.
  std::string output_port() const;
  std::string input_port() const;

  // Queues one event for the next process cycle (or a later one, when the port buffer is
  // full), to be written at frame `frame` of that cycle (the frame after the last event
  // written in it, if that is later; the last frame at most). An event larger than an
  // empty port buffer holds is dropped.
  void send(std::vector<std::uint8_t> event, std::uint32_t frame = 0);
  // The JACK frame count (jack_last_frame_time plus the event's frame) at which each
  // event sent so far went out, in order.
  std::vector<std::uint32_t> sent_frames() const;
  // Plays `event` `count` times, one every `period` on JACK's clock, each at the frame of
  // its moment, from the next cycle on (as a sequencer plays a MIDI clock); what send()
  // queues goes beside it.
  void play_every(std::vector<std::uint8_t> event, std::chrono::nanoseconds period,
                  std::uint32_t count);
  bool playing() const;
  // The next event that arrived, waiting at most `timeout`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout);
  // The same with the time of the process cycle that took it in (steady_clock, which is
  // CLOCK_MONOTONIC here: comparable with times taken in any simulated machine), and the
  // JACK frame count at which it arrived.
  struct Arrival {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
    std::uint32_t frame = 0;
  };
  std::optional<Arrival> receive_timed(std::chrono::milliseconds timeout);

  struct State;

 private:
  explicit JackMidiPeer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::testing_support
