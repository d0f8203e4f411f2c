#include "harness/isolated_host.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <utility>

#include "harness/namespace_init.hpp"

namespace quorvel::testing_support {
namespace {

using namespace std::chrono_literals;

// Process 1 of the host: gives it a private /tmp that keeps the programs named in its
// arguments (the machine's /tmp stays reachable through descriptor 3 until they are
// copied), and a running loopback; then reaps. It works from "/", since the folder it
// was started in may lie under the /tmp it covers.
std::string init_script() {
  return std::string(R"script(
cd / || exit 1
exec 3</tmp || exit 1
mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
for program in "$@"; do
  case "$program" in
    /tmp/*)
      mkdir -p "$(dirname "$program")" || exit 1
      cp -p "/proc/self/fd/3/${program#/tmp/}" "$program" || exit 1
      ;;
  esac
done
exec 3<&-
ip link set lo up || exit 1
)script") +
         kReapOrphansForever;
}

}  // namespace

Result<IsolatedHost> IsolatedHost::create(const std::vector<std::string>& programs) {
  if (::geteuid() != 0) {
    return Error{"isolated hosts need root (namespaces and mounts)"};
  }
  std::vector<std::string> arguments = {"--pid",   "--fork",      "--mount-proc", "--net",
                                        "--mount", "--uts",       "--",           "sh",
                                        "-c",      init_script(), "init"};
  arguments.insert(arguments.end(), programs.begin(), programs.end());
  auto unshare = start_detached(DetachedStart{.program = "unshare", .arguments = arguments});
  if (!unshare) {
    return Error{"cannot run unshare: " + unshare.error().text};
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    int status = 0;
    if (::waitpid(*unshare, &status, WNOHANG) == *unshare) {
      return Error{"unshare could not create the namespaces"};
    }
    const pid_t init = first_child_of(*unshare);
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
  return enter_namespaces_of(init_process_);
}

Result<CapturedRun> IsolatedHost::run(const std::string& program,
                                      const std::vector<std::string>& arguments) {
  return run_inside(init_process_, program, arguments);
}

}  // namespace quorvel::testing_support
