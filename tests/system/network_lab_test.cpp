// The simulated LAN itself: hosts reach each other, and nothing else; the receiving end's
// work moves to the links' own threads and back.

#include "harness/network_lab.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/spawn.hpp"
#include "base/unique_fd.hpp"

namespace quorvel {
namespace {

using testing_support::NetworkLab;

// `port` is in host byte order and is swapped to network order here, so callers pass plain numbers
// such as 40123.
sockaddr_in Endpoint(const std::string& address, std::uint16_t port) {
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr);
  return endpoint;
}

// True means the local kernel accepted all 3 bytes, not that they arrived: UDP reports no
// delivery, so arrival has to be checked with a recv on the other host.
bool SendTo(const UniqueFd& socket, const sockaddr_in& target) {
  return ::sendto(socket.get(), "lab", 3, 0, reinterpret_cast<const sockaddr*>(&target),
                  sizeof target) == 3;
}

// A socket stays in the network namespace it was created in, so the one made inside run_in(1)
// keeps receiving on host 1 when the test later reads it from outside.
UniqueFd Receiver(NetworkLab& lab) {
  return lab.run_in(1, [] {
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in any = Endpoint("0.0.0.0", 40123);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      return UniqueFd();  // nothing arrives, and the test says so
    }
    // Bounds the recv in ExpectCrossing: a lost datagram makes it return -1 after two seconds
    // instead of hanging the test.
    const timeval timeout{2, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return socket;
  });
}

// A datagram from host 0 reaches `receiver` on host 1.
void ExpectCrossing(NetworkLab& lab, const UniqueFd& sender, const UniqueFd& receiver) {
  // Sending first works on a single thread because the receiver is already bound, so the datagram
  // waits in its queue until the recv.
  EXPECT_TRUE(SendTo(sender, Endpoint(lab.address(1), 40123)));
  std::array<char, 16> buffer{};
  EXPECT_EQ(::recv(receiver.get(), buffer.data(), buffer.size(), 0), 3);
}

// Two hosts, a receiver on host 1 and a sender on host 0.
class NetworkLabTest : public testing::Test {
 protected:
  void SetUp() override {
    auto lab = NetworkLab::create(2);
    if (!lab) {
      GTEST_SKIP() << "no network namespaces: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
    receiver_ = Receiver(*lab_);
    sender_ = lab_->run_in(0, [] { return UniqueFd(::socket(AF_INET, SOCK_DGRAM, 0)); });
  }

  // Declared before the sockets, so it is destroyed after them.
  std::optional<NetworkLab> lab_;
  UniqueFd receiver_;
  UniqueFd sender_;
};

TEST_F(NetworkLabTest, HostsReachEachOtherAndNothingElse) {
  ExpectCrossing(*lab_, sender_, receiver_);

  // With no matching route sendto fails at once, so this needs no wait for a datagram that never
  // comes.
  EXPECT_FALSE(SendTo(sender_, Endpoint(NetworkLab::kUnreachableAddress, 40123)))
      << "a host has no route off the lab";
}

// The kernel's link threads running at the lab's interrupt-like priority.
std::size_t LinkThreadsAtInterruptPriority() {
  std::size_t count = 0;
  for (const pid_t id : NetworkLab::link_threads()) {
    sched_param priority{};
    // A thread that ended since it was listed gives -1 here, which is not SCHED_FIFO, so it is
    // left out of the count.
    if (::sched_getscheduler(id) == SCHED_FIFO && ::sched_getparam(id, &priority) == 0 &&
        priority.sched_priority == NetworkLab::kLinkThreadPriority) {
      ++count;
    }
  }
  return count;
}

TEST_F(NetworkLabTest, TheReceivingEndsWorkMovesToTheLinksOwnThreadsAndBack) {
  // Threads come first, so the second pass shows that the setting can also be undone.
  for (const auto where :
       {NetworkLab::ReceiveWork::on_link_threads, NetworkLab::ReceiveWork::on_sending_thread}) {
    const bool on_threads = where == NetworkLab::ReceiveWork::on_link_threads;
    SCOPED_TRACE(on_threads ? "on the links' threads" : "on the sending thread");
    Status set = lab_->set_receive_work(where);
    ASSERT_TRUE(set) << set.error().text;
    for (std::size_t host = 0; host < lab_->host_count(); ++host) {
      std::vector<std::string> command = lab_->exec_prefix(host);
      command.insert(command.end(), {"cat", "/sys/class/net/eth0/threaded"});
      auto threaded = run_and_capture(command.front(), {command.begin() + 1, command.end()});
      ASSERT_TRUE(threaded) << threaded.error().text;
      EXPECT_EQ(threaded->standard_output, on_threads ? "1\n" : "0\n");
    }
    if (on_threads) {
      // Two hosts with two ends per link need at least 4 such threads; more are accepted.
      EXPECT_GE(LinkThreadsAtInterruptPriority(), 2 * lab_->host_count()) << "one per link end";
    }
    ExpectCrossing(*lab_, sender_, receiver_);
  }
}

}  // namespace
}  // namespace quorvel
