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

// The messages on a channel that closes once they are taken.
template <typename Item>
Receiver<Item> Closed(std::vector<Item> items) {
  auto channel = make_unbounded_channel<Item>();
  for (Item& item : items) {
    EXPECT_TRUE(channel.sender.send(std::move(item)));
  }
  return std::move(channel.receiver);
}

TEST(EchoThreads, AFailedEmissionIsWarnedAndTheNextMessageIsStillEchoed) {
  using RunEcho = std::function<void(const std::vector<Bytes>&, const SharedMidiManager&,
                                     const MonitorSettings&)>;
  struct Case {
    std::string_view warning;
    RunEcho run;
  } cases[] = {
      {"Local echo error on desk: CoreMIDI error: source gone",
       [](const std::vector<Bytes>& messages, const SharedMidiManager& manager,
          const MonitorSettings& monitor) {
         std::vector<StampedMidi> played;
         played.reserve(messages.size());
         for (const Bytes& message : messages) {
           played.push_back({message, 0});
         }
         run_local_echo({Closed(std::move(played)), "desk", manager, MonitorTap(monitor)});
       }},
      {"Loopback echo error on desk: CoreMIDI error: source gone",
       [](const std::vector<Bytes>& messages, const SharedMidiManager& manager,
          const MonitorSettings& monitor) {
         run_loopback_echo({Closed(messages), "desk", manager, MonitorTap(monitor)});
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.warning);
    ConsoleCapture console;
    auto backend = std::make_shared<MemoryBackend>();
    auto manager = std::make_shared<SharedGuarded<MidiManager>>(backend);
    ASSERT_TRUE(manager->write()->create_virtual_device("desk", DeviceMode::BIDIR, true));
    MonitorSettings monitor;

    backend->fail_next(MemoryBackend::Operation::kEmit, "source gone");
    // The loop ends once both are handled.
    c.run({{0x90, 60, 1}, {0x90, 60, 2}}, manager, monitor);

    ASSERT_EQ(backend->emissions().size(), 1U);
    EXPECT_EQ(backend->emissions()[0].bytes, (Bytes{0x90, 60, 2}));
    EXPECT_EQ(console.lines(),
              (std::vector<LogMessage>{LogMessage::warning(std::string(c.warning))}))
        << "one warning, and an echo thread ends without a word";
  }
}

}  // namespace
}  // namespace quorvel
