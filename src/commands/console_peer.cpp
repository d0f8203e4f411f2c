// console_peer: one machine's engine without its terminal, for system tests that run one
// per simulated machine (discovery must run in a process that sees that machine's system
// bus and host name). It loads the given configuration file with the engine's own
// start-up sequence on the in-memory MIDI system (ports, transports, the receive
// dispatcher, discovery) and then takes console commands from its standard input.
//
// Argument: the path of a configuration file.
// Standard output, one line each: every console line as logged (line breaks inside a
// message written as "\n"), "READY" once the start-up sequence has finished, "ERROR: ..."
// when it failed (status 1).
// Standard input, one line each:
//   quit          stop the test loop and the dispatcher, wait for it, end (also at the end
//                 of input)
//   ?peers        "PEERS {ip} {ip}..." with the peer addresses discovery knows
//   anything else a console command for the interpreter, followed by the line "END"
//                 once it has returned (so "test" ends its output with "END").

#include <signal.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/detached_thread.hpp"
#include "app/quorvel_app.hpp"
#include "base/text.hpp"
#include "commands/command_interpreter.hpp"
#include "console_log/console_log.hpp"
#include "midi_virtual/memory_backend.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDispatcherStopped = "UDP dispatcher stopped";

void print_line(std::string_view text) {
  static std::mutex mutex;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else {
      line.push_back(c);
    }
  }
  std::lock_guard lock(mutex);
  std::cout << line << '\n' << std::flush;
}

int run(std::span<char*> arguments) {
  if (arguments.size() != 1) {
    print_line("ERROR: usage: console_peer CONFIG_FILE");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  auto log = make_bounded_channel<LogMessage>(kLogChannelCapacity);
  set_log_tx(std::move(log.sender));
  auto farewell = make_unbounded_channel<bool>();
  if (!start_detached_thread(
          [log = std::move(log.receiver), farewell = std::move(farewell.sender)]() mutable {
            while (auto message = log.recv()) {
              print_line(message->text);
              if (message->text == kDispatcherStopped) {
                farewell.send(true);
              }
            }
          })) {
    print_line("ERROR: cannot start the console printer");
    return 1;
  }

  QuorvelApp app(std::make_shared<MemoryBackend>("Memory"));
  if (auto loaded = app.load_config(arguments.front()); !loaded) {
    print_line("ERROR: " + loaded.error().text);
    return 1;
  }
  // Through the log channel, so that it follows every line of the start-up.
  send_log(LogMessage::plain("READY"));

  for (std::string line; std::getline(std::cin, line);) {
    if (trim(line) == "quit") {
      break;
    }
    if (trim(line) == "?peers") {
      std::string peers = "PEERS";
      for (const std::string& ip :
           app.discovery ? app.discovery->get_unique_peer_ips() : std::vector<std::string>{}) {
        peers += " " + ip;
      }
      send_log(LogMessage::plain(peers));
      continue;
    }
    process_command(app, line);
    send_log(LogMessage::plain("END"));  // after the command's own lines, on the same channel
  }

  app.test_loop_stop->store(true);
  app.dispatcher_stop->store(true);
  if (app.discovery) {
    app.discovery->shutdown();
  }
  return farewell.receiver.recv_for(30s) ? 0 : 1;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  return quorvel::run(std::span<char*>(argv + 1, static_cast<std::size_t>(argc - 1)));
}
