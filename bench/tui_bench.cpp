// The full-screen console's cost with a full log (2,000 retained lines): one frame drawn
// (the visible rows converted and drawn, the difference computed), and the CPU the
// console loop takes on a real pseudo-terminal: idle (turns every 16 ms, nothing new to
// draw), beside the same loop over an empty log (its floor), and with a new log line on
// every turn (a redraw every 16 ms).

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"
#include "figure_reporter.hpp"
#include "terminal_ui/console_loop.hpp"
#include "terminal_ui/render.hpp"
#include "terminal_ui/tui_state.hpp"
#include "tui_toolkit/screen.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;

constexpr int kColumns = 120;
constexpr int kRows = 40;

// A console holding `count` lines like those of a busy engine: monitor lines with
// colour sequences, echoed commands, reports.
struct Console {
  LogSender log;
  TuiState state;
};

Console full_console(int count) {
  auto [tx, rx] = make_bounded_channel<LogMessage>(kLogChannelCapacity);
  TuiState state(std::move(rx));
  for (int i = 0; i < count; ++i) {
    switch (i % 4) {
      case 0:
        tx.send(
            LogMessage::plain("\x1b[38;5;8m12:00:00.123\x1b[0m \x1b[36min \x1b[0m midi_sync  "
                              "\x1b[32mNote On\x1b[0m  ch 1  C4  vel 100  #" +
                              std::to_string(i)));
        break;
      case 1:
        tx.send(LogMessage::command("show quorvel devices"));
        break;
      case 2:
        tx.send(LogMessage::plain("  midi_sync        bidir   ok     2 peers   line " +
                                  std::to_string(i)));
        break;
      default:
        tx.send(LogMessage::plain(""));
        break;
    }
    if (i % 1000 == 999) {
      state.drain_log();
    }
  }
  state.drain_log();
  return {std::move(tx), std::move(state)};
}

void tui_frame_us(benchmark::State& bench) {
  TuiState state = full_console(static_cast<int>(TuiState::kMaxLines)).state;
  tui::Screen screen;
  for (auto _ : bench) {
    tui::CellBuffer& frame = screen.begin_frame(kColumns, kRows);
    render(frame, state);
    benchmark::DoNotOptimize(screen.end_frame());
  }
}
BENCHMARK(tui_frame_us)->Unit(benchmark::kMicrosecond);

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct IdleFigures {
  double cpu_percent = 0;
  double frames_per_second = 0;
};

// Runs the console loop on a pseudo-terminal for `duration` with nothing typed; with
// `line_every_turn` a new log line arrives on every idle turn, so every turn redraws.
IdleFigures measure_idle(int lines, std::chrono::milliseconds duration, bool line_every_turn) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_col = kColumns;
  size.ws_row = kRows;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    return {};
  }
  const UniqueFd master_fd(master);
  const UniqueFd slave_fd(slave);
  std::atomic<bool> done = false;
  std::thread reader([&] {  // the terminal's side: reads whatever is drawn
    char buffer[65536];
    pollfd entry{master_fd.get(), POLLIN, 0};
    while (!done.load()) {
      if (::poll(&entry, 1, 20) > 0 && ::read(master_fd.get(), buffer, sizeof buffer) <= 0) {
        break;
      }
    }
  });

  IdleFigures figures;
  Console filled = full_console(lines);
  if (auto console = setup_terminal(slave_fd.get(), slave_fd.get())) {
    int turns = 0;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    const Status ended = run_console_loop(*console, filled.state, {.idle = [&] {
      ++turns;
      if (line_every_turn) {
        filled.log.send(LogMessage::plain("monitor line " + std::to_string(turns)));
      }
      return std::chrono::steady_clock::now() - start < duration ? LoopStep::kContinue
                                                                 : LoopStep::kStop;
    }});
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)restore_terminal(*console);
    if (ended) {
      figures = {100.0 * cpu / wall, turns / wall};
    }
  }
  done = true;
  reader.join();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::bench::run_benchmarks_as_figures(argc, argv);
  constexpr int kFull = static_cast<int>(TuiState::kMaxLines);
  const IdleFigures idle = measure_idle(kFull, 5s, false);
  const IdleFigures empty = measure_idle(0, 5s, false);
  const IdleFigures busy = measure_idle(kFull, 5s, true);
  std::printf("tui_idle_cpu_percent: %.2f\n", idle.cpu_percent);
  std::printf("tui_idle_turns_per_second: %.1f\n", idle.frames_per_second);
  std::printf("tui_idle_cpu_percent_empty_log: %.2f\n", empty.cpu_percent);
  std::printf("tui_redraw_every_turn_cpu_percent: %.2f\n", busy.cpu_percent);
  std::printf("tui_redraw_every_turn_frames_per_second: %.1f\n", busy.frames_per_second);
  return 0;
}
