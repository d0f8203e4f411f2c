// console_peer: one machine's engine reduced to what the console's network commands
// need, for system tests that run one per simulated machine (a discovery manager must
// run in a process that sees that machine's system bus and host name). It opens a
// transport per network port on the shared receive socket, starts the receive
// dispatcher (which answers pings and hands pongs to the latency test), announces the
// ports by DNS-SD and browses for peers; no MIDI device or configuration file is
// involved.
//
// Arguments: --address IPV4 --port NAME:MODE [--port NAME:MODE]...
// Standard output, one line each: every console line as logged (line breaks inside a
// message written as "\n"), "READY" once everything runs, "ERROR: ..." on a failed
// start (status 1).
// Standard input, one line each:
//   quit          stop the dispatcher, wait for it, end (also at the end of input)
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
#include "app/receive_dispatcher.hpp"
#include "base/text.hpp"
#include "commands/command_interpreter.hpp"
#include "console_log/console_log.hpp"
#include "midi_virtual/memory_backend.hpp"
#include "transport/multicast_sockets.hpp"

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

struct Port {
  std::string name;
  std::string mode;
};

struct Options {
  std::string address;
  std::vector<Port> ports;
};

Result<Options> parse_options(std::span<char*> arguments) {
  Options options;
  for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
    const std::string_view flag = arguments[i];
    const std::string value = arguments[i + 1];
    if (flag == "--address") {
      options.address = value;
    } else if (flag == "--port" && value.find(':') != std::string::npos) {
      options.ports.push_back(
          {value.substr(0, value.rfind(':')), value.substr(value.rfind(':') + 1)});
    } else {
      return Error{"unknown argument " + std::string(flag)};
    }
  }
  if (arguments.size() % 2 != 0 || options.address.empty() || options.ports.empty()) {
    return Error{"usage: console_peer --address IPV4 --port NAME:MODE..."};
  }
  return options;
}

Status open_engine(QuorvelApp& app, const Options& options) {
  auto recv_socket = TransportManager::create_recv_socket(options.address);
  if (!recv_socket) {
    return Error{"receive socket: " + recv_socket.error().text};
  }
  app.recv_socket = *recv_socket;
  for (const Port& port : options.ports) {
    auto transport = TransportManager::create(options.address, app.recv_socket);
    if (!transport) {
      return Error{"transport: " + transport.error().text};
    }
    app.transports.insert_or_assign(port.name, std::move(*transport));
  }
  if (Status started = start_receive_dispatcher({.transport = app.transports.begin()->second,
                                                 .pong_sender = app.pong_sender,
                                                 .devices = {},
                                                 .stop = app.dispatcher_stop,
                                                 .instance_id = app.instance_id,
                                                 .receive = {}});
      !started) {
    return started;
  }
  auto discovery = DiscoveryManager::create();
  if (!discovery) {
    return Error{"discovery: " + discovery.error().text};
  }
  app.discovery.emplace(std::move(*discovery));
  if (Status browsing = app.discovery->start_browsing(); !browsing) {
    return browsing;
  }
  for (const Port& port : options.ports) {
    if (Status announced =
            app.discovery->register_device(port.name, port.mode, options.address, kMulticastPort);
        !announced) {
      return announced;
    }
  }
  return {};
}

int run(std::span<char*> arguments) {
  auto options = parse_options(arguments);
  if (!options) {
    print_line("ERROR: " + options.error().text);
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
  if (Status opened = open_engine(app, *options); !opened) {
    print_line("ERROR: " + opened.error().text);
    return 1;
  }
  print_line("READY");

  for (std::string line; std::getline(std::cin, line);) {
    if (trim(line) == "quit") {
      break;
    }
    if (trim(line) == "?peers") {
      std::string peers = "PEERS";
      for (const std::string& ip : app.discovery->get_unique_peer_ips()) {
        peers += " " + ip;
      }
      print_line(peers);
      continue;
    }
    process_command(app, line);
    send_log(LogMessage::plain("END"));  // after the command's own lines, on the same channel
  }

  app.test_loop_stop->store(true);
  app.dispatcher_stop->store(true);
  app.discovery->shutdown();
  return farewell.receiver.recv_for(30s) ? 0 : 1;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  return quorvel::run(std::span<char*>(argv + 1, static_cast<std::size_t>(argc - 1)));
}
