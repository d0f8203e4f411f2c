#include "bare_jack_client.hpp"

#include <jack/jack.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "child_output.hpp"
#include "harness/monotonic_clock.hpp"
#include "harness/thread_cpu.hpp"

namespace quorvel::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBareRole = "bare";
constexpr auto kReadyWait = 20s;

int fetch_buffer(jack_nframes_t frames, void* port) {
  (void)jack_port_get_buffer(static_cast<jack_port_t*>(port), frames);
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

int run_bare_client(std::span<char* const> /*arguments*/) {
  std::unique_ptr<jack_client_t, ClientCloser> client(
      jack_client_open("bare", JackNoStartServer, nullptr));
  if (!client) {
    reply("error: cannot open a JACK client");
    return 1;
  }
  jack_port_t* port =
      jack_port_register(client.get(), "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (port == nullptr || jack_set_process_callback(client.get(), fetch_buffer, port) != 0 ||
      jack_activate(client.get()) != 0) {
    reply("error: cannot set up the JACK client");
    return 1;
  }
  reply("ready " + std::string(jack_port_name(port)));
  for (std::string line; std::getline(std::cin, line) && line != "quit";) {
    if (line == "cpu") {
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

Result<BareClient> start_bare_client(const std::string& self) {
  auto process = MachineProcess::start(
      {"setpriv", "--pdeathsig", "KILL", self, "--role", std::string(kBareRole)},
      "bare JACK client");
  if (!process) {
    return process.error();
  }
  auto ready = (*process)->await("ready", kReadyWait);
  if (!ready) {
    return ready.error();
  }
  const std::size_t blank = ready->find(' ');
  if (blank == std::string::npos) {
    return Error{"bare JACK client: " + *ready};
  }
  return BareClient{std::move(*process), ready->substr(blank + 1)};
}

}  // namespace quorvel::bench
