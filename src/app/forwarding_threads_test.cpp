// The echo threads on the calling thread, fed from a channel the test fills and closes:
// what they emit from the port's own source, and how a failed emission is reported.
// The network paths are covered between two simulated machines.

#include "app/forwarding_threads.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "harness/console_capture.hpp"
#include "midi_virtual/memory_backend.hpp"

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::ConsoleCapture;

TEST(EchoThreads, AFailedEmissionIsWarnedAndTheNextMessageIsStillEchoed) {
  using RunEcho =
      std::function<void(Receiver<MidiBytes>, const SharedMidiManager&, const MonitorSettings&)>;
  struct Case {
    std::string_view warning;
    RunEcho run;
  } cases[] = {
      {"Local echo error on desk: CoreMIDI error: source gone",
       [](Receiver<MidiBytes> messages, const SharedMidiManager& manager,
          const MonitorSettings& monitor) {
         run_local_echo({std::move(messages), "desk", manager, MonitorTap(monitor)});
       }},
      {"Loopback echo error on desk: CoreMIDI error: source gone",
       [](Receiver<MidiBytes> messages, const SharedMidiManager& manager,
          const MonitorSettings& monitor) {
         run_loopback_echo({std::move(messages), "desk", manager, MonitorTap(monitor)});
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.warning);
    ConsoleCapture console;
    auto backend = std::make_shared<MemoryBackend>();
    auto manager = std::make_shared<SharedGuarded<MidiManager>>(backend);
    ASSERT_TRUE(manager->write()->create_virtual_device("desk", DeviceMode::BIDIR, true));
    MonitorSettings monitor;

    auto channel = make_unbounded_channel<MidiBytes>();
    ASSERT_TRUE(channel.sender.send({0x90, 60, 1}));
    ASSERT_TRUE(channel.sender.send({0x90, 60, 2}));
    { auto closing = std::move(channel.sender); }  // the loop ends once both are handled
    backend->fail_next(MemoryBackend::Operation::kEmit, "source gone");
    c.run(std::move(channel.receiver), manager, monitor);

    ASSERT_EQ(backend->emissions().size(), 1U);
    EXPECT_EQ(backend->emissions()[0].bytes, (Bytes{0x90, 60, 2}));
    EXPECT_EQ(console.lines(),
              (std::vector<LogMessage>{LogMessage::warning(std::string(c.warning))}))
        << "one warning, and an echo thread ends without a word";
  }
}

}  // namespace
}  // namespace quorvel
