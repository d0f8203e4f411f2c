// discovery_probe: a DiscoveryManager driven line by line, for tests that run one per
// simulated machine (a manager must run in a process that sees that machine's system
// bus and host name). It starts the manager, prints "READY\t{hostname}" (or
// "ERR\t{text}" and ends with status 1), then reads tab-separated commands:
//   browse | announce | shutdown | quit
//   register NAME MODE ADDRESS PORT
//   session NAME ADDRESS CONTROL_PORT | unsession NAME
//   ips | peers DEVICE | remote LOCAL... | name
// Each command ends with "OK" or "ERR\t{text}"; query answers come first, one per line
// ("IP\t{ip}", "PEER\t{host}\t{mode}", "DEVICE\t{name}\t{host}\t{mode}", "NAME\t{host}"). Console
// lines appear as they are logged: "LOG\t{kind number}\t{text}". Line breaks inside a text are
// written as "\n". "BYE" is the last line.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "base/text.hpp"
#include "console_log/console_log.hpp"
#include "discovery/discovery_manager.hpp"

namespace quorvel {
namespace {

Mutex output_mutex;

void print_line(const std::string& line) {
  std::string escaped;
  for (char c : line) {
    if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped.push_back(c);
    }
  }
  MutexLock lock(output_mutex);
  std::cout << escaped << '\n' << std::flush;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) {
      return fields;
    }
    start = tab + 1;
  }
}

std::optional<std::uint16_t> parse_port(const std::string& text) {
  const auto port = parse_u32(text);
  if (!port || *port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*port);
}

Status run_command(DiscoveryManager& manager, const std::vector<std::string>& words) {
  const std::string& verb = words.front();
  if (verb == "browse") {
    return manager.start_browsing();
  }
  if (verb == "announce") {
    manager.set_announce_peers(true);
    return {};
  }
  if (verb == "shutdown") {
    manager.shutdown();
    return {};
  }
  if (verb == "register" && words.size() == 5) {
    const auto port = parse_port(words[4]);
    if (!port) {
      return Error{"bad port"};
    }
    return manager.register_device(words[1], words[2], words[3], *port);
  }
  if (verb == "session" && words.size() == 4) {
    const auto port = parse_port(words[3]);
    if (!port) {
      return Error{"bad port"};
    }
    return manager.register_session(words[1], words[2], *port);
  }
  if (verb == "unsession" && words.size() == 2) {
    manager.withdraw_session(words[1]);
    return {};
  }
  if (verb == "name") {
    print_line("NAME\t" + manager.hostname());
    return {};
  }
  if (verb == "ips") {
    for (const std::string& ip : manager.get_unique_peer_ips()) {
      print_line("IP\t" + ip);
    }
    return {};
  }
  if (verb == "peers" && words.size() == 2) {
    for (const RemotePeer& peer : manager.get_peers_for_device(words[1])) {
      print_line("PEER\t" + peer.hostname + "\t" + peer.mode);
    }
    return {};
  }
  if (verb == "remote") {
    const std::set<std::string> local(words.begin() + 1, words.end());
    for (const RemoteDevice& device : manager.get_remote_only_devices(local)) {
      for (const RemotePeer& peer : device.peers) {
        print_line("DEVICE\t" + device.device + "\t" + peer.hostname + "\t" + peer.mode);
      }
    }
    return {};
  }
  return Error{"unknown command"};
}

int run() {
  auto channel = make_bounded_channel<LogMessage>(kLogChannelCapacity);
  set_log_tx(std::move(channel.sender));
  std::atomic<bool> stop{false};
  std::thread pump([&, receiver = std::move(channel.receiver)]() mutable {
    while (true) {
      if (auto message = receiver.recv_for(std::chrono::milliseconds(20))) {
        print_line("LOG\t" + std::to_string(static_cast<int>(message->kind)) + "\t" +
                   message->text);
      } else if (stop.load()) {
        return;
      }
    }
  });
  int status = 0;
  {
    auto manager = DiscoveryManager::create();
    if (!manager) {
      print_line("ERR\t" + manager.error().text);
      status = 1;
    } else {
      print_line("READY\t" + manager->hostname());
      std::string line;
      while (std::getline(std::cin, line)) {
        const auto words = split_tabs(line);
        if (words.front() == "quit") {
          break;
        }
        const Status done = run_command(*manager, words);
        print_line(done ? std::string("OK") : "ERR\t" + done.error().text);
      }
    }
  }  // the manager's destruction logs its last lines before the pump stops
  stop.store(true);
  pump.join();
  print_line("BYE");
  return status;
}

}  // namespace
}  // namespace quorvel

int main() { return quorvel::run(); }
