#pragma once
// NetworkLab: several simulated machines on one LAN, for tests that send real
// datagrams. Each host is a network namespace with an "eth0" on a bridge that lives in
// a further namespace of the lab's own, so nothing a test sends reaches the machine's
// real interfaces. The hosts have no default route: an address outside the lab's
// subnet is unreachable and a send to it fails locally.
//
// Names are unique to the process; the namespaces are deleted when the lab is
// destroyed. Any number of hosts up to kMaxHosts share the one bridge (a /24 of
// addresses). Needs root; create() says why when it cannot be made.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quorvel::testing_support {

class NetworkLab {
 public:
  static constexpr std::size_t kMaxHosts = 250;
  static Result<NetworkLab> create(std::size_t host_count);

  NetworkLab(NetworkLab&& other) noexcept;
  NetworkLab& operator=(NetworkLab&&) = delete;
  NetworkLab(const NetworkLab&) = delete;
  NetworkLab& operator=(const NetworkLab&) = delete;
  ~NetworkLab();

  std::size_t host_count() const { return hosts_.size(); }
  // The `ip netns` name of a host.
  const std::string& namespace_name(std::size_t host) const { return hosts_.at(host); }
  // Every namespace of the lab: the bridge's, then the hosts'.
  std::vector<std::string> namespace_names() const;
  // The host's IPv4 address on the lab's /24, as text.
  std::string address(std::size_t host) const;
  static constexpr const char* kInterface = "eth0";
  // An address in no host's routing table.
  static constexpr const char* kUnreachableAddress = "198.51.100.77";

  // Runs `work` on a fresh thread that has entered the host's network namespace and
  // returns its result. Sockets made there stay in that namespace wherever they are used.
  template <typename Work>
  auto run_in(std::size_t host, Work&& work) const -> std::invoke_result_t<Work&> {
    using Value = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Value>) {
      std::thread thread([&] {
        enter(host);
        work();
      });
      thread.join();
    } else {
      std::optional<Value> value;
      std::thread thread([&] {
        enter(host);
        value.emplace(work());
      });
      thread.join();
      return std::move(*value);
    }
  }

  // Moves the calling thread into the host's network namespace (aborts if it cannot).
  void enter(std::size_t host) const;
  // Moves the calling thread into the namespace of the bridge, where every host's link
  // ends ("p0", "p1"... on "br0"), to watch what the hosts put on the LAN.
  void enter_switch() const;
  static constexpr const char* kBridge = "br0";

  // Runs "ip -n NAME ARGUMENTS...": changes the host's interfaces while it runs, as a
  // network that comes and goes does.
  Status ip_in(std::size_t host, const std::vector<std::string>& arguments) const;

  // The command prefix that runs a program inside the host ("ip netns exec NAME").
  std::vector<std::string> exec_prefix(std::size_t host) const;

  // Where the receiving end of a link does its work (its network stack, from the link up
  // to the socket). A plain veth does it on the sending thread, inside its send call, so
  // the sending process is charged with the receiving host's work too, as it never is
  // between real machines. On the links' own kernel threads (threaded NAPI, with GRO on
  // and TSO off so that every datagram takes that way), each process is charged with its
  // own work only; a datagram then waits for one more thread to wake. Those threads run
  // at SCHED_FIFO kLinkThreadPriority, as interrupt threads do.
  enum class ReceiveWork { on_sending_thread, on_link_threads };
  static constexpr int kLinkThreadPriority = 50;
  Status set_receive_work(ReceiveWork where) const;
  // The kernel's link threads ("napi/DEVICE-ID") of every device, by process id.
  static std::set<pid_t> link_threads();

 private:
  NetworkLab(std::string prefix, int subnet) : prefix_(std::move(prefix)), subnet_(subnet) {}
  void destroy();
  // Each end of each link, as (namespace, device).
  std::vector<std::pair<std::string, std::string>> link_ends() const;

  std::string prefix_;
  int subnet_ = 0;
  std::string switch_namespace_;
  std::vector<std::string> hosts_;
};

}  // namespace quorvel::testing_support
