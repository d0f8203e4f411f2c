#pragma once
// The threads that carry one port's MIDI from its virtual destination: to the network
// (forwarding), back to the port's own source (local echo, loopback echo), or both. Each
// blocks on one channel, so MIDI never waits for the console or the main loop.
// A forwarding thread serves its device channel (Receiver::serve): a message that finds
// it idle is sent at once on the thread that put it in, the MIDI system's, which spares
// the hand-off and its wake-up; what arrives while one is being sent waits for the
// forwarding thread, which sends everything it finds waiting with one system call (each
// message still its own datagram, in order). Sending never waits, so the MIDI system's
// thread is not held up.
//
// start_* starts a detached thread that owns its inputs (its own references to the
// transport and monitor settings; the echo threads only observe the MIDI manager) and
// ends by itself: the echo threads silently when their channel closes, the forwarding
// threads with a warning line when the device channel closes (the MIDI manager that
// owned the device is gone). No thread is joined.
// run_* is the same loop on the calling thread, for tests that want to wait for its end.

#include <memory>
#include <optional>
#include <string>

#include "app/monitor_settings.hpp"
#include "app/shared_state.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/stamped_midi.hpp"
#include "midi_virtual/message_splitter.hpp"
#include "transport/transport_manager.hpp"

namespace quorvel {

// A local port: every message is emitted again from the port's own source.
struct LocalEchoInputs {
  Receiver<StampedMidi> device_messages;
  std::string port_name;
  WeakMidiManager midi_manager;
  MonitorTap monitor;
};

// A transmitting port with loopback: what its forwarding thread sent is emitted from
// the port's own source too.
struct LoopbackEchoInputs {
  Receiver<MidiBytes> loopback_messages;
  std::string port_name;
  WeakMidiManager midi_manager;
  MonitorTap monitor;
};

// A network port that transmits: every message becomes one packet to the group, stamped
// with the moment it was played into the port.
struct ForwardingInputs {
  Receiver<StampedMidi> device_messages;
  std::optional<Sender<MidiBytes>> loopback;  // to the loopback echo, when loopback is on
  std::string port_name;
  std::shared_ptr<TransportManager> transport;
  MonitorTap monitor;
};

// A transmitting port whose network is not usable yet: it echoes from the start and
// sends once its transport slot has been filled.
struct DegradedForwardingInputs {
  Receiver<StampedMidi> device_messages;
  Sender<MidiBytes> loopback;
  std::string port_name;
  std::shared_ptr<TransportSlot> transport;
  MonitorTap monitor;
};

void run_local_echo(LocalEchoInputs inputs);
void run_loopback_echo(LoopbackEchoInputs inputs);
void run_forwarding(ForwardingInputs inputs);
void run_degraded_forwarding(DegradedForwardingInputs inputs);

// An error only when the system refuses another thread.
Status start_local_echo(LocalEchoInputs inputs);
Status start_loopback_echo(LoopbackEchoInputs inputs);
Status start_forwarding(ForwardingInputs inputs);
Status start_degraded_forwarding(DegradedForwardingInputs inputs);

}  // namespace quorvel
