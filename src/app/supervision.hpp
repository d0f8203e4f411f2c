#pragma once
// Supervision: the step the console loops give a turn between two inputs. Every 5 s it
// tries to bring loopback-only ports onto the network once their interface is usable;
// every 30 s it resolves every port's interface again and compares the wall clock with
// the monotonic clock, and reloads the whole configuration when an address changed or
// the machine slept. When the MIDI system goes away (a JACK server that stops), it says
// so once and, asking once a second, reloads when the system is back. Whenever
// discovery's table changed it tells the dispatcher which senders discovery no longer
// sees.
//
// Supervision owns its schedule and what it remembers between turns; the application
// holds one. Between turns the console loop may sleep until next_due(), or until the
// MIDI system's news doorbell rings (a server gone, incoming MIDI lost) or discovery's
// (its table changed), whichever comes first. Thread contract: the engine's main thread, the
// application's owner, alone calls it; it blocks only while a reload runs.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "app/app_clock.hpp"
#include "app/peer_departures.hpp"

namespace quorvel {

class QuorvelApp;

class Supervision {
 public:
  using SteadyTime = AppClock::MonotonicTime;
  using WallTime = AppClock::WallTime;

  // The first network check in 30 s, the first promotion in 5 s.
  explicit Supervision(const AppClock& clock);

  // One turn: whatever is due now.
  void run(QuorvelApp& app);

  // When the next turn has something to do, unless news comes first: the earliest of
  // the deadlines that are running (the promotion only while a port waits, the
  // departures only with discovery and without its doorbell, the MIDI system's watch once a second
  // only while it is away or when it has no news doorbell).
  SteadyTime next_due(const QuorvelApp& app) const;

  // A reload opened the configuration again: the network is looked at 30 s from now,
  // against the addresses the new configuration resolves.
  void restart(const AppClock& clock);
  // A new dispatcher follows new senders, and the next discovery a new table.
  void forget_departures() { departure_watch_.forget(); }

  SteadyTime next_network_check() const { return next_network_check_; }
  SteadyTime next_promotion_check() const { return next_promotion_check_; }
  SteadyTime last_check_instant() const { return last_check_instant_; }
  // Whether the MIDI system went away and has not been found again yet.
  bool midi_system_away() const { return midi_system_away_; }
  // Port name -> the address it resolved to at the last network check.
  const std::unordered_map<std::string, std::string>& port_addresses() const { return port_ips_; }

 private:
  void promote_degraded_ports(QuorvelApp& app);
  bool addresses_changed(QuorvelApp& app);
  void check_network_and_wake(QuorvelApp& app);
  void watch_midi_system(QuorvelApp& app);
  void watch_midi_input(QuorvelApp& app);
  void watch_departures(QuorvelApp& app, bool peers_changed);

  SteadyTime next_network_check_;
  std::unordered_map<std::string, std::string> port_ips_;  // port name -> last address
  SteadyTime last_check_instant_;
  WallTime last_check_wall_time_;
  SteadyTime next_promotion_check_;
  DepartureWatch departure_watch_;
  SteadyTime next_departure_check_{};
  // The MIDI system went away under the engine (its server stopped); while it is away,
  // supervision asks once a second whether it is back.
  bool midi_system_away_ = false;
  SteadyTime next_midi_system_check_{};
  // Incoming MIDI the engine fell too far behind to take: how much was told, and when to
  // look again (at most one warning a second, however long it goes on).
  std::uint64_t midi_input_overflows_told_ = 0;
  SteadyTime next_midi_input_check_{};
};

// The supervision step of `app`, for the console loops.
void run_background_tasks(QuorvelApp& app);

}  // namespace quorvel
