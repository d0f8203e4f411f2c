/*
 * Holds both ends of a child process that idles as a JACK client. The parent calls
 * start_bare_client, which launches this program again with the role arguments and waits for its
 * ready line; in the child, is_bare_client_role recognises those arguments and run_bare_client
 * registers the ports, activates the client and then answers commands from standard input.
 * Meanwhile JACK calls touch_buffers each cycle on its own thread, with the port lists as the only
 * state shared between the two threads.
 */
#include "bare_jack_client.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child_output.hpp"
#include "harness/monotonic_clock.hpp"
#include "harness/thread_cpu.hpp"

namespace quorvel::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBareRole = "bare";
constexpr std::string_view kInput = "in";
constexpr std::string_view kOutput = "out";
constexpr auto kReadyWait = 20s;

struct BarePorts {
  std::vector<jack_port_t*> inputs;
  std::vector<jack_port_t*> outputs;
};

// Fetches each input's buffer and clears each output's, as an output must every cycle so
// that its readers do not hear the last events again: the least a MIDI client does.
int touch_buffers(jack_nframes_t frames, void* self) {
  const auto& ports = *static_cast<const BarePorts*>(self);
  for (jack_port_t* input : ports.inputs) {
    (void)jack_port_get_buffer(input, frames);
  }
  for (jack_port_t* output : ports.outputs) {
    jack_midi_clear_buffer(jack_port_get_buffer(output, frames));
  }
  return 0;
}

struct ClientCloser {
  void operator()(jack_client_t* client) const { jack_client_close(client); }
};

}  // namespace

bool is_bare_client_role(std::span<char* const> arguments) {
  return arguments.size() >= 2 && std::string_view(arguments[0]) == "--role" &&
         std::string_view(arguments[1]) == kBareRole;
}

// Arguments after the role: "in" or "out" for each port, in order.
int run_bare_client(std::span<char* const> arguments) {
  // JackNoStartServer makes the open fail when no server is running, instead of launching one.
  std::unique_ptr<jack_client_t, ClientCloser> client(
      jack_client_open("bare", JackNoStartServer, nullptr));
  if (!client) {
    reply("error: cannot open a JACK client");
    return 1;
  }
  BarePorts ports;
  std::string names;
  // Starts past "--role bare". Numbers run across both directions: the arguments "in out" after
  // the role give ports in1 and out2.
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    const bool output = std::string_view(arguments[i]) == kOutput;
    const std::string name = std::string(output ? kOutput : kInput) + std::to_string(i - 1);
    jack_port_t* port = jack_port_register(client.get(), name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                           output ? JackPortIsOutput : JackPortIsInput, 0);
    if (port == nullptr) {
      reply("error: cannot register a JACK port");
      return 1;
    }
    (output ? ports.outputs : ports.inputs).push_back(port);
    names += " " + std::string(jack_port_name(port));
  }
  // Every port is registered before activation, so the lists no longer change once the process
  // callback reads them, and it needs no lock.
  if (jack_set_process_callback(client.get(), touch_buffers, &ports) != 0 ||
      jack_activate(client.get()) != 0) {
    reply("error: cannot set up the JACK client");
    return 1;
  }
  // JACK may rename a client whose name is taken, so the full names are reported from the server
  // rather than assembled by the parent.
  reply("ready" + names);
  for (std::string line; std::getline(std::cin, line) && line != "quit";) {
    if (line == "cpu") {
      // CPU time and clock are read together, so two replies give a share of one core: 20 ms more
      // CPU over 10 s more clock is 0.2 percent.
      reply("cpu " + std::to_string(testing_support::clock_ns(CLOCK_PROCESS_CPUTIME_ID)) + " " +
            std::to_string(testing_support::monotonic_ns()));
    } else if (line == "threads") {
      std::string out = "threads";
      for (const testing_support::ThreadCpu& thread : testing_support::threads_cpu()) {
        out += " " + thread.id + ":" + thread.name + ":" + std::to_string(thread.seconds);
      }
      reply(out);
    } else {
      reply("error: unknown command " + line);
    }
  }
  return 0;
}

Result<BareClient> start_bare_client(const std::string& self, std::span<const BarePort> ports) {
  // setpriv arranges for the kernel to kill the child when its parent dies, then executes this
  // program in its own place.
  std::vector<std::string> command = {"setpriv", "--pdeathsig", "KILL",
                                      self,      "--role",      std::string(kBareRole)};
  for (const BarePort port : ports) {
    command.emplace_back(port == BarePort::output ? kOutput : kInput);
  }
  auto process = MachineProcess::start(command, "bare JACK client");
  if (!process) {
    return process.error();
  }
  auto ready = (*process)->await("ready", kReadyWait);
  if (!ready) {
    return ready.error();
  }
  std::istringstream words(*ready);
  std::string word;
  words >> word;  // "ready"
  BareClient client{std::move(*process), {}};
  while (words >> word) {
    client.ports.push_back(word);
  }
  // Names are split at spaces, so two requested ports need exactly two words after "ready"; any
  // other count is returned as an error with the whole reply.
  if (client.ports.size() != ports.size()) {
    return Error{"bare JACK client: " + *ready};
  }
  return client;
}

}  // namespace quorvel::bench
