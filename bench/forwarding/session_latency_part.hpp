#pragma once
// The session part of the forwarding benchmark: what a port's Network MIDI session adds to
// the way of a message, against the Quorvel wire in the same run.
//
// Three simulated machines of a lab of its own. Machine a runs this program in the machine
// role on a configuration of one port, "keys" (bidir, session = on); machine b the same
// with "keys" transmitting, where it plays 1,000 numbered notes at 200 a second (after 100
// unmeasured ones) onto the LAN. On machine c, this process itself:
// - listens to the LAN's group as a Quorvel engine would, and notes when b's packet of
//   each note arrived;
// - is a participant of a's session (a NetworkSession that joins it), and notes when
//   each note arrived through it;
// - and, the floor, notes when each note arrived from a bare UDP relay that this process
//   runs in machine a: a thread at the data path's priority, blocked in recv() on the
//   group as the engine is, that sends every packet of b's on to c at once.
// Every arrival is the system's own stamp of the datagram (SO_TIMESTAMPNS, one clock for
// every namespace), so how late c's own thread woke counts nowhere. Per note:
//   session_added_latency_us_p50/_p99/_max   its arrival through a's session less its
//                                arrival on the wire; session_matched_msgs of
//                                session_msgs arrived both ways
//   session_relay_floor_us_p50/_p99/_max     its arrival from the relay less its arrival
//                                on the wire (session_relay_matched_msgs): the same hop,
//                                b to a to c, done by the simplest code
// Bounded in count and time; the lab, the machines and the threads go when it ends, also
// on failure or a stop request. Nothing is sent outside the lab's namespaces.

#include <string>

#include "base/result.hpp"

namespace quorvel::bench {

// Runs the part with `self` (this program's path) as the machines; a lab that cannot be
// made skips it with a note.
Status run_session_part(const std::string& self);

}  // namespace quorvel::bench
