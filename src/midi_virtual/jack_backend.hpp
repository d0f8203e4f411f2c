#pragma once
// JackBackend: MidiBackend on the JACK client library directly. Each create_client opens
// one JACK client; its destinations and sources are MIDI ports of that client, served by
// one process callback that allocates nothing and takes no lock:
//   - what applications send into a destination goes through an InboundQueue to the
//     client's delivery thread, which calls the read procedures, each event with the
//     moment of its frame on the system clock;
//   - emit() puts a message in the source's ByteRing, which the callback moves into the
//     port's buffer on the next cycle; when a burst fills the ring, emit() sleeps for
//     room a few cycles at most (then fails) rather than lose the message;
//   - a source's feed hands messages over through a ring of its own, each to be played at
//     once or at a JACK frame (deliver_at: the frame of its play time): the callback
//     writes it at that frame of its cycle, keeps it and all behind it for a later cycle,
//     or writes it at the cycle's first frame when the frame has passed;
//   - the callback reads the ports from an immutable table behind an atomic pointer;
//     a port change builds a new table and frees the old one only after a whole cycle.
// A disposed endpoint ends at once (its read procedure is never called again, its source
// stays silent), but its JACK port goes only with its client, which is deactivated and
// then closed: libjack cannot unregister a port of an active client safely.
// When the server goes away (jack_on_shutdown, which jackd and PipeWire's libjack both
// call) the client is marked lost: emits are dropped at once, nothing waits or spins,
// and system_lost() says so until a new client opens; system_available() asks cheaply
// whether a server answers again.
//
// The server is the one JACK_DEFAULT_SERVER names ("default" otherwise). This is the only
// file pair that speaks to libjack. Thread contract: as MidiBackend.

#include <pthread.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "midi_virtual/midi_backend.hpp"
#include "midi_virtual/midi_system_name.hpp"

namespace quorvel {

std::shared_ptr<MidiBackend> make_jack_backend();

// Whether a JACK server answers now (opens and closes a client; never starts a server).
bool jack_server_running();

// The JACK system this process's clients meet, probed now as jack_server_running does:
// the server's name, whether the JACK library loaded is PipeWire's (run under pw-jack,
// or installed in place of jackd's), and whether it answers.
MidiSystemFacts probe_jack_system();

// The real-time priority of this process's JACK process callbacks, as libjack reported it
// when the last JACK client opened: 0 when the server runs its clients at normal
// priority; nullopt while no JACK client has opened.
std::optional<int> jack_client_callback_priority();

// The thread that runs the process callback of the JACK client opened last, for tests
// that watch what it does; nullopt while no JACK client has opened.
std::optional<pthread_t> jack_client_process_thread();

// The JACK name of an endpoint's port, after "client:". The ports of one JACK client need
// distinct names, and a port of the configuration may be both a destination (a JACK
// input) and a source (a JACK output), so the name says which, for every port alike: a
// port keeps its JACK names whatever its mode ("keys in", "keys out").
std::string jack_port_short_name(std::string_view endpoint, bool destination);

}  // namespace quorvel
