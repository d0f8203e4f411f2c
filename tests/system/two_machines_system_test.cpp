// Quorvel end to end, as a newcomer tries it: two simulated machines on one LAN, each
// with its own Avahi daemon and host name, both reaching one private JACK server, and
// on each the real quorvel binary in a pseudo-terminal, started from a "quorvel.ini"
// with the port "keys" (sending on studio-a, receiving on studio-b), a local port and
// discovery. Outside JACK clients play the music applications.
//
// Both engines call their JACK client "Quorvel" and JACK renames the second one, so an
// engine's ports are found by listing the server's ports before and after it starts.
//
// Needs root (namespaces), jackd, avahi-daemon and dbus-daemon; skips with the reason
// otherwise. Waits only bound a wait: nothing here asserts on a time.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness/avahi_host.hpp"
#include "harness/jack_server.hpp"
#include "harness/network_lab.hpp"
#include "harness/pty_session.hpp"
#include "harness/sanitizer_options.hpp"
#include "harness/terminal_screen.hpp"
#include "harness/tree_paths.hpp"
#include "midi_virtual/jack_backend.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AvahiHost;
using testing_support::JackMidiPeer;
using testing_support::JackPortInfo;
using testing_support::JackServer;
using testing_support::NetworkLab;
using testing_support::PtySession;
using testing_support::TerminalScreen;

const std::string kQuorvel = testing_support::built_path(QUORVEL_BINARY);
constexpr int kColumns = 120;
constexpr int kRows = 50;
// mDNS announcing and resolving take seconds; sanitizer builds on a busy machine more.
constexpr auto kPatience = 60s;
constexpr std::string_view kRestore =
    "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?25h";
constexpr const char* kReady = "Quorvel ready. Type 'help' for available commands.";

std::string ConfigWithKeys(const std::string& mode) {
  return "[keys]\nmode = " + mode +
         "\nloopback = off\nnetwork = eth0\n\n"
         "[scratch]\nnetwork = local\n\n"
         "[startup commands]\ndiscovery 3\n";
}

// One machine: its Avahi host, its folder with "quorvel.ini", and the engine running in
// a terminal there, with the JACK ports it made.
class Machine {
 public:
  Machine(AvahiHost host, fs::path folder) : host_(std::move(host)), folder_(std::move(folder)) {}

  const std::string& name() const { return host_.hostname(); }

  Status Start(const std::string& jack_server) {
    std::vector<std::string> command = host_.enter_prefix();
    command.insert(command.end(), {"env", "-C", folder_.string(), "HOME=" + folder_.string(),
                                   "JACK_DEFAULT_SERVER=" + jack_server, kQuorvel});
    auto session = PtySession::start(command, kColumns, kRows);
    if (!session) {
      return session.error();
    }
    session_.emplace(std::move(*session));
    return {};
  }

  void Type(std::string_view keys) { ASSERT_TRUE(session_->send(keys)); }

  // Reads until a row of the screen contains `text`.
  bool WaitForText(std::string_view text, std::chrono::milliseconds timeout = kPatience) {
    return session_->read_until(
        [&](const std::string& transcript) { return Shows(Screen(transcript), text); }, timeout);
  }

