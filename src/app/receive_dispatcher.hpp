#pragma once
// The receive dispatcher: the one thread that reads the engine's shared receive socket
// and delivers what arrives. MIDI data goes to the local port with the packet's device
// hash; pings are answered with a pong; pongs to this engine's pings go to the latency
// test, when one is waiting.
//
// It owns its inputs (its own references) and sleeps until there is work: a datagram, a
// stop request (which ends its wait at once), departures posted by the main thread, or
// the next of its deadlines (a silence to look at, a loss to tell, a port's held-back
// messages to offer again once its MIDI system had a cycle to make room, the end of the
// receive time-out after an error). When it has ended and let go of every input, it
// marks its StopSignal ended. No thread is joined; run_receive_dispatcher is the loop on
// the calling thread, for tests.
//
// From the socket to a port's MIDI system a message takes no lock, allocates nothing and
// looks nothing up by name: the datagram is read into one buffer the dispatcher owns and
// parsed in place, the route is found by device hash in a table resolved when the
// dispatcher starts (one configuration's routes; a reload starts a new dispatcher), and
// the loss accounting and the note guard use tables taken whole at the start.
//
// A port whose timing is steady plays each message one constant latency after its sender
// played it, learned per sender (steady_senders.hpp); its monitor's tempo follows the play
// times. Other ports play what arrives at once.
//
// Where MIDI was lost on the way in, it counts it (socket drops, gaps in each sender's
// sequence numbers; see receive_losses.hpp) and says so in a warning line, at most one
// every few seconds for each kind and sender.
//
// It runs the ports' Network MIDI sessions too (port_sessions.hpp): it polls their
// sockets beside the receive socket, wakes for their deadlines, and hands each
// participant's MIDI to the port's route as it would a packet's; what arrives from the LAN
// for a port with a session goes to its participants after the route took it.
//
// It also keeps notes from hanging (hanging_note_guard.hpp): what a sender switched on
// is switched off again, with one line, when its packets went missing, when discovery
// no longer sees it, or when it falls silent with notes held and its engine no longer
// answers a ping. It looks at silences on its wake-ups (after each packet and at the
// guard's deadlines), never between a packet and its delivery.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/hanging_note_guard.hpp"
#include "app/peer_departures.hpp"
#include "app/peer_round_trips.hpp"
#include "app/port_sessions.hpp"
#include "app/shared_state.hpp"
#include "base/machine.hpp"
#include "base/result.hpp"
#include "base/stop_signal.hpp"
#include "transport/receive_losses.hpp"
#include "transport/steady_senders.hpp"
#include "transport/transport_manager.hpp"

namespace quorvel {

struct DispatcherInputs {
  // Any of the engine's transports: its receive socket is the shared one, and pongs go
  // out of its send socket.
  std::shared_ptr<TransportManager> transport;
  std::shared_ptr<PongSlot> pong_sender;
  DeviceRxMap devices;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  Uuid instance_id{};
  // Where losses are counted; null: a count of the dispatcher's own.
  std::shared_ptr<ReceiveLosses> losses;
  // Where the senders of steady ports are learned; null: a table of the dispatcher's own.
  std::shared_ptr<SteadySenders> steady;
  // Where answers to this engine's pings are noted, for the peer list; null: nowhere.
  std::shared_ptr<PeerRoundTrips> round_trips;
  // Ports that discovery no longer sees, posted by the main thread; null: none.
  std::shared_ptr<PeerDepartures> departures;
  // When the notes of a silent sender are let go; tests shorten it.
  HangingNoteGuard::Timing note_timing;
  // Where packets come from; empty: the transport's receive socket. Tests put a script
  // of receive results here, called wherever the dispatcher would wait.
  std::function<Result<std::optional<ReceivedPacket>>()> receive;
  // How the thread pauses after a receive error; empty: it waits for the pause or a
  // stop. Tests record the pauses here instead of waiting them out.
  std::function<void(std::chrono::milliseconds)> pause;
  // The ports' Network MIDI sessions, run on the dispatcher's thread (see
  // port_sessions.hpp); ended when it stops.
  std::vector<PortSessionSetup> sessions;
  // Routes to ports that hear session participants but nothing from the LAN (a transmit
  // port with loopback on), by device hash.
  DeviceRxMap session_only_devices;
};

void run_receive_dispatcher(DispatcherInputs inputs);

// An error only when the system refuses another thread.
Status start_receive_dispatcher(DispatcherInputs inputs);

}  // namespace quorvel
