/*
 * Builds a small machine out of Linux namespaces, runs D-Bus and Avahi in it, and drives programs
 * inside it over pipes. Starting goes in two stages: find the process that is number 1 inside,
 * then ask Avahi for its state over the host's own bus until it reports running. Everything run
 * afterwards enters through that init process, so its id must be known first. Both classes own a
 * child process and mark it as gone with -1, which keeps moved-from objects and finished processes
 * from being signalled or waited for again.
 */
#include "harness/avahi_host.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <utility>

#include "harness/namespace_init.hpp"

namespace quorvel::testing_support {
namespace {

using namespace std::chrono_literals;

// Process 1 of the host ($1 is the host name). The tmpfs mounts hide the machine's own
// bus socket and Avahi runtime directory, and vanish with the mount namespace; where the
// machine has no such directories (no daemon ever ran), a private /run holds them. Then
// it reaps orphans, as an init must, so a stopped daemon leaves no zombie behind.
constexpr const char* kDaemonsScript = R"(
hostname "$1" || exit 1
if [ ! -d /run/dbus ] || [ ! -d /run/avahi-daemon ]; then
  mount -t tmpfs -o mode=0755 tmpfs /run || exit 1
  mkdir /run/dbus /run/avahi-daemon || exit 1
fi
mount -t tmpfs -o mode=0755 tmpfs /run/dbus || exit 1
mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon || exit 1
chown avahi:avahi /run/avahi-daemon || exit 1
dbus-daemon --system --fork || exit 1
avahi-daemon -D || exit 1
)";

}  // namespace

// ---- HostProcess -------------------------------------------------------------------

HostProcess::HostProcess(HostProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      buffered_(std::move(other.buffered_)) {}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    (void)finish(5s);
  }
}

// Loops because one write may accept only part of the line. False means the input was already
// closed, as finish does, or a write failed; part of the line may have gone out by then.
bool HostProcess::write_line(const std::string& line) {
  if (!input_) {
    return false;
  }
  const std::string data = line + "\n";
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(input_.get(), data.data() + written, data.size() - written);
    if (n <= 0) {
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Hands out buffered lines before looking at the clock or the pipe, so lines that arrived together
// in one read come back one per call, even with a zero timeout or after the output has ended. Text
// without a final line break is never returned.
std::optional<std::string> HostProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!output_ || left.count() <= 0) {
      return std::nullopt;
    }
    pollfd watched{output_.get(), POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the time left until the fixed
    // deadline decides whether to wait again.
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(output_.get(), buffer.data(), buffer.size());
    if (got <= 0) {
      // Closing the descriptor makes the next pass return nullopt, since no complete line is
      // buffered here.
      output_.reset();
      continue;
    }
    buffered_.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// Closing the input lets a program that reads to the end stop by itself. With a timeout of 5 s,
// SIGTERM follows after about 5 s and SIGKILL after about 8 s. Output that arrives meanwhile is
// read and dropped, so lines a test needs must be read before this call. A second call returns -1
// at once.
int HostProcess::finish(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) {
    return -1;
  }
  input_.reset();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool asked = false;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline && !asked) {
      signal_program(SIGTERM);
      asked = true;
    } else if (now > deadline + 3s) {
      // nsenter passes no signal on: the program itself must go.
      signal_program(SIGKILL);
      ::kill(pid_, SIGKILL);
      // This wait may block, because SIGKILL cannot be caught or ignored.
      reaped = ::waitpid(pid_, &status, 0);
      break;
    }
    // Keep reading, so a chatty program never blocks on a full pipe.
    (void)read_line(10ms);
  }
  const bool exited = reaped == pid_ && WIFEXITED(status);  // a failed wait is no exit
  // The child is reaped or cannot be waited for, so its id must not be used again: the system may
  // give it to another process.
  pid_ = -1;
  return exited ? WEXITSTATUS(status) : -1;
}

int HostProcess::terminate() {
  signal_program(SIGTERM);
  return finish(5s);
}

void HostProcess::signal_program(int signal_number) const {
  if (const pid_t program = first_child_of(pid_); program > 0) {
    ::kill(program, signal_number);
  }
}

// ---- AvahiHost ---------------------------------------------------------------------

