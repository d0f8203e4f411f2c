// What open MIDI ports cost a machine while no MIDI flows, on a private JACK server
// (dummy driver, 256 frames at 48 kHz): the CPU of this process over a few seconds for
//   jack_bare_client_cpu_percent     a bare JACK client: one MIDI port, an empty callback
//   jack_idle_cpu_percent_1_port     the device manager on our JACK backend, one BIDIR port
//   jack_idle_cpu_percent_16_ports   the same with sixteen BIDIR ports (32 JACK ports)
//   jack_idle_ratio                  one port over the bare client, measured in the same run
// Percent of one core. Only the MIDI side is measured (no network threads).

#include <jack/jack.h>
#include <jack/midiport.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "harness/jack_server.hpp"
#include "midi_virtual/midi_manager.hpp"
#include "midi_virtual/rtmidi_backend.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kSettle = 1s;
constexpr auto kMeasure = 5s;

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The CPU the process uses, in percent of one core, over kMeasure after kSettle.
double idle_cpu_percent() {
  std::this_thread::sleep_for(kSettle);
  const double before = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 100.0 * (process_cpu_seconds() - before) / wall;
}

int empty_process(jack_nframes_t frames, void* port) {
  (void)jack_port_get_buffer(static_cast<jack_port_t*>(port), frames);
  return 0;
}

struct ClientCloser {
  void operator()(jack_client_t* client) const { jack_client_close(client); }
};

double bare_client_cpu_percent() {
  std::unique_ptr<jack_client_t, ClientCloser> client(
      jack_client_open("bare", JackNoStartServer, nullptr));
  if (!client) {
    return -1;
  }
  jack_port_t* port =
      jack_port_register(client.get(), "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(client.get(), empty_process, port);
  jack_activate(client.get());
  return idle_cpu_percent();
}

double manager_cpu_percent(int ports) {
  quorvel::MidiManager manager(quorvel::make_jack_midi_backend());
  std::vector<quorvel::Receiver<quorvel::StampedMidi>> receivers;
  for (int i = 0; i < ports; ++i) {
    auto created = manager.create_virtual_device("port " + std::to_string(i),
                                                 quorvel::DeviceMode::BIDIR, false);
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().text.c_str());
      return -1;
    }
    receivers.push_back(std::move(*created->receiver));
  }
  return idle_cpu_percent();
}

}  // namespace

int main() {
  auto server = quorvel::testing_support::JackServer::start();
  if (!server) {
    std::fprintf(stderr, "no private JACK server: %s\n", server.error().text.c_str());
    return 1;
  }
  const double bare = bare_client_cpu_percent();
  const double one = manager_cpu_percent(1);
  const double sixteen = manager_cpu_percent(16);
  std::printf("jack_bare_client_cpu_percent: %.3f\n", bare);
  std::printf("jack_idle_cpu_percent_1_port: %.3f\n", one);
  std::printf("jack_idle_cpu_percent_16_ports: %.3f\n", sixteen);
  std::printf("jack_idle_ratio: %.2f\n", bare > 0 ? one / bare : 0.0);
  return 0;
}
