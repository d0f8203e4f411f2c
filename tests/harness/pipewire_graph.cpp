/*
 * Runs a private PipeWire daemon on a given host and drives it through its command line tools. The
 * runtime directory ties everything together: the daemon puts its socket and log there, and each
 * tool is pointed at it through XDG_RUNTIME_DIR, so that both meet in the same graph. The daemon
 * has to be up before ports are listed or linked, which start() and restart() ensure by waiting
 * for the socket. Results come from parsing the tools' text output.
 */
#include "harness/pipewire_graph.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

namespace quorvel::testing_support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSocket = "pipewire-0";
constexpr const char* kLog = "pipewire.log";
// The daemon is up in well under a second; a sanitizer run on a busy machine is slower.
constexpr auto kStartWait = 20s;
constexpr auto kLinkWait = 20s;

// Looks for an executable file in each PATH folder, as a shell would, with a fixed list when PATH
// is unset. Empty entries are skipped.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read only
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && ::access((fs::path(folder) / program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// The id of the link from `output` to `input` in what "pw-link --links --id" lists: each
// output port on a line of its own ("  35 seq:out"), each of its links below it
// ("  37   |->   32 midi-monitor:input").
std::optional<std::string> link_id(const std::string& listing, const std::string& output,
                                   const std::string& input) {
  std::istringstream lines(listing);
  std::string port;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string id;
    std::string arrow;
    words >> id;
    // A line without an arrow names the output port that the link lines after it belong to. With
    // "35 seq:out" followed by "37 |-> 32 midi-monitor:input", port becomes "seq:out" and the
    // second line yields link id "37". Names are read to the end of the line because they may
    // contain spaces.
    if (line.find("|->") == std::string::npos) {
      std::getline(words >> std::ws, port);
      continue;
    }
    std::string target_id;
    std::string target;
    words >> arrow >> target_id >> std::ws;
    std::getline(words, target);
    if (port == output && target == input) {
      return id;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string PipeWireGraph::missing_programs() {
  std::string missing;
  for (const char* program : {"pipewire", "pw-link", "pw-cli", "pw-jack"}) {
    if (!on_path(program)) {
      missing += (missing.empty() ? "" : ", ") + std::string(program);
    }
  }
  return missing;
}

Result<PipeWireGraph> PipeWireGraph::start(AvahiHost& host, fs::path runtime_directory) {
  std::error_code error;
  // Succeeds when the directory already exists; the mode is then set either way, so that only the
  // owner can enter.
  fs::create_directories(runtime_directory, error);
  if (error || ::chmod(runtime_directory.c_str(), 0700) != 0) {
    return Error{"cannot make the runtime directory " + runtime_directory.string()};
  }
  PipeWireGraph graph(host, std::move(runtime_directory));
  // On failure the local graph's destructor stops a daemon that was started but never made its
  // socket.
  if (Status launched = graph.launch(); !launched) {
    return launched.error();
  }
  return graph;
}

Status PipeWireGraph::launch() {
  // The exec replaces the shell with pipewire, so no shell stands between the process handle and
  // the daemon. The log is appended to, so it keeps the output from before a restart.
  auto daemon = host_->start_process(
      "env", {"-u", "JACK_DEFAULT_SERVER", "XDG_RUNTIME_DIR=" + runtime_directory_.string(), "sh",
              "-c", "exec pipewire >>\"$XDG_RUNTIME_DIR/" + std::string(kLog) + "\" 2>&1"});
  if (!daemon) {
    return Error{"pipewire could not be started: " + daemon.error().text};
  }
  daemon_.emplace(std::move(*daemon));
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // The socket file is the sign of readiness, which is why restart() must remove an old one
    // before it launches again.
    if (fs::exists(runtime_directory_ / kSocket)) {
      return {};
    }
    std::this_thread::sleep_for(20ms);
  }
  return Error{"pipewire made no socket within 20 s: " + log()};
}

void PipeWireGraph::stop() {
  // Does nothing without a daemon, so it may be called repeatedly, as when the destructor follows
  // an explicit stop.
  if (daemon_) {
    (void)daemon_->terminate();
    daemon_.reset();
  }
}

Status PipeWireGraph::restart() {
  stop();
  // What the old daemon left, which would pass for the new one's socket.
  std::error_code error;
  // The error code is deliberately ignored: a file that is already gone is no obstacle.
  fs::remove(runtime_directory_ / kSocket, error);
  fs::remove(runtime_directory_ / (std::string(kSocket) + ".lock"), error);
  return launch();
}

PipeWireGraph::PipeWireGraph(PipeWireGraph&& other) noexcept
    : host_(other.host_),
      runtime_directory_(std::move(other.runtime_directory_)),
      daemon_(std::move(other.daemon_)) {
  // A moved-from optional still holds a value, so without this the destructor of the old object
  // would call terminate() on a process handle it no longer owns.
  other.daemon_.reset();
}

PipeWireGraph::~PipeWireGraph() { stop(); }

// Builds the arguments for "env", without "env" itself. JACK_DEFAULT_SERVER is unset first, so an
// inherited server name cannot divert the client from this graph.
std::vector<std::string> PipeWireGraph::jack_client(const std::vector<std::string>& command) const {
  std::vector<std::string> arguments = {
      "-u", "JACK_DEFAULT_SERVER", "XDG_RUNTIME_DIR=" + runtime_directory_.string(), "pw-jack"};
  arguments.insert(arguments.end(), command.begin(), command.end());
  return arguments;
}

Result<CapturedRun> PipeWireGraph::run_tool(const std::vector<std::string>& command) const {
  std::vector<std::string> arguments = {"XDG_RUNTIME_DIR=" + runtime_directory_.string()};
  arguments.insert(arguments.end(), command.begin(), command.end());
  auto run = host_->run("env", arguments);
  if (!run) {
    return run.error();
  }
  // A non-zero exit becomes an error carrying the command and both output streams, so callers that
  // get a result can parse its output directly.
  if (run->exit_status != 0) {
    std::string line;
    for (const std::string& word : command) {
      line += (line.empty() ? "" : " ") + word;
    }
    return Error{line + " failed (" + std::to_string(run->exit_status) +
                 "): " + run->standard_error + run->standard_output};
  }
  return run;
}

Result<std::vector<std::string>> PipeWireGraph::ports(bool outputs) const {
  auto listed = run_tool({"pw-link", outputs ? "--output" : "--input"});
  if (!listed) {
    return listed.error();
  }
  std::vector<std::string> names;
  std::istringstream lines(listed->standard_output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) {
      names.push_back(line);
    }
  }
  return names;
}

Status PipeWireGraph::link(const std::string& output, const std::string& input) const {
  auto linked = run_tool({"pw-link", output, input});
  if (!linked) {
    return linked.error();
  }
  // pw-link returns once the link exists; the graph carries MIDI over it once it has
  // agreed a format with both nodes ("active"), a moment later.
  const auto deadline = std::chrono::steady_clock::now() + kLinkWait;
  // Keeps the last answer for the time-out message; it stays empty if the link was never listed.
  std::string state;
  while (std::chrono::steady_clock::now() < deadline) {
    auto listed = run_tool({"pw-link", "--links", "--id"});
    if (!listed) {
      return listed.error();
    }
    // A link not listed yet, or a failing pw-cli, is tried again until the deadline, whereas a
    // failing pw-link listing ends the wait at once.
    if (const auto id = link_id(listed->standard_output, output, input)) {
      auto info = run_tool({"pw-cli", "info", *id});
      if (info && info->standard_output.find("state: \"active\"") != std::string::npos) {
        return {};
      }
      state = info ? info->standard_output : info.error().text;
    }
    std::this_thread::sleep_for(20ms);
  }
  return Error{"the link " + output + " -> " + input + " did not become active: " + state};
}

Result<std::string> PipeWireGraph::links() const {
  auto listed = run_tool({"pw-link", "--links"});
  if (!listed) {
    return listed.error();
  }
  return listed->standard_output;
}

std::string PipeWireGraph::log() const {
  // Gives an empty string when the log cannot be opened, so error messages can append it without a
  // check.
  std::ifstream in(runtime_directory_ / kLog);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quorvel::testing_support
