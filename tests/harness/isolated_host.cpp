#include "harness/isolated_host.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <utility>

namespace quorvel::testing_support {
namespace {

using namespace std::chrono_literals;

// Process 1 of the host: gives it a private /tmp and a running loopback, then reaps
// every orphan, as an init must (a stopped engine must not linger as a zombie that
// pgrep still finds).
constexpr const char* kInitScript = R"(
mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
ip link set lo up || exit 1
exec python3 -c '
import os, time
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.05)
'
)";

pid_t find_child_of(pid_t parent) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" +
                         std::to_string(parent) + "/children");
  pid_t child = -1;
  children >> child;
  return child;
}

}  // namespace

Result<IsolatedHost> IsolatedHost::create() {
  if (::geteuid() != 0) {
    return Error{"isolated hosts need root (namespaces and mounts)"};
  }
  auto unshare = start_detached(DetachedStart{
      .program = "unshare",
      .arguments = {"--pid", "--fork", "--mount-proc", "--net", "--mount", "--uts", "--",
                    "sh", "-c", kInitScript},
  });
  if (!unshare) {
    return Error{"cannot run unshare: " + unshare.error().text};
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    int status = 0;
    if (::waitpid(*unshare, &status, WNOHANG) == *unshare) {
      return Error{"unshare could not create the namespaces"};
    }
    const pid_t init = find_child_of(*unshare);
    if (init > 0) {
      IsolatedHost host(*unshare, init);
      // Ready once the init's mounts are in place.
      for (int ready = 0; ready < 100; ++ready) {
        auto probe = host.run("sh", {"-c", "mountpoint -q /tmp && ip link show lo | grep -q UP"});
        if (probe && probe->exit_status == 0) {
          return host;
        }
        std::this_thread::sleep_for(20ms);
      }
      return Error{"the isolated host did not come up"};
    }
    std::this_thread::sleep_for(10ms);
  }
  return Error{"unshare started no init process"};
}

IsolatedHost::IsolatedHost(IsolatedHost&& other) noexcept
    : unshare_process_(std::exchange(other.unshare_process_, -1)),
      init_process_(std::exchange(other.init_process_, -1)) {}

IsolatedHost::~IsolatedHost() {
  if (unshare_process_ < 0) {
    return;
  }
  // Ending process 1 ends every process of the namespace with it.
  ::kill(init_process_, SIGKILL);
  (void)wait_for_child(unshare_process_);
}

std::vector<std::string> IsolatedHost::enter_prefix() const {
  return {"nsenter", "--target", std::to_string(init_process_), "--pid", "--net", "--mount",
          "--uts", "--"};
}

Result<CapturedRun> IsolatedHost::run(const std::string& program,
                                      const std::vector<std::string>& arguments) {
  std::vector<std::string> full = enter_prefix();
  full.push_back(program);
  full.insert(full.end(), arguments.begin(), arguments.end());
  const std::string nsenter = full.front();
  full.erase(full.begin());
  return run_and_capture(nsenter, full);
}

}  // namespace quorvel::testing_support
