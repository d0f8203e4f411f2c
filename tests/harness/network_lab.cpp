#include "harness/network_lab.hpp"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/errno_text.hpp"
#include "base/spawn.hpp"
#include "base/unique_fd.hpp"

namespace quorvel::testing_support {
namespace {

Status ip(const std::vector<std::string>& arguments) {
  auto run = run_and_capture("ip", arguments);
  if (!run) {
    return run.error();
  }
  if (run->exit_status != 0) {
    std::string command = "ip";
    for (const auto& argument : arguments) {
      command += " " + argument;
    }
    return Error{command + ": " + run->standard_error};
  }
  return {};
}

// A link that was just set up still drops what is sent through it until the kernel's link
// watch has activated it, which can take up to a second on a busy machine: a test that sent
// at once would lose its first datagram now and then.
Status wait_until_up(const std::vector<std::pair<std::string, std::string>>& link_ends) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const auto& [namespace_name, device] : link_ends) {
    while (true) {
      auto shown = run_and_capture("ip", {"-n", namespace_name, "-o", "link", "show", device});
      if (!shown) {
        return shown.error();
      }
      const std::string& line = shown->standard_output;
      if (line.find("state UP") != std::string::npos &&
          line.find("qdisc noop") == std::string::npos) {
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        std::string text = device;
        text += " in " + namespace_name + " did not come up: ";
        text += line;
        return Error{std::move(text)};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return {};
}

// Moves the calling thread into the named network namespace.
Status enter_namespace(const std::string& namespace_name) {
  const std::string path = "/run/netns/" + namespace_name;
  const UniqueFd handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!handle || ::setns(handle.get(), CLONE_NEWNET) != 0) {
    return Error{"cannot enter " + namespace_name + ": " + errno_text(errno)};
  }
  return {};
}

// Turns one offload of a device on or off with the driver's own request, from a thread
// in the device's namespace (interface names are per namespace).
Status set_offload(const std::string& namespace_name, const std::string& device,
                   std::uint32_t command, bool on) {
  Status outcome;
  std::thread([&] {
    outcome = enter_namespace(namespace_name);
    if (!outcome) {
      return;
    }
    const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ethtool_value value{.cmd = command, .data = on ? 1U : 0U};
    ifreq request{};
    device.copy(request.ifr_name, IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&value);
    if (!socket || ::ioctl(socket.get(), SIOCETHTOOL, &request) != 0) {
      outcome = Error{"offload setting of " + device + ": " + errno_text(errno)};
    }
  }).join();
  return outcome;
}

}  // namespace

Result<NetworkLab> NetworkLab::create(std::size_t host_count) {
  if (::geteuid() != 0) {
    return Error{"network namespaces need root"};
  }
  if (host_count > kMaxHosts) {
    return Error{"a lab holds at most " + std::to_string(kMaxHosts) + " hosts"};
  }
  static std::atomic<int> labs_made{0};
  const int serial = labs_made.fetch_add(1);
  // "qvt" marks every namespace of the test suite, so the test command can sweep up
  // whatever a crashed test left behind.
  std::string prefix = "qvt" + std::to_string(::getpid()) + "-" + std::to_string(serial);
  const int subnet = (::getpid() + serial * 7) % 200 + 20;
  NetworkLab lab(prefix, subnet);

  lab.switch_namespace_ = prefix + "-sw";
  if (auto made = ip({"netns", "add", lab.switch_namespace_}); !made) {
    return made.error();
  }
  const std::string& sw = lab.switch_namespace_;
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"-n", sw, "link", "add", kBridge, "type", "bridge", "mcast_snooping", "0"},
           {"-n", sw, "link", "set", kBridge, "up"}}) {
    if (auto done = ip(step); !done) {
      return done.error();
    }
  }
  for (std::size_t i = 0; i < host_count; ++i) {
    const std::string host = prefix + "-h" + std::to_string(i);
    if (auto made = ip({"netns", "add", host}); !made) {
      return made.error();
    }
    lab.hosts_.push_back(host);
    const std::string port = "p" + std::to_string(i);
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"-n", sw, "link", "add", port, "type", "veth", "peer", "name", kInterface, "netns",
              host},
             {"-n", sw, "link", "set", port, "master", kBridge, "up"},
             {"-n", host, "addr", "add", lab.address(i) + "/24", "dev", kInterface},
             {"-n", host, "link", "set", kInterface, "up"},
             {"-n", host, "link", "set", "lo", "up"}}) {
      if (auto done = ip(step); !done) {
        return done.error();
      }
    }
  }
  if (auto up = wait_until_up(lab.link_ends()); !up) {
    return up.error();
  }
  return lab;
}

