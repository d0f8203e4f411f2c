// A background engine reduced to its console: the real daemon loop, console socket and
// shutdown around an application on the in-memory MIDI system with a running receive
// dispatcher, and a small command handler of its own in place of the command
// interpreter. console_daemon_system_test runs it as a process.
//
// Its commands:
//   say TEXT       logs TEXT
//   green TEXT     logs TEXT coloured green
//   fail           fails with "no such command"
//   anything else  logs "ran [LINE]", the line exactly as received
// Its background task counts turns; the shutdown logs how it went.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <thread>

#include "app/quorvel_app.hpp"
#include "app/receive_dispatcher.hpp"
#include "base/styled_text.hpp"
#include "console_log/console_log.hpp"
#include "entry/daemon_loop.hpp"
#include "entry/engine_shutdown.hpp"
#include "entry/termination_signals.hpp"
#include "ipc/socket_path.hpp"
#include "midi_virtual/memory_backend.hpp"

namespace {

using namespace quorvel;

Status handle(const std::string& line) {
  const std::string_view command = line;
  if (command.starts_with("say ")) {
    send_log(LogMessage::plain(std::string(command.substr(4))));
  } else if (command.starts_with("green ")) {
    send_log(LogMessage::plain(always_styled(command.substr(6), kGreen)));
  } else if (command == "fail") {
    return Error{"no such command"};
  } else {
    send_log(LogMessage::plain(fmt::format("ran [{}]", line)));
  }
  return {};
}

Status start_dispatcher(QuorvelApp& app) {
  DeviceRxMap devices;
  devices.emplace(1, DeviceRxInfo{"keys", MonitorTap(app.monitor), app.midi_manager, {}, false});
  return start_receive_dispatcher(DispatcherInputs{
      .pong_sender = app.pong_sender,
      .devices = std::move(devices),
      .stop = app.dispatcher_stop,
      .instance_id = app.instance_id,
      .receive = []() -> Result<std::optional<ReceivedPacket>> {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a receive time-out
        return std::optional<ReceivedPacket>();
      },
  });
}

}  // namespace

int main() {
  if (!block_termination_signal_set()) {
    return 1;
  }
  auto log = make_bounded_channel<LogMessage>(kLogChannelCapacity);
  set_log_tx(std::move(log.sender));
  std::optional<QuorvelApp> app(std::in_place, std::make_shared<MemoryBackend>());
  if (!start_dispatcher(*app)) {
    return 1;
  }
  send_log(LogMessage::plain("Quorvel ready. Type 'help' for available commands."));
  int turns = 0;
  Status ran = run_daemon_loop(
      std::move(log.receiver),
      EngineHooks{
          .process_line = handle,
          .background_tasks = [&turns] { ++turns; },
          .shut_down =
              [&] {
                send_log(LogMessage::plain(fmt::format("shutting down after {} turns", turns)));
                const bool ended = shut_down_application(app);
                send_log(
                    LogMessage::plain(ended ? "every thread let go" : "threads still running"));
              },
      },
      DaemonSettings{.socket_path = socket_path()});
  return ran ? 0 : 1;
}
