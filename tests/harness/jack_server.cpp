// The harness's JACK adapter: the only test-support file that includes libjack.
#include "harness/jack_server.hpp"

#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "base/spawn.hpp"
#include "base/unique_fd.hpp"

namespace quorvel::testing_support {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string fresh_name(const char* kind) {
  static std::atomic<int> made{0};
  // "qvt" marks what the test suite makes, as the other harness pieces do.
  return "qvt-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(made.fetch_add(1));
}

// True once the process has ended (and has been reaped).
bool reap_if_ended(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Where jackd makes its socket, semaphores and shared memory.
constexpr const char* kJackDirectory = "/dev/shm";

// True once the server named `name` has made its socket (jackd2 calls it
// "jack_<name>_<uid>_0"), so that a client's open reaches it instead of failing at once.
bool socket_made(const std::string& name) {
  return std::filesystem::exists(std::string(kJackDirectory) + "/jack_" + name + "_" +
                                 std::to_string(::getuid()) + "_0");
}

// True once a client can open on the server named `name`; libjack's open waits for the
// server's answer.
bool client_opens(const std::string& name) {
  jack_status_t status{};
  const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): libjack takes the server name so
  jack_client_t* client = jack_client_open("qvt-ready", options, &status, name.c_str());
  if (client == nullptr) {
    return false;
  }
  jack_client_close(client);
  return true;
}

// The bytes of an event in the port buffer that another client wrote. JACK hands port
// buffers from client to client through semaphores in its shared memory, which the race
// detector cannot see; this copy is kept out of its view, so that JACK's handover is not
// reported as a race between the two clients' threads. Byte by byte: a library copy would
// be watched all the same.
__attribute__((no_sanitize("thread"))) std::vector<std::uint8_t> event_bytes(
    const jack_midi_event_t& event) {
  std::vector<std::uint8_t> bytes(event.size);
  for (std::size_t i = 0; i < event.size; ++i) {
    bytes[i] = event.buffer[i];  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
  }
  return bytes;
}

}  // namespace

std::string JackServer::unused_name() { return fresh_name("nojack"); }

Result<JackServer> JackServer::start(JackScheduling scheduling, std::uint32_t period_frames) {
  return launch(fresh_name("jack"), scheduling, period_frames);
}

void JackServer::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait_for_child(pid_);
    pid_ = -1;
  }
}

Status JackServer::restart() {
  kill();
  auto server = launch(name_, scheduling_, period_frames_);
  if (!server) {
    return server.error();
  }
  ::unlink(log_path_.c_str());
  pid_ = std::exchange(server->pid_, -1);
  log_path_ = std::exchange(server->log_path_, {});
  return {};
}

Result<JackServer> JackServer::launch(const std::string& name, JackScheduling scheduling,
                                      std::uint32_t period_frames) {
  const std::string log_path = "/tmp/" + name + ".log";
  UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log) {
    return Error{"cannot write " + log_path};
  }
  // Files the server makes wake the wait for it below (a poll every 20 ms stands in where
  // inotify is missing).
  UniqueFd changes(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (changes && ::inotify_add_watch(changes.get(), kJackDirectory, IN_CREATE | IN_MOVED_TO) < 0) {
    changes.reset();
  }
  auto pid = start_detached(
      {.program = "env",
       // setpriv: the server ends with the thread that started it, even
       // when a test process is killed before it can stop it.
       .arguments = {"JACK_NO_AUDIO_RESERVATION=1", "setpriv", "--pdeathsig", "TERM", "jackd",
                     scheduling == JackScheduling::realtime ? "--realtime" : "--no-realtime",
                     "--sync", "-n", name, "-d", "dummy", "-r", "48000", "-p",
                     std::to_string(period_frames)},
       .standard_output = log.get(),
       .standard_error = log.get()});
  if (!pid) {
    ::unlink(log_path.c_str());
    return Error{"jackd could not be started: " + pid.error().text};
  }
  JackServer server(*pid, name, log_path, scheduling, period_frames);
  // Ready once a client can open on it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap_if_ended(server.pid_)) {
      server.pid_ = -1;
      return Error{"jackd ended at start-up: " + read_file(log_path)};
    }
    if (socket_made(name) && client_opens(name)) {
      // Every JACK client of this process made from now on uses this server. Tests
      // start their server before any thread of theirs reads the environment.
      ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
      return server;
    }
    pollfd wake{.fd = changes ? changes.get() : -1, .events = POLLIN};
    if (::poll(&wake, 1, 20) > 0) {
      std::array<char, 4096> events{};
      while (::read(changes.get(), events.data(), events.size()) > 0) {
      }
    }
  }
  return Error{"jackd did not answer within 10 s: " + read_file(log_path)};
}