NetworkLab::NetworkLab(NetworkLab&& other) noexcept
    : prefix_(std::move(other.prefix_)),
      subnet_(other.subnet_),
      switch_namespace_(std::move(other.switch_namespace_)),
      hosts_(std::move(other.hosts_)) {
  other.switch_namespace_.clear();
  other.hosts_.clear();
}

NetworkLab::~NetworkLab() {
  try {
    destroy();
  } catch (...) {
    // Out of memory: the test command's sweep removes what is left behind.
  }
}

void NetworkLab::destroy() {
  for (const std::string& host : hosts_) {
    (void)ip({"netns", "del", host});
  }
  if (!switch_namespace_.empty()) {
    (void)ip({"netns", "del", switch_namespace_});
  }
  hosts_.clear();
  switch_namespace_.clear();
}

std::vector<std::string> NetworkLab::namespace_names() const {
  std::vector<std::string> names = {switch_namespace_};
  names.insert(names.end(), hosts_.begin(), hosts_.end());
  return names;
}

std::string NetworkLab::address(std::size_t host) const {
  return "10.77." + std::to_string(subnet_) + "." + std::to_string(host + 1);
}

void NetworkLab::enter(std::size_t host) const {
  if (!enter_namespace(namespace_name(host))) {
    std::abort();  // a test thread left in the machine's own namespace must not go on
  }
}

void NetworkLab::enter_switch() const {
  if (!enter_namespace(switch_namespace_)) {
    std::abort();  // as enter(): a thread must not watch the machine's own interfaces
  }
}

Status NetworkLab::ip_in(std::size_t host, const std::vector<std::string>& arguments) const {
  std::vector<std::string> command = {"-n", hosts_.at(host)};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return ip(command);
}

std::vector<std::string> NetworkLab::exec_prefix(std::size_t host) const {
  return {"ip", "netns", "exec", namespace_name(host)};
}

std::vector<std::pair<std::string, std::string>> NetworkLab::link_ends() const {
  std::vector<std::pair<std::string, std::string>> ends;
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    ends.emplace_back(switch_namespace_, "p" + std::to_string(i));
    ends.emplace_back(hosts_[i], kInterface);
  }
  return ends;
}

std::set<pid_t> NetworkLab::link_threads() {
  std::set<pid_t> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (std::getline(comm, command) && command.starts_with("napi/")) {
      threads.insert(static_cast<pid_t>(std::stol(name)));
    }
  }
  return threads;
}

Status NetworkLab::set_receive_work(ReceiveWork where) const {
  const bool on_threads = where == ReceiveWork::on_link_threads;
  const std::set<pid_t> threads_before = link_threads();
  for (const auto& [namespace_name, device] : link_ends()) {
    // sysfs shows a namespace's devices only where it is mounted in that namespace, as
    // "ip netns exec" does; the device names are the lab's own.
    const auto set_threaded = [&, &namespace_name = namespace_name, &device = device] {
      return ip({"netns", "exec", namespace_name, "sh", "-c",
                 std::string("echo ") + (on_threads ? "1" : "0") + " > /sys/class/net/" + device +
                     "/threaded"});
    };
    // A veth receives through NAPI only with GRO on, and takes a sender's datagram that
    // way only while the sending end does no TSO. Its NAPI exists only while GRO is on,
    // so the thread is set while it does.
    if (!on_threads) {
      if (Status done = set_threaded(); !done) {
        return done;
      }
    }
    if (Status done = set_offload(namespace_name, device, ETHTOOL_SGRO, on_threads); !done) {
      return done;
    }
    if (Status done = set_offload(namespace_name, device, ETHTOOL_STSO, !on_threads); !done) {
      return done;
    }
    if (on_threads) {
      if (Status done = set_threaded(); !done) {
        return done;
      }
    }
  }
  // A machine's network interrupts preempt every thread of it; the links' threads stand
  // in for them, at the priority a realtime kernel gives its interrupt threads. At a
  // normal priority the data path's realtime threads could keep them off the CPU until
  // a link's ring overflowed, losing datagrams no real LAN would lose.
  for (const pid_t thread : link_threads()) {
    if (threads_before.contains(thread)) {
      continue;
    }
    const sched_param priority{.sched_priority = kLinkThreadPriority};
    if (::sched_setscheduler(thread, SCHED_FIFO, &priority) != 0) {
      return Error{"realtime priority for link thread " + std::to_string(thread) + ": " +
                   errno_text(errno)};
    }
  }
  return {};
}

}  // namespace quorvel::testing_support