Result<AvahiHost> AvahiHost::start(const NetworkLab& lab, std::size_t host, std::string hostname) {
  if (::geteuid() != 0) {
    return Error{"private Avahi daemons need root (namespaces and mounts)"};
  }
  // The lab's prefix is a whole command line: its first word becomes the program to start, and the
  // rest stay in front of the unshare arguments.
  std::vector<std::string> arguments = lab.exec_prefix(host);
  const std::string ip = arguments.front();
  arguments.erase(arguments.begin());
  for (const char* word : {"unshare", "--pid", "--fork", "--mount-proc", "--mount", "--uts",
                           "--propagation", "private", "--", "sh", "-c"}) {
    arguments.emplace_back(word);
  }
  arguments.push_back(std::string(kDaemonsScript) + kReapOrphansForever);
  // With sh -c, the first word after the script becomes $0 and the next one $1, so this
  // placeholder is needed for the host name to arrive as $1.
  arguments.emplace_back("avahi-host");
  arguments.push_back(hostname);
  auto started = start_detached(
      DetachedStart{.program = ip, .arguments = arguments, .standard_error = STDERR_FILENO});
  if (!started) {
    return Error{"cannot start the host: " + started.error().text};
  }
  // From here on the object owns the child, so each error return below also ends whatever has been
  // started.
  AvahiHost made(*started, std::move(hostname));
  // Looks for the init process up to 200 times, 10 ms apart, which gives it about 2 s to appear.
  for (int attempt = 0; attempt < 200 && made.init_process_ <= 0; ++attempt) {
    int status = 0;
    if (::waitpid(made.unshare_process_, &status, WNOHANG) == made.unshare_process_) {
      // The wait above has already reaped the child; -1 keeps the destructor from killing or
      // waiting for that id.
      made.unshare_process_ = -1;
      return Error{"the host's namespaces could not be made"};
    }
    made.init_process_ = first_child_of(made.unshare_process_);
    if (made.init_process_ <= 0) {
      std::this_thread::sleep_for(10ms);
    }
  }
  if (made.init_process_ <= 0) {
    return Error{"the host started no init process"};
  }
  // Avahi is up once it has probed its host name and runs (server state 2).
  std::string last_answer;
  // Up to 150 tries with 100 ms pauses give Avahi at least 15 s. Early failures are expected while
  // the bus or the daemon is still starting, so the last reply is kept only for the error text.
  for (int attempt = 0; attempt < 150; ++attempt) {
    auto state = made.run("dbus-send", {"--system", "--print-reply", "--dest=org.freedesktop.Avahi",
                                        "/", "org.freedesktop.Avahi.Server.GetState"});
    if (state && state->standard_output.find("int32 2") != std::string::npos) {
      return made;
    }
    if (state) {
      last_answer = state->standard_output + state->standard_error;
    }
    std::this_thread::sleep_for(100ms);
  }
  return Error{"avahi-daemon did not come up in the host: " + last_answer};
}

AvahiHost::AvahiHost(AvahiHost&& other) noexcept
    : unshare_process_(std::exchange(other.unshare_process_, -1)),
      init_process_(std::exchange(other.init_process_, -1)),
      hostname_(std::move(other.hostname_)) {}

AvahiHost::~AvahiHost() {
  // True for a moved-from host and for one whose child was already reaped during start.
  if (unshare_process_ < 0) {
    return;
  }
  // Ending process 1 ends every process of the PID namespace: both daemons, and
  // whatever a test started inside.
  if (init_process_ > 0) {
    ::kill(init_process_, SIGKILL);
  } else {
    ::kill(unshare_process_, SIGKILL);
  }
  (void)wait_for_child(unshare_process_);
}

std::vector<std::string> AvahiHost::enter_prefix() const {
  return enter_namespaces_of(init_process_);
}

Result<CapturedRun> AvahiHost::run(const std::string& program,
                                   const std::vector<std::string>& arguments) {
  return run_inside(init_process_, program, arguments);
}

Result<HostProcess> AvahiHost::start_process(const std::string& program,
                                             const std::vector<std::string>& arguments) {
  DetachedStart start = start_inside(init_process_, program, arguments);
  // Standard error is not piped: it goes to the test's own, so the program's messages show up in
  // the test output.
  start.standard_error = STDERR_FILENO;
  auto child = start_piped(std::move(start));
  if (!child) {
    return child.error();
  }
  return HostProcess(child->pid, std::move(child->input), std::move(child->output));
}

Status AvahiHost::rename(const std::string& hostname) {
  auto done = run("hostname", {hostname});
  if (!done || done->exit_status != 0) {
    return Error{"cannot rename the host"};
  }
  // Changed only after the command succeeded, so hostname() keeps matching the name inside the
  // host.
  hostname_ = hostname;
  return {};
}

Status AvahiHost::stop_avahi() {
  auto done = run("avahi-daemon", {"-k"});
  if (!done) {
    return done.error();
  }
  // A command that ran but failed still gives a result, so its exit status needs a check of its
  // own.
  if (done->exit_status != 0) {
    return Error{"avahi-daemon -k: " + done->standard_error};
  }
  return {};
}

}  // namespace quorvel::testing_support
