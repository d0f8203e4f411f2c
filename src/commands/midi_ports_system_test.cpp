// "show midi ports" on a real MIDI system: a private JACK server (dummy driver) with an
// outside JACK client beside this program's own virtual ports.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "app/quorvel_app.hpp"
#include "commands/status_reports.hpp"
#include "harness/console_capture.hpp"
#include "harness/jack_server.hpp"
#include "midi_virtual/rtmidi_backend.hpp"

namespace quorvel {
namespace {

using testing_support::ConsoleCapture;
using testing_support::JackMidiPeer;
using testing_support::JackServer;

std::string Row(std::string name, std::string_view transport, std::string_view direction) {
  name.resize(30, ' ');
  std::string word(transport);
  word.resize(12, ' ');
  return "  " + name + " " + word + " " + std::string(direction);
}

class MidiPortsOnJack : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bare texts: standard output is no terminal here. Set before any thread starts.
    ::unsetenv("CLICOLOR_FORCE");  // NOLINT(concurrency-mt-unsafe)
    auto server = JackServer::start();
    if (!server) {
      GTEST_SKIP() << "no private JACK server: " << server.error().text;
    }
    server_.emplace(std::move(*server));
    app_.emplace(make_rtmidi_backend());
    if (const auto api = app_->midi_manager()->read()->backend()->api_name(); api != "JACK") {
      GTEST_SKIP() << "this machine's MIDI system is " << api;
    }
  }

  std::optional<JackServer> server_;
  std::optional<QuorvelApp> app_;
};

TEST_F(MidiPortsOnJack, OwnPortsAreAppAndOtherClientsPortsAreKsa) {
  auto synth = JackMidiPeer::open("synth");
  ASSERT_TRUE(synth) << synth.error().text;
  ASSERT_TRUE(
      app_->midi_manager()->write()->create_virtual_device("midi_sync", DeviceMode::BIDIR, false));
  ConsoleCapture console;
  show_midi_ports(*app_);
  std::vector<std::string> lines;
  for (const LogMessage& line : console.lines()) {
    lines.push_back(line.text);
  }
  ASSERT_GE(lines.size(), 4U);
  EXPECT_EQ(lines[0], "MIDI Ports:");
  EXPECT_EQ(lines[1], "PORT NAME                        TRANSPORT    DIRECTION");
  EXPECT_EQ(lines.back(), "");
  const auto listed = [&](const std::string& row) {
    return std::count(lines.begin(), lines.end(), row) == 1;
  };
  // The engine's one JACK client holds both JACK ports of the bidirectional port.
  EXPECT_TRUE(listed(Row("synth:out", "KSA", "IN"))) << testing::PrintToString(lines);
  EXPECT_TRUE(listed(Row("synth:in", "KSA", "OUT"))) << testing::PrintToString(lines);
  EXPECT_TRUE(listed(Row("Quorvel:midi_sync out", "APP", "IN"))) << testing::PrintToString(lines);
  EXPECT_TRUE(listed(Row("Quorvel:midi_sync in", "APP", "OUT"))) << testing::PrintToString(lines);
  // Every source before every destination.
  const auto last_in = std::find_if(lines.rbegin(), lines.rend(),
                                    [](const std::string& l) { return l.ends_with(" IN"); });
  const auto first_out = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.ends_with(" OUT"); });
  EXPECT_LT(std::distance(lines.begin(), last_in.base()) - 1,
            std::distance(lines.begin(), first_out));
}

TEST_F(MidiPortsOnJack, AMissingServerIsReportedInsteadOfAList) {
  server_.reset();  // the server goes away under a running engine
  ConsoleCapture console;
  show_midi_ports(*app_);
  std::vector<std::string> lines;
  for (const LogMessage& line : console.lines()) {
    lines.push_back(line.text);
  }
  ASSERT_EQ(lines.size(), 5U) << testing::PrintToString(lines);
  EXPECT_TRUE(lines[3].starts_with("Cannot list the JACK MIDI ports: ")) << lines[3];
  EXPECT_EQ(lines[4], "");
}

}  // namespace
}  // namespace quorvel
