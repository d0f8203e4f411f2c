// Feeds arbitrary datagrams to the RTP MIDI reader, and what it takes on to a System
// Exclusive assembler and back through the writer. Nothing may be read outside the
// datagram; every command handed out must be whole (a message with its status octet and
// the data octets that status takes, a segment closed as segments are); every message
// assembled must be F0, data, F7, within the bound; and the packets the writer makes of
// the messages read must read back into the same messages at the same times.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "session/midi_list_coding.hpp"
#include "session/rtp_midi_packet.hpp"
#include "session/rtp_midi_writer.hpp"
#include "session/sysex_assembler.hpp"

namespace {

using quorvel::RtpMidiCommand;
using quorvel::SysexAssembler;
namespace midi_list = quorvel::midi_list;

// Small, so that inputs reach it.
constexpr std::size_t kSysexLimit = 300;
constexpr std::size_t kPacketSize = 48;

struct Timed {
  std::vector<std::uint8_t> bytes;
  std::uint32_t time;
  bool operator==(const Timed&) const = default;
};

void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

void check_command(const RtpMidiCommand& command) {
  const auto bytes = command.bytes;
  require(!bytes.empty());
  if (command.kind == RtpMidiCommand::Kind::kSysex) {
    require(bytes.size() >= 2);
    require(bytes.front() == midi_list::kSysexStart || bytes.front() == midi_list::kSysexEnd);
    require(midi_list::closes_sysex(bytes.back()));
    for (const std::uint8_t octet : bytes.subspan(1, bytes.size() - 2)) {
      require(midi_list::is_data(octet) || midi_list::is_real_time(octet));
    }
    return;
  }
  const std::uint8_t status = bytes.front();
  require(!midi_list::is_data(status));
  require(status != midi_list::kSysexStart && status != midi_list::kSysexEnd &&
          !midi_list::is_undefined_common(status));
  if (midi_list::is_real_time(status)) {
    require(bytes.size() == 1 && !midi_list::is_undefined_real_time(status));
    return;
  }
  require(bytes.size() == 1 + midi_list::data_octets(status));
  for (const std::uint8_t octet : bytes.subspan(1)) {
    require(midi_list::is_data(octet));
  }
}

void check_assembled(std::span<const std::uint8_t> message, std::size_t limit) {
  require(message.size() >= 2 && message.size() <= limit);
  require(message.front() == midi_list::kSysexStart && message.back() == midi_list::kSysexEnd);
  for (const std::uint8_t octet : message.subspan(1, message.size() - 2)) {
    require(midi_list::is_data(octet));
  }
}

// The messages of `datagram` and their times, read as a receiver reads one sender's packet.
std::vector<Timed> read(std::span<const std::uint8_t> datagram, SysexAssembler& sysex,
                        bool& accepted) {
  std::vector<Timed> messages;
  auto packet = quorvel::RtpMidiPacket::parse(datagram);
  accepted = packet.has_value();
  if (!packet) {
    return messages;
  }
  const auto& section = packet->section();
  require(section.list_size + packet->journal_size() + quorvel::kRtpHeaderSize <= datagram.size());
  const std::uint32_t timestamp = packet->rtp().timestamp;
  packet->for_each_command([&](const RtpMidiCommand& command) {
    check_command(command);
    std::span<const std::uint8_t> message = command.bytes;
    if (command.kind == RtpMidiCommand::Kind::kSysex) {
      message = sysex.add(command.bytes).message;
      if (message.empty()) {
        return;
      }
      check_assembled(message, sysex.limit());
    }
    messages.push_back({{message.begin(), message.end()}, timestamp + command.offset});
  });
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SysexAssembler sysex(kSysexLimit);
  bool accepted = false;
  const auto messages = read(std::span(data, size), sysex, accepted);
  if (!accepted || messages.empty()) {
    return 0;
  }

  std::vector<quorvel::TimedMidi> list;
  std::uint32_t time = messages.front().time;
  for (const auto& message : messages) {
    list.push_back({message.bytes, message.time - time});
    time = message.time;
  }
  quorvel::RtpMidiWriter writer(0x51AB5EED, 0xFFFE, kPacketSize);
  writer.begin(messages.front().time, list);
  SysexAssembler reassembly;
  std::vector<Timed> read_back;
  std::vector<std::uint8_t> packet;
  while (!writer.finished()) {
    writer.write_next(packet);
    require(!packet.empty() && packet.size() <= kPacketSize);
    const auto part = read(packet, reassembly, accepted);
    require(accepted);
    read_back.insert(read_back.end(), part.begin(), part.end());
  }
  require(read_back == messages);
  return 0;
}
