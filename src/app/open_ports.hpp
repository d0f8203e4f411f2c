#pragma once
// OpenPorts: the ports of the running configuration. It owns the MIDI manager with their
// devices, the transports of the network ports, the transmit ports that wait for their
// network (loopback-only), and the one receive socket they share. open() opens one port
// as the start-up sequence does and says what became of it; promote_waiting() brings
// waiting ports onto the network; close() ends them all.
//
// Thread contract: the engine's main thread alone calls it. The threads of a port get
// their own references when the port opens (the manager, a transport, a transport slot)
// and never reach back into this object.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/monitor_settings.hpp"
#include "app/port_sessions.hpp"
#include "app/receive_socket.hpp"
#include "app/shared_state.hpp"
#include "base/latch.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "network/network_info.hpp"

namespace quorvel {

// What the receive dispatcher of one configuration gets, gathered while its ports open:
// the receive record of every receiving port, and the transport to receive with (the
// first receiving port's).
struct DispatcherSetup {
  DeviceRxMap devices;
  std::shared_ptr<TransportManager> transport;
  // The ports' Network MIDI sessions, opened, and the routes of the ports that hear only
  // their participants (see DispatcherInputs).
  std::vector<PortSessionSetup> sessions;
  DeviceRxMap session_only_devices;
};

// A port's Network MIDI session as the main thread knows it once opened: for its
// announcement and the reports. The session itself runs on the dispatcher.
struct OpenSession {
  std::string port_name;
  std::string name;     // "keys on studio-a"
  std::string address;  // the port's interface address
  std::uint16_t control_port = 0;
  std::shared_ptr<const SessionReport> report;
};

// What became of one port of a configuration; its port line has been logged.
struct PortOutcome {
  enum class Kind {
    kOpened,    // a network port with its device and transport
    kDegraded,  // a transmit port running loopback-only until its network is usable
    kLocal,     // a local port: its device echoes to itself
    kSkipped,   // nothing opened by design: a disabled port, an invalid mode, no network
    kFailed,    // the device or the transport could not be made
  };
  Kind kind;
  // For kSkipped and kFailed: why, in the words of the port line or error line.
  std::string reason;
};

using TransportMap = std::unordered_map<std::string, std::shared_ptr<TransportManager>>;

class OpenPorts {
 public:
  using Resolver = std::function<NetworkInfo(std::string_view setting)>;

  // No port yet, and an empty manager on `backend`.
  OpenPorts(std::shared_ptr<MidiBackend> backend, Resolver resolve, MonitorTap monitor);

  // Opens one port by the start-up rules and logs its port line. Receiving ports add
  // their record to `dispatcher`. The error is only a thread the system refused.
  Result<PortOutcome> open(const std::string& name, const MidiPortConfig& port,
                           DispatcherSetup& dispatcher);

  // Brings every waiting port whose network is usable now onto the network; the others
  // keep waiting.
  void promote_waiting();

  // Keeps the engine's own packets off the receive socket (see ReceiveSocket).
  void ignore_own_packets() { receive_socket_.ignore_own_packets(); }

  // Forgets the transports, the waiting ports and the receive socket, and lets go of the
  // MIDI manager, waiting (a few seconds at most) until whoever else holds it lets go and
  // its devices are gone: no port of the old configuration is left for applications to
  // see. The caller stops the dispatcher, and waits for its end, first. A new, empty
  // manager takes its place.
  void close();

  // A transport that a test made by hand, under a port name.
  void add_transport(const std::string& name, std::shared_ptr<TransportManager> transport);
  // A session that a test made by hand, its report published by the test.
  void add_session(OpenSession session) { sessions_.push_back(std::move(session)); }

  const SharedMidiManager& midi_manager() const { return midi_manager_; }
  // One entry per network port that got a transport.
  const TransportMap& transports() const { return transports_; }
  // Ports running loopback-only, in opening order.
  const std::vector<DegradedPort>& waiting_ports() const { return waiting_; }
  const ReceiveSocket& receive_socket() const { return receive_socket_; }
  // The sessions of the open ports, in opening order.
  const std::vector<OpenSession>& sessions() const { return sessions_; }

 private:
  Result<PortOutcome> open_local(const std::string& name);
  Result<PortOutcome> open_degraded(const std::string& name, const MidiPortConfig& port);
  Result<PortOutcome> open_connected(const std::string& name, const MidiPortConfig& port,
                                     DeviceMode mode, bool loopback, const std::string& address,
                                     DispatcherSetup& dispatcher);
  // Opens the session of a port that offers one and hands it to `dispatcher`; a port
  // line tells what became of it.
  void open_session(const std::string& name, const MidiPortConfig& port, DeviceMode mode,
                    bool loopback, const std::string& address,
                    const std::shared_ptr<TransportManager>& transport,
                    DispatcherSetup& dispatcher);
  bool promote(DegradedPort& port);
  // A new, empty manager, and in `gone` the latch that opens once it is destroyed.
  SharedMidiManager make_midi_manager(std::shared_ptr<Latch>& gone) const;

  const std::shared_ptr<MidiBackend> backend_;
  const Resolver resolve_;
  const MonitorTap monitor_;

  std::shared_ptr<Latch> manager_gone_;  // opens when midi_manager_ is destroyed
  SharedMidiManager midi_manager_;
  TransportMap transports_;
  std::vector<DegradedPort> waiting_;
  ReceiveSocket receive_socket_;
  std::vector<OpenSession> sessions_;
};

}  // namespace quorvel