  // Types `command` every few seconds until a row shows `text`: for what discovery
  // brings in its own time.
  bool RepeatUntilShown(const std::string& command, std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      Type("clear\r" + command + "\r");
      if (WaitForText(text, 3s)) {
        return true;
      }
    }
    return false;
  }

  std::optional<int> WaitForExit() { return session_->wait_for_exit(kPatience); }

  void ExpectTerminalRestored() const {
    EXPECT_TRUE(session_->transcript().ends_with(kRestore));
    const termios mode = session_->mode().value();
    EXPECT_TRUE(mode.c_lflag & ICANON);
    EXPECT_TRUE(mode.c_lflag & ECHO);
  }

  std::string ScreenText() const {
    const TerminalScreen screen = Screen(session_->transcript());
    std::string text;
    for (int y = 0; y < kRows; ++y) {
      text += "  | " + screen.row(y) + "\n";
    }
    return text;
  }

  std::vector<JackPortInfo> ports;

  // The JACK name of this engine's destination (applications write into it) or source
  // (applications read from it) of port `name`.
  std::string Destination(const std::string& port) const { return Find(port, true); }
  std::string Source(const std::string& port) const { return Find(port, false); }

 private:
  static TerminalScreen Screen(std::string_view transcript) {
    TerminalScreen screen(kColumns, kRows);
    screen.feed(transcript);
    return screen;
  }
  static bool Shows(const TerminalScreen& screen, std::string_view text) {
    for (int y = 0; y < kRows; ++y) {
      if (screen.row(y).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::string Find(const std::string& port, bool input) const {
    for (const JackPortInfo& info : ports) {
      if (info.name.substr(info.name.find(':') + 1) == jack_port_short_name(port, input) &&
          info.is_input == input) {
        return info.name;
      }
    }
    return {};
  }

  AvahiHost host_;
  fs::path folder_;
  std::optional<PtySession> session_;
};

class TwoMachinesTest : public testing::Test {
 protected:
  void SetUp() override {
    auto lab = NetworkLab::create(2);
    if (!lab) {
      GTEST_SKIP() << "no simulated LAN: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
    auto server = JackServer::start();
    if (!server) {
      GTEST_SKIP() << "no private JACK server: " << server.error().text;
    }
    server_.emplace(std::move(*server));
    std::string pattern = "/var/tmp/quorvel-machines-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
#if defined(__SANITIZE_THREAD__)
    // libdbus's lock order, which libavahi-client brings into the engines.
    testing_support::pass_sanitizer_option(
        "TSAN_OPTIONS",
        "suppressions=" + testing_support::source_path(QUORVEL_DISCOVERY_TSAN_SUPPRESSIONS));
#endif
  }

  void TearDown() override {
    machines_.clear();
    if (!folder_.empty()) {
      fs::remove_all(folder_);
    }
  }

  // Starts the machine's Avahi and its engine from `config`, and waits until it is ready.
  Machine* StartMachine(std::size_t host, const std::string& name, const std::string& config) {
    auto avahi = AvahiHost::start(*lab_, host, name);
    if (!avahi) {
      ADD_FAILURE() << avahi.error().text;
      return nullptr;
    }
    const fs::path folder = folder_ / name;
    fs::create_directory(folder);
    std::ofstream(folder / "quorvel.ini") << config;
    const std::vector<JackPortInfo> before = Ports();
    auto machine = std::make_unique<Machine>(std::move(*avahi), folder);
    if (Status started = machine->Start(server_->name()); !started) {
      ADD_FAILURE() << started.error().text;
      return nullptr;
    }
    if (!machine->WaitForText(kReady)) {
      ADD_FAILURE() << name << " did not get ready:\n" << machine->ScreenText();
      return nullptr;
    }
    for (const JackPortInfo& port : Ports()) {
      if (std::none_of(before.begin(), before.end(),
                       [&](const JackPortInfo& old) { return old.name == port.name; })) {
        machine->ports.push_back(port);
      }
    }
    machines_.push_back(std::move(machine));
    return machines_.back().get();
  }

  std::vector<JackPortInfo> Ports() {
    auto ports = server_->ports();
    EXPECT_TRUE(ports) << ports.error().text;
    return ports ? *ports : std::vector<JackPortInfo>{};
  }

  void Connect(const std::string& output, const std::string& input) {
    ASSERT_FALSE(output.empty()) << "no output port to connect to " << input;
    ASSERT_FALSE(input.empty()) << "no input port to connect " << output << " to";
    auto connected = server_->connect(output, input);
    ASSERT_TRUE(connected) << connected.error().text;
  }

  // In this order on destruction: the engines and their machines, the LAN, the server.
  std::optional<JackServer> server_;
  std::optional<NetworkLab> lab_;
  fs::path folder_;
  std::vector<std::unique_ptr<Machine>> machines_;
};

TEST_F(TwoMachinesTest, MidiPlayedIntoOneMachineComesOutOfTheOther) {
  Machine* a = StartMachine(0, "studio-a", ConfigWithKeys("tx"));
  ASSERT_NE(a, nullptr);
  Machine* b = StartMachine(1, "studio-b", ConfigWithKeys("rx"));
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(a->Destination("scratch").empty()) << "the local port is open";

  // The port table shows who is on the other end: on studio-a the receiver studio-b
  // (below its own name as sender), on studio-b the sender studio-a.
  EXPECT_TRUE(a->RepeatUntilShown("show quorvel ports", "\u2193 studio-b")) << a->ScreenText();
  EXPECT_TRUE(b->RepeatUntilShown("show quorvel ports", "\u2191 studio-a")) << b->ScreenText();

  auto player = JackMidiPeer::open("player");
  ASSERT_TRUE(player) << player.error().text;
  auto listener = JackMidiPeer::open("listener");
  ASSERT_TRUE(listener) << listener.error().text;
  Connect((*player)->output_port(), a->Destination("keys"));
  Connect(b->Source("keys"), (*listener)->input_port());
  const std::vector<std::uint8_t> note_on{0x90, 0x3C, 0x64};
  (*player)->send(note_on);
  EXPECT_EQ((*listener)->receive(kPatience), note_on) << "studio-a's keys came out on studio-b";

  a->Type("clear\rtest\r");
  ASSERT_TRUE(a->WaitForText("peer(s) responded.")) << a->ScreenText();
  EXPECT_TRUE(a->WaitForText("ok  studio-b", 1s)) << "the latency test lists studio-b\n"
                                                  << a->ScreenText();

  for (Machine* machine : {a, b}) {
    SCOPED_TRACE(machine->name());
    machine->Type("quit\r");
    EXPECT_EQ(machine->WaitForExit(), 0);
    machine->ExpectTerminalRestored();
  }
}

}  // namespace
}  // namespace quorvel