JackServer::JackServer(JackServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      name_(std::move(other.name_)),
      log_path_(std::move(other.log_path_)),
      scheduling_(other.scheduling_),
      period_frames_(other.period_frames_) {
  other.log_path_.clear();
}

JackServer::~JackServer() { stop(); }

void JackServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool ended = false;
    while (!(ended = reap_if_ended(pid_)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      (void)wait_for_child(pid_);
    }
    pid_ = -1;
  }
  if (!log_path_.empty()) {
    ::unlink(log_path_.c_str());
    log_path_.clear();
  }
}

Result<std::vector<JackPortInfo>> JackServer::ports() const {
  auto listed = run_and_capture("jack_lsp", {"-s", name_, "-p"});
  if (!listed) {
    return listed.error();
  }
  if (listed->exit_status != 0) {
    return Error{"jack_lsp: " + listed->standard_error};
  }
  // A port name on its own line, then "\tproperties: input,..." for it.
  std::vector<JackPortInfo> ports;
  std::istringstream lines(listed->standard_output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      continue;
    }
    if (line[0] != '\t') {
      ports.push_back({line});
    } else if (!ports.empty() && line.find("properties:") != std::string::npos) {
      ports.back().is_input = line.find("input") != std::string::npos;
      ports.back().is_output = line.find("output") != std::string::npos;
    }
  }
  return ports;
}

Status JackServer::connect(const std::string& output, const std::string& input) const {
  auto run = run_and_capture("jack_connect", {"-s", name_, output, input});
  if (!run) {
    return run.error();
  }
  if (run->exit_status != 0) {
    return Error{"jack_connect " + output + " " + input + ": " + run->standard_error +
                 run->standard_output};
  }
  return {};
}

struct JackMidiPeer::State {
  jack_client_t* client = nullptr;
  jack_port_t* output = nullptr;
  jack_port_t* input = nullptr;

  Mutex mutex;
  CondVar arrived;
  struct Outgoing {
    std::vector<std::uint8_t> bytes;
    jack_nframes_t frame = 0;
  };
  std::deque<Outgoing> to_send GUARDED_BY(mutex);
  struct Periodic {
    std::vector<std::uint8_t> bytes;
    std::chrono::nanoseconds period{};
    std::uint32_t count = 0;
    std::uint32_t played = 0;
    std::optional<jack_time_t> start;  // the first cycle's, on JACK's clock
  };
  Periodic periodic GUARDED_BY(mutex);
  std::vector<std::uint32_t> sent_frames GUARDED_BY(mutex);
  std::deque<JackMidiPeer::Arrival> received GUARDED_BY(mutex);

  // The JACK process thread. A test peer may take a short lock here.
  static int process(jack_nframes_t frames, void* self) {
    auto* state = static_cast<State*>(self);
    void* out = jack_port_get_buffer(state->output, frames);
    void* in = jack_port_get_buffer(state->input, frames);
    jack_midi_clear_buffer(out);
    const jack_nframes_t first_frame = jack_last_frame_time(state->client);
    MutexLock lock(state->mutex);
    bool wrote = false;
    jack_nframes_t at = 0;
    while (!state->to_send.empty()) {
      const auto& event = state->to_send.front();
      at = std::min(std::max(at, event.frame), frames - 1);
      if (jack_midi_event_write(out, at, event.bytes.data(), event.bytes.size()) != 0) {
        if (!wrote) {
          state->to_send.pop_front();  // larger than an empty port buffer holds: never fits
          continue;
        }
        break;  // buffer full: the rest goes next cycle
      }
      wrote = true;
      state->sent_frames.push_back(first_frame + at);
      state->to_send.pop_front();
    }
    Periodic& periodic = state->periodic;
    if (periodic.played < periodic.count && !periodic.start) {
      periodic.start = jack_frames_to_time(state->client, first_frame);
    }
    while (periodic.played < periodic.count) {
      const auto since_start = static_cast<jack_time_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(periodic.played * periodic.period)
              .count());
      const jack_nframes_t frame =
          jack_time_to_frames(state->client, *periodic.start + since_start);
      const auto ahead = static_cast<std::int32_t>(frame - first_frame);
      if (ahead >= static_cast<std::int32_t>(frames)) {
        break;
      }
      at = std::max(at, static_cast<jack_nframes_t>(std::max(ahead, 0)));
      (void)jack_midi_event_write(out, at, periodic.bytes.data(), periodic.bytes.size());
      ++periodic.played;
    }
    const jack_nframes_t count = jack_midi_get_event_count(in);
    const auto now =
        count > 0 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    for (jack_nframes_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, in, i) == 0) {
        state->received.push_back({event_bytes(event), now, first_frame + event.time});
      }
    }
    if (count > 0) {
      state->arrived.notify_all();
    }
    return 0;
  }
};

Result<std::unique_ptr<JackMidiPeer>> JackMidiPeer::open(const std::string& client_name) {
  auto state = std::make_unique<State>();
  jack_status_t status{};
  state->client = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
  if (state->client == nullptr) {
    return Error{"cannot open JACK client " + client_name + " (status " +
                 std::to_string(static_cast<unsigned>(status)) + ")"};
  }
  std::unique_ptr<JackMidiPeer> peer(new JackMidiPeer(std::move(state)));
  State& s = *peer->state_;
  s.output = jack_port_register(s.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  s.input = jack_port_register(s.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (s.output == nullptr || s.input == nullptr ||
      jack_set_process_callback(s.client, &State::process, &s) != 0 ||
      jack_activate(s.client) != 0) {
    return Error{"cannot set up JACK client " + client_name};
  }
  return peer;
}

JackMidiPeer::JackMidiPeer(std::unique_ptr<State> state) : state_(std::move(state)) {}

JackMidiPeer::~JackMidiPeer() {
  if (state_->client != nullptr) {
    jack_client_close(state_->client);  // waits for the process thread to end
  }
}

std::string JackMidiPeer::output_port() const { return jack_port_name(state_->output); }
std::string JackMidiPeer::input_port() const { return jack_port_name(state_->input); }

void JackMidiPeer::send(std::vector<std::uint8_t> event, std::uint32_t frame) {
  MutexLock lock(state_->mutex);
  state_->to_send.push_back({std::move(event), frame});
}

void JackMidiPeer::play_every(std::vector<std::uint8_t> event, std::chrono::nanoseconds period,
                              std::uint32_t count) {
  MutexLock lock(state_->mutex);
  state_->periodic = {std::move(event), period, count, 0, std::nullopt};
}

bool JackMidiPeer::playing() const {
  MutexLock lock(state_->mutex);
  return state_->periodic.played < state_->periodic.count;
}

std::vector<std::uint32_t> JackMidiPeer::sent_frames() const {
  MutexLock lock(state_->mutex);
  return state_->sent_frames;
}

std::optional<std::vector<std::uint8_t>> JackMidiPeer::receive(std::chrono::milliseconds timeout) {
  auto arrival = receive_timed(timeout);
  if (!arrival) {
    return std::nullopt;
  }
  return std::move(arrival->bytes);
}

std::optional<JackMidiPeer::Arrival> JackMidiPeer::receive_timed(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(state_->mutex);
  while (state_->received.empty()) {
    if (!state_->arrived.wait_until(state_->mutex, deadline)) {
      return std::nullopt;
    }
  }
  auto arrival = std::move(state_->received.front());
  state_->received.pop_front();
  return arrival;
}

}  // namespace quorvel::testing_support
