#include "app/forwarding_threads.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <span>
#include <vector>

#include "app/detached_thread.hpp"
#include "app/thread_priority.hpp"
#include "console_log/console_log.hpp"
#include "midi_format/clock_bpm_tracker.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kOut = "out";
constexpr std::string_view kIn = "in";
// Grows once to the largest message, then every packet is built in place.
constexpr std::size_t kInitialSendBuffer = 64;
// What a forwarding thread sends with one system call, at most: what a wake-up finds
// waiting (a JACK period's worth of a dense stream) goes out together, each message
// still its own datagram, sent as soon as it is taken.
constexpr std::size_t kMostMessagesPerSend = 64;

// Emits one message from the port's own source and warns when that fails. Once the
// manager is gone the port is too, and the echo thread's input is about to close.
void echo(const WeakMidiManager& weak_manager, const std::string& port_name,
          const MidiBytes& message, std::string_view what) {
  const SharedMidiManager manager = weak_manager.lock();
  if (!manager) {
    return;
  }
  Status sent = manager->read()->send_to_rx_device(port_name, message);
  if (!sent) {
    send_log(
        LogMessage::warning(fmt::format("{} error on {}: {}", what, port_name, sent.error().text)));
  }
}

void forwarding_stopped(const std::string& port_name) {
  send_log(LogMessage::warning(
      fmt::format("MIDI forwarding stopped for {} \u2014 port may no longer transmit", port_name)));
}

}  // namespace

void run_local_echo(LocalEchoInputs inputs) {
  raise_to_interactive_priority();
  midi_format::ClockBpmTracker tempo;
  while (auto message = inputs.device_messages.recv()) {
    echo(inputs.midi_manager, inputs.port_name, message->bytes, "Local echo");
    inputs.monitor.show(kOut, inputs.port_name, message->bytes, &tempo);
  }
}

void run_loopback_echo(LoopbackEchoInputs inputs) {
  raise_to_interactive_priority();
  while (auto message = inputs.loopback_messages.recv()) {
    echo(inputs.midi_manager, inputs.port_name, *message, "Loopback echo");
    inputs.monitor.show(kIn, inputs.port_name, *message, nullptr);
  }
}

void run_forwarding(ForwardingInputs inputs) {
  raise_to_interactive_priority();
  midi_format::ClockBpmTracker tempo;
  SendBatch batch(kMostMessagesPerSend);
  inputs.device_messages.serve(kMostMessagesPerSend, [&](std::span<StampedMidi> messages) {
    if (inputs.loopback) {
      for (const StampedMidi& message : messages) {
        (void)inputs.loopback->send(message.bytes);  // the echo thread may have ended
      }
    }
    const std::span<const Status> sent =
        inputs.transport->send_midi_batch(inputs.port_name, messages, batch);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (!sent[i]) {
        send_log(LogMessage::warning(
            fmt::format("UDP send error on {}: {}", inputs.port_name, sent[i].error().text)));
      }
      inputs.monitor.show(kOut, inputs.port_name, messages[i].bytes, &tempo);
    }
  });
  forwarding_stopped(inputs.port_name);
}

void run_degraded_forwarding(DegradedForwardingInputs inputs) {
  raise_to_interactive_priority();
  midi_format::ClockBpmTracker tempo;
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kInitialSendBuffer);
  // One message at a time: a waiting port sends rarely, and a promotion lands between
  // two messages.
  inputs.device_messages.serve(1, [&](std::span<StampedMidi> messages) {
    const StampedMidi& message = messages.front();
    (void)inputs.loopback.send(message.bytes);
    {
      // Held for the one send.
      auto transport = inputs.transport->lock();
      if (*transport) {
        // The network may still be settling: a failed send is dropped without a word.
        (void)(*transport)
            ->send_midi_buffered(inputs.port_name, message.bytes, buffer, message.played_us);
      }
    }
    inputs.monitor.show(kOut, inputs.port_name, message.bytes, &tempo);
  });
  forwarding_stopped(inputs.port_name);
}

Status start_local_echo(LocalEchoInputs inputs) {
  return start_detached_loop("quorvel-echo", run_local_echo, std::move(inputs));
}

Status start_loopback_echo(LoopbackEchoInputs inputs) {
  return start_detached_loop("quorvel-echo", run_loopback_echo, std::move(inputs));
}

Status start_forwarding(ForwardingInputs inputs) {
  return start_detached_loop("quorvel-fwd", run_forwarding, std::move(inputs));
}

Status start_degraded_forwarding(DegradedForwardingInputs inputs) {
  return start_detached_loop("quorvel-fwd", run_degraded_forwarding, std::move(inputs));
}

}  // namespace quorvel
