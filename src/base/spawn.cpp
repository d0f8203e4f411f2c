/*
 * Starts child processes through posix_spawnp with their standard streams connected as the caller
 * asks. SpawnSetup gathers stream and directory changes that take effect only in the child, so
 * they must be added before spawn() is called. run_and_capture makes two pipes, drains both and
 * then reaps the child, while start_piped fills in pipe ends and goes through start_detached. Pipe
 * ends are close-on-exec, so the child keeps just the copies placed on its standard descriptors.
 */
#include "base/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"

extern char** environ;  // NOLINT: POSIX

namespace quorvel {
namespace {

// posix_spawn file actions and attributes, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    // A signal mask survives exec, so without this a signal blocked in the calling thread would
    // stay blocked in the child.
    sigset_t empty;
    sigemptyset(&empty);
    ::posix_spawnattr_setsigmask(&attributes_, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Caught signals return to their defaults on exec anyway, but ignored ones stay ignored; an
    // ignored SIGPIPE here would otherwise carry over.
    for (int signal_number : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) {
      sigaddset(&defaults, signal_number);
    }
    ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }

  // The descriptor made by dup2 lacks close-on-exec, so it outlives the exec while the original
  // closes. A negative `fd` opens the null device, for reading on standard input and for writing
  // on the others.
  void connect(int fd, int target) {
    if (fd < 0) {
      ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                         target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    } else {
      ::posix_spawn_file_actions_adddup2(&actions_, fd, target);
    }
  }
  void change_directory(const std::string& directory) {
    ::posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str());
  }

  Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> owned;
    owned.reserve(arguments.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    // The pointers are taken only once `owned` is complete, since a later reallocation could move
    // the strings under them.
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (std::string& argument : owned) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    // posix_spawnp returns the error number instead of setting errno.
    const int error =
        ::posix_spawnp(&child, program.c_str(), &actions_, &attributes_, argv.data(), environ);
    if (error != 0) {
      return Error{program + ": " + errno_text(error)};
    }
    return child;
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  // Setting the flag at creation leaves no gap in which a spawn on another thread could inherit an
  // end and hold the pipe open.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return Error{"pipe: " + errno_text(errno)};
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads both pipes to their ends, whichever has data first, so that neither fills up.
void drain(UniqueFd& out_pipe, UniqueFd& err_pipe, CapturedRun& run) {
  std::array<char, 4096> buffer{};
  while (out_pipe.valid() || err_pipe.valid()) {
    std::array<pollfd, 2> watched{pollfd{out_pipe.get(), POLLIN, 0},
                                  pollfd{err_pipe.get(), POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      // Any event counts, not just POLLIN: a pipe whose writers have gone may report only POLLHUP,
      // and the read below then returns 0. A finished pipe has a negative descriptor, which poll
      // ignores.
      if (watched[i].fd < 0 || watched[i].revents == 0) {
        continue;
      }
      UniqueFd& pipe = i == 0 ? out_pipe : err_pipe;
      std::string& sink = i == 0 ? run.standard_output : run.standard_error;
      const ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
      if (got > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        pipe.reset();
      }
    }
  }
}

}  // namespace

Result<CapturedRun> run_and_capture(const std::string& program,
                                    const std::vector<std::string>& arguments) {
  auto out_pipe = make_pipe();
  auto err_pipe = make_pipe();
  if (!out_pipe) {
    return out_pipe.error();
  }
  if (!err_pipe) {
    return err_pipe.error();
  }
  SpawnSetup setup;
  setup.connect(-1, STDIN_FILENO);
  setup.connect(out_pipe->write_end.get(), STDOUT_FILENO);
  setup.connect(err_pipe->write_end.get(), STDERR_FILENO);
  auto child = setup.spawn(program, arguments);
  if (!child) {
    return child.error();
  }
  // While this process held a write end, the reads in drain would never see the end of the output.
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();
  CapturedRun run;
  drain(out_pipe->read_end, err_pipe->read_end, run);
  // Reaped after draining, because a child blocked on a full pipe would never exit if it were
  // waited for first.
  run.exit_status = wait_for_child(*child);
  return run;
}

Result<pid_t> start_detached(const DetachedStart& start) {
  SpawnSetup setup;
  setup.connect(start.standard_input, STDIN_FILENO);
  setup.connect(start.standard_output, STDOUT_FILENO);
  setup.connect(start.standard_error, STDERR_FILENO);
  if (start.working_directory) {
    setup.change_directory(*start.working_directory);
  }
  return setup.spawn(start.program, start.arguments);
}

Result<PipedChild> start_piped(DetachedStart start, bool error_to_output) {
  auto input = make_pipe();
  if (!input) {
    return input.error();
  }
  auto output = make_pipe();
  if (!output) {
    return output.error();
  }
  // These are borrowed numbers that replace the caller's values; `input` and `output` still own
  // the descriptors and keep them open past the spawn.
  start.standard_input = input->read_end.get();
  start.standard_output = output->write_end.get();
  if (error_to_output) {
    start.standard_error = output->write_end.get();
  }
  auto child = start_detached(start);
  if (!child) {
    return child.error();
  }
  // The child's ends close here, so the output ends when the child (and its children) do.
  return PipedChild{*child, std::move(input->write_end), std::move(output->read_end)};
}

int wait_for_child(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  // A normal exit gives 0 to 255, so -1 cannot be mistaken for one; a failed waitpid, as for a
  // child already reaped, gives -1 too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorvel
