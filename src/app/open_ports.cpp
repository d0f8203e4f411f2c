// Opening, promoting and closing the ports of a configuration.

#include "app/open_ports.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "app/forwarding_threads.hpp"
#include "base/machine.hpp"
#include "base/styled_text.hpp"
#include "base/text.hpp"
#include "console_log/console_log.hpp"
#include "network/port_status.hpp"
#include "transport/ipv4_address.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Kind = PortOutcome::Kind;

// A closed manager goes at once, or as soon as a thread that delivers through it this
// moment lets go; this only bounds the wait on a machine that is very slow.
constexpr auto kReleaseWait = 5s;

void log_plain(std::string text) { send_log(LogMessage::plain(std::move(text))); }

// "  {name} ({mode}) {icon} {text}"; only the icon and the text are coloured.
void log_port_line(std::string_view name, std::string_view mode, std::string_view icon,
                   std::string_view text, Style colour) {
  log_plain(fmt::format("  {} ({}) {} {}", name, mode, styled(icon, colour), styled(text, colour)));
}

void log_local_port_line(std::string_view name, std::string_view icon, std::string_view text,
                         Style colour) {
  log_port_line(name, "local", icon, text, colour);
}

// Any status other than the missing one reads as "network error", an OK status included, so call
// it only once OK has been ruled out.
std::string_view skipped_reason(std::string_view status) {
  return status == kPortStatusMissing ? "missing network" : "network error";
}

PortOutcome skipped(std::string reason) { return {Kind::kSkipped, std::move(reason)}; }
PortOutcome failed(std::string reason) { return {Kind::kFailed, std::move(reason)}; }

}  // namespace

// make_midi_manager() writes manager_gone_ while midi_manager_ is being initialised. That works
// because manager_gone_ is declared first: with the two members swapped, its own initialisation
// would run afterwards and wipe the latch.
OpenPorts::OpenPorts(std::shared_ptr<MidiBackend> backend, Resolver resolve, MonitorTap monitor)
    : backend_(std::move(backend)),
      resolve_(std::move(resolve)),
      monitor_(std::move(monitor)),
      midi_manager_(make_midi_manager(manager_gone_)) {}

// The deleter captures its own copy of the latch pointer, so each manager opens the latch it was
// made with, even after `gone` has been pointed at a later one. The latch also outlives the
// manager for as long as the deleter or a waiter holds it.
SharedMidiManager OpenPorts::make_midi_manager(std::shared_ptr<Latch>& gone) const {
  gone = std::make_shared<Latch>();
  auto manager = std::make_unique<SharedGuarded<MidiManager>>(backend_);
  // Whichever thread lets go last destroys it, its devices with it, and then says so.
  return {manager.release(), [gone](SharedGuarded<MidiManager>* last) {
            std::default_delete<SharedGuarded<MidiManager>>()(last);
            gone->open();
          }};
}

// Sorts a port into one of its paths. A local port leaves before any network is resolved; then an
// invalid mode, a disabled port and an unusable network each end in kSkipped, in that order; what
// remains opens either degraded or connected. An error in the Result is different from a kFailed
// outcome: it passes up a thread that could not be started.
Result<PortOutcome> OpenPorts::open(const std::string& name, const MidiPortConfig& port,
                                    DispatcherSetup& dispatcher) {
  if (port.is_local()) {
    return open_local(name);
  }
  // "on", "On" and "ON" all switch loopback on; every other text leaves it off.
  const bool loopback = to_upper(port.loopback) == "ON";
  const NetworkInfo resolved = resolve_(port.network);
  // The status is taken here but judged only after the mode checks, so a port that is switched off
  // reports "disabled" even when its network is missing too.
  const std::string_view status = get_port_status(port, resolved);
  auto mode = DeviceMode::from_str(port.mode);
  if (!mode) {
    const std::string reason = "invalid mode: " + mode.error().text;
    log_port_line(name, port.mode, "\u274c", reason, kRed);
    return skipped(reason);
  }
  if (*mode == DeviceMode::OFF) {
    log_port_line(name, port.mode, "\u23f8\ufe0f", "disabled", kYellow);
    return skipped("disabled");
  }
  // Only a transmit port with loopback has something useful to do without a network. With the
  // network missing, TX with loopback ON goes on as degraded, while TX with loopback off, RX and
  // BIDIR are skipped with "skipped (missing network)".
  const bool degraded = status != kPortStatusOk && loopback && *mode == DeviceMode::TX;
  if (status != kPortStatusOk && !degraded) {
    const std::string reason = fmt::format("skipped ({})", skipped_reason(status));
    log_port_line(name, port.mode, "\u274c", reason, kRed);
    // This skip is recorded in the manager as a failed device. The two skips above return without
    // leaving a record there.
    midi_manager_->write()->add_failed_device(name, *mode, loopback);
    return skipped(reason);
  }
  // Reached by degraded and connected ports alike, and before either has a transport, so the
  // receive socket knows of a waiting port ahead of its promotion.
  receive_socket_.note_port(name, *mode, loopback);
  // The degraded path is not given `dispatcher`: such a port adds no receive record and no
  // session.
  return degraded ? open_degraded(name, port)
                  : open_connected(name, port, *mode, loopback, resolved.ip, dispatcher);
}

// A local port is always made as BIDIR with loopback, whatever its configuration says, since only
// the name is passed in. One echo thread takes what the device delivers and plays it back through
// the manager; no transport or dispatcher is involved.
Result<PortOutcome> OpenPorts::open_local(const std::string& name) {
  auto created = midi_manager_->write()->create_virtual_device(name, DeviceMode::BIDIR, true);
  if (!created) {
    log_local_port_line(name, "\u274c", "local port setup failed", kRed);
    midi_manager_->write()->add_failed_device(name, DeviceMode::BIDIR, true);
    return failed("local port setup failed: " + created.error().text);
  }
  log_local_port_line(name, "\U0001f50c", "local port (no network)", kCyan);
  if (Status started = start_local_echo({.device_messages = std::move(*created->receiver),
                                         .port_name = name,
                                         .midi_manager = midi_manager_,
                                         .monitor = monitor_});
      !started) {
    return started.error();
  }
  return PortOutcome{Kind::kLocal, {}};
}

// Builds the port as two threads joined by a channel: the forwarding thread takes the device's
// messages and passes them into the loopback channel, and the echo thread plays them back through
// the manager. The forwarding thread also holds the port's transport slot, which stays empty until
// promote() fills it.
Result<PortOutcome> OpenPorts::open_degraded(const std::string& name, const MidiPortConfig& port) {
  auto created = midi_manager_->write()->create_virtual_device(name, DeviceMode::TX, true);
  if (!created) {
    log_port_line(name, port.mode, "\u274c", "midi error: degraded mode setup failed", kRed);
    midi_manager_->write()->add_failed_device(name, DeviceMode::TX, true);
    return failed("degraded mode setup failed: " + created.error().text);
  }
  log_port_line(name, port.mode, "\u26a1", "loopback only (no network)", kYellow);
  auto loopback = make_unbounded_channel<MidiBytes>();
  DegradedPort degraded{.name = name, .network = port.network};
  // The reading end of the channel is started before the thread that writes to it.
  if (Status started = start_loopback_echo({.loopback_messages = std::move(loopback.receiver),
                                            .port_name = name,
                                            .midi_manager = midi_manager_,
                                            .monitor = monitor_});
      !started) {
    return started.error();
  }
  // The thread gets a copy of the pointer to the slot, not of its content. That shared slot is how
  // a later promote() reaches a thread that is already running, without restarting it.
  if (Status started = start_degraded_forwarding({.device_messages = std::move(*created->receiver),
                                                  .loopback = std::move(loopback.sender),
                                                  .port_name = name,
                                                  .transport = degraded.transport,
                                                  .monitor = monitor_});
      !started) {
    return started.error();
  }
  // Queued only once both threads run, so promote_waiting() never sees a port whose start was
  // refused.
  waiting_.push_back(std::move(degraded));
  return PortOutcome{Kind::kDegraded, {}};
}

// Works in a fixed order: device, transport, transmit threads, receive record, session. A step
// that fails returns at once and leaves the earlier ones in place, except that a failed session
// does not change the outcome.
Result<PortOutcome> OpenPorts::open_connected(const std::string& name, const MidiPortConfig& port,
                                              DeviceMode mode, bool loopback,
                                              const std::string& address,
                                              DispatcherSetup& dispatcher) {
  auto created = midi_manager_->write()->create_virtual_device(name, mode, loopback);
  if (!created) {
    log_port_line(name, port.mode, "\u274c", "midi error: " + created.error().text, kRed);
    midi_manager_->write()->add_failed_device(name, mode, loopback);
    return failed("midi error: " + created.error().text);
  }
  log_port_line(name, port.mode, "\u2705", "ok", kGreen);

  auto attached = receive_socket_.attach(address);
  // A join failure can come with a successful attach as well as with a failed one, so it is read
  // from whichever side `attached` holds. It is logged but does not stop the port by itself. The
  // reference points into `attached`, which must stay alive and unmoved while it is used.
  const std::optional<Error>& join_failure =
      attached ? attached->join_failure : attached.error().join_failure;
  if (join_failure) {
    send_log(LogMessage::error(
        fmt::format("Multicast join failed for {}: {}", name, join_failure->text)));
  }
  if (!attached) {
    const ReceiveSocket::AttachFailure& failure = attached.error();
    // The device stays, carrying nothing; the next port tries the socket again.
    if (failure.step == ReceiveSocket::AttachFailure::Step::kSocket) {
      send_log(LogMessage::error("Transport recv socket failed: " + failure.error.text));
      return failed("Transport recv socket failed: " + failure.error.text);
    }
    log_plain(styled("  Transport failed: " + failure.error.text, kRed));
    return failed("Transport failed: " + failure.error.text);
  }
  const std::shared_ptr<TransportManager>& transport = attached->transport;
  transports_.insert_or_assign(name, transport);

  // The mode and loopback decide how many threads start here: TX with loopback gets an echo thread
  // and a forwarding thread, TX without it and BIDIR get forwarding alone, and RX gets none.
  if (created->receiver) {  // TX and BIDIR: the port transmits
    std::optional<Sender<MidiBytes>> loopback_sender;
    // A BIDIR port hears itself through the dispatcher instead; an RX port has nothing
    // to echo.
    if (loopback && mode == DeviceMode::TX) {
      auto channel = make_unbounded_channel<MidiBytes>();
      if (Status started = start_loopback_echo({.loopback_messages = std::move(channel.receiver),
                                                .port_name = name,
                                                .midi_manager = midi_manager_,
                                                .monitor = monitor_});
          !started) {
        return started.error();
      }
      loopback_sender = std::move(channel.sender);
    }
    // `loopback_sender` is still an empty optional unless the branch above made a channel, which
    // tells the forwarding thread that there is nowhere to echo.
    if (Status started = start_forwarding({.device_messages = std::move(*created->receiver),
                                           .loopback = std::move(loopback_sender),
                                           .port_name = name,
                                           .transport = transport,
                                           .monitor = monitor_});
        !started) {
      return started.error();
    }
  }
  if (mode == DeviceMode::RX || mode == DeviceMode::BIDIR) {
    const bool steady = port.is_steady();
    // The warning changes nothing else: the receive record below still carries `steady` as
    // configured.
    if (steady && !backend_->schedules_playback()) {
      send_log(LogMessage::warning(
          fmt::format("Port {}: timing = steady needs JACK; on {} it plays what arrives at once",
                      name, backend_->api_name())));
    }
    // Keyed by the hash of the port name, so a second port with the same hash would replace this
    // record. The sender_id is that of the port's own transport, stored beside the loopback
    // setting for the dispatcher to use.
    dispatcher.devices.insert_or_assign(TransportManager::device_hash_for(name),
                                        DeviceRxInfo{.name = name,
                                                     .monitor = monitor_,
                                                     .midi_manager = midi_manager_,
                                                     .sender_id = transport->transport_id(),
                                                     .loopback = loopback,
                                                     .steady = steady});
    if (!dispatcher.transport) {
      dispatcher.transport = transport;
    }
  }
  // The result is not checked because open_session() reports its own failures; the port counts as
  // kOpened either way.
  if (port.offers_session()) {
    open_session(name, port, mode, loopback, address, transport, dispatcher);
  }
  return PortOutcome{Kind::kOpened, {}};
}

// Every failure here logs a port line and returns, leaving the port itself open without a session.
// On success the session is split: a description stays in sessions_ for the main thread, and the
// session object moves to `dispatcher`.
void OpenPorts::open_session(const std::string& name, const MidiPortConfig& port, DeviceMode mode,
                             bool loopback, const std::string& address,
                             const std::shared_ptr<TransportManager>& transport,
                             DispatcherSetup& dispatcher) {
  const auto failed_line = [&](const std::string& why) {
    log_port_line(name, port.mode, "\u274c", "session failed: " + why, kRed);
  };
  auto settings = port.session_settings();
  auto interface_address = parse_ipv4(address);
  if (!settings || !interface_address) {
    // With both values bad, the settings error is the one shown. The condition also makes sure
    // that error() is asked only of the value that failed.
    failed_line(settings ? interface_address.error().text : settings.error().text);
    return;
  }
  NetworkSession::Options options{.name = fmt::format("{} on {}", name, machine_name()),
                                  .address = *interface_address,
                                  .control_port = settings->control_port};
  // With no allowed addresses configured, `options.allow` keeps its default rather than becoming
  // an empty list.
  if (!settings->allowed.empty()) {
    options.allow = Ipv4AllowList(settings->allowed);
  }
  auto session = NetworkSession::open(std::move(options));
  if (!session) {
    failed_line(session.error().text);
    return;
  }
  log_port_line(
      name, port.mode, "\U0001f3b9",
      fmt::format("session \"{}\" on {}:{}", session->name(), address, session->control_port()),
      kCyan);
  // Filled from the session before it is moved into `dispatcher` below; afterwards `*session` must
  // not be read. The report is shared, so the main thread can still follow the session once it
  // runs elsewhere.
  sessions_.push_back(OpenSession{.port_name = name,
                                  .name = session->name(),
                                  .address = address,
                                  .control_port = session->control_port(),
                                  .report = session->report()});
  const bool transmits = mode != DeviceMode::RX;
  // A bidirectional port with loopback hears its own packets back from the LAN, and so
  // what participants played into it; a transmitting one with loopback is played into
  // by its sessions through a route of its own.
  const bool plays_locally = mode == DeviceMode::RX || (mode == DeviceMode::BIDIR && !loopback) ||
                             (mode == DeviceMode::TX && loopback);
  const std::uint32_t device_hash = TransportManager::device_hash_for(name);
  // The route carries the same device hash as the session setup below, which ties the two
  // together. It goes into a separate map, so this transmit port does not become a receiver in
  // `dispatcher.devices`.
  if (mode == DeviceMode::TX && loopback) {
    dispatcher.session_only_devices.insert_or_assign(
        device_hash, DeviceRxInfo{.name = name,
                                  .monitor = monitor_,
                                  .midi_manager = midi_manager_,
                                  .sender_id = transport->transport_id(),
                                  .loopback = loopback,
                                  .steady = false});
  }
  // An RX port passes a null transport, as it sends nothing to the network. The invitees are moved
  // out of `settings`, so this has to stay its last use.
  dispatcher.sessions.push_back(PortSessionSetup{.port_name = name,
                                                 .device_hash = device_hash,
                                                 .session = std::move(*session),
                                                 .invitees = std::move(settings->invitees),
                                                 .transport = transmits ? transport : nullptr,
                                                 .plays_locally = plays_locally,
                                                 .monitor = monitor_});
}

// Empties waiting_ first and rebuilds it from the ports that could not be promoted, keeping their
// order. With A, B and C waiting and only B's network usable, B is promoted and waiting_ ends as
// A, C. Dropping B's entry does not end the port: its forwarding thread holds the slot as well.
void OpenPorts::promote_waiting() {
  std::vector<DegradedPort> still_waiting;
  for (DegradedPort& port : std::exchange(waiting_, {})) {
    // The temporary from lock() ends with this condition, before promote() locks the same slot.
    if (*port.transport->lock()) {
      continue;  // already on the network
    }
    if (!promote(port)) {
      still_waiting.push_back(std::move(port));
    }
  }
  waiting_ = std::move(still_waiting);
}

// Resolves the network again on each call, since it may have changed since the port opened. False
// leaves the port waiting, to be tried at the next promote_waiting(); the slot is written only
// after the attach has succeeded, so until then the port goes on as loopback-only.
bool OpenPorts::promote(DegradedPort& port) {
  const NetworkInfo resolved = resolve_(port.network);
  if (get_port_status_for_promotion(resolved) != kPortStatusOk) {
    return false;
  }
  const std::string& address = resolved.ip;
  auto attached = receive_socket_.attach(address);
  const std::optional<Error>& join_failure =
      attached ? attached->join_failure : attached.error().join_failure;
  if (join_failure) {
    send_log(LogMessage::error(
        fmt::format("Promotion multicast join failed for {}: {}", port.name, join_failure->text)));
  }
  if (!attached) {
    const ReceiveSocket::AttachFailure& failure = attached.error();
    const std::string_view what =
        failure.step == ReceiveSocket::AttachFailure::Step::kSocket ? "recv socket" : "transport";
    send_log(LogMessage::error(
        fmt::format("Promotion {} failed for {}: {}", what, port.name, failure.error.text)));
    return false;
  }
  // From the next message on, the port's running thread sends through it.
  *port.transport->lock() = attached->transport;
  // The pointer may be moved out only here, after the slot above has taken its copy. From now on
  // transports() lists the port like one that opened connected.
  transports_.insert_or_assign(port.name, std::move(attached->transport));
  // Repeated at each promotion, because the engine has just gained a transport that sends.
  receive_socket_.ignore_own_packets();
  send_log(LogMessage::plain(
      fmt::format("  {} \u26a1\u2192\u2705 promoted to network ({})", port.name, address)));
  return true;
}

void OpenPorts::add_transport(const std::string& name,
                              std::shared_ptr<TransportManager> transport) {
  transports_.insert_or_assign(name, std::move(transport));
}

// Drops this object's own references first and the manager last, then waits for the old manager's
// devices to go. The object can be used again afterwards, with no ports and a fresh manager.
void OpenPorts::close() {
  transports_.clear();
  waiting_.clear();
  sessions_.clear();
  // Assigning a fresh object also forgets the ports noted by open(), so the next configuration
  // starts from nothing.
  receive_socket_ = ReceiveSocket();

  // Copied before make_midi_manager() overwrites manager_gone_. Without the copy the wait below
  // would be on the new manager's latch, which cannot open while midi_manager_ holds that manager,
  // and every close would last the full 5 s. The result of the wait is dropped on purpose: after
  // that time close() returns whether or not the old manager is gone.
  const std::shared_ptr<Latch> old_gone = manager_gone_;
  // Dropped here (the dispatcher, its other holder, has ended), so the devices are
  // disposed before the next configuration creates ports of the same names; or, when an
  // echo thread delivers through it this moment, on that thread as it lets go. The echo
  // threads only observe the manager; its disposal closes their channels and ends every
  // thread of the port.
  midi_manager_ = make_midi_manager(manager_gone_);
  (void)old_gone->wait_for(kReleaseWait);
}

}  // namespace quorvel
