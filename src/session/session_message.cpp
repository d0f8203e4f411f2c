/*
 * Translates between the datagrams of the session protocol and SessionMessage values. For reading,
 * parse_session_message() passes an empty message to read_message(), which checks the signature
 * and picks a reader by command code; the reader checks the length before it loads a field, then
 * fills the message in place. The readers return nothing on success and a rejection otherwise. For
 * writing, build_session_message() goes by the type held and appends the fields in wire order, so
 * that order has to agree with the offsets the readers use. No state is kept between calls.
 */
#include "session/session_message.hpp"

#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "session/big_endian.hpp"

namespace quorvel {
namespace {

using Reason = SessionRejection::Reason;
using Command = SessionExchange::Command;

constexpr std::uint8_t kSignatureOctet = 0xFF;
constexpr std::size_t kCommandOffset = 2;
// The exchange messages have their SSRC further on, at kExchangeSsrcOffset, after the version and
// the token.
constexpr std::size_t kSsrcOffset = 4;  // CK and RS
constexpr std::size_t kVersionOffset = 4;
constexpr std::size_t kTokenOffset = 8;
constexpr std::size_t kExchangeSsrcOffset = 12;
constexpr std::size_t kNameOffset = kSessionExchangeSize;
constexpr std::size_t kCountOffset = 8;
constexpr std::size_t kTimestampsOffset = 12;
constexpr std::size_t kSequenceOffset = 8;
constexpr std::uint8_t kMaxCount = 2;

// Ties the offsets to the public sizes, which the readers rely on when they check only the size:
// 12 + 3 * 8 = 36 here, and 8 + 4 = 12 below, two octets of sequence and two unused.
static_assert(kTimestampsOffset + 3 * sizeof(std::uint64_t) == kClockSyncSize);
static_assert(kSequenceOffset + 4 == kReceiverFeedbackSize);

// The first letter goes into the high octet, to match a big-endian load of the two: 'I', 'N' gives
// 0x494E.
constexpr std::uint16_t command_code(char first, char second) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(first) << 8) |
                                    static_cast<unsigned>(second));
}

constexpr std::uint16_t kInvitationCode = command_code('I', 'N');
constexpr std::uint16_t kAcceptCode = command_code('O', 'K');
constexpr std::uint16_t kRefusalCode = command_code('N', 'O');
constexpr std::uint16_t kEndCode = command_code('B', 'Y');
constexpr std::uint16_t kClockSyncCode = command_code('C', 'K');
constexpr std::uint16_t kReceiverFeedbackCode = command_code('R', 'S');

std::uint16_t code_of(Command command) {
  switch (command) {
    case Command::kInvitation:
      return kInvitationCode;
    case Command::kAccept:
      return kAcceptCode;
    case Command::kRefusal:
      return kRefusalCode;
    case Command::kEnd:
      return kEndCode;
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new command is not handled.
  return kEndCode;
}

// Each reader fills `out` in place (GCC reports the fields of one alternative as
// uninitialised when a variant built around another is moved), or says why not.
std::optional<SessionRejection> read_exchange(Command command,
                                              std::span<const std::uint8_t> datagram,
                                              SessionMessage& out) {
  // Has to come before the loads, which read as far as octet 15.
  if (datagram.size() < kSessionExchangeSize) {
    return SessionRejection{Reason::kBadLength};
  }
  auto& exchange = out.emplace<SessionExchange>();
  exchange.command = command;
  exchange.version = big_endian::load32(&datagram[kVersionOffset]);
  exchange.initiator_token = big_endian::load32(&datagram[kTokenOffset]);
  exchange.ssrc = big_endian::load32(&datagram[kExchangeSsrcOffset]);
  const auto rest = datagram.subspan(kNameOffset);
  // Exactly 16 bytes means that no name was sent; the freshly made exchange already has an empty
  // one.
  if (rest.empty()) {
    return std::nullopt;
  }
  const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  if (nul == rest.end()) {
    return SessionRejection{Reason::kUnterminatedName};
  }
  // Counts the octets before the NUL, so 255 pass and 256 do not. Checked before the copy, so an
  // overlong name is never stored.
  if (static_cast<std::size_t>(nul - rest.begin()) > kMaxSessionNameBytes) {
    return SessionRejection{Reason::kNameTooLong};
  }
  exchange.name.assign(rest.begin(), nul);
  // By now `out` is already filled; that does no harm, as parse_session_message() drops it on a
  // rejection.
  if (!is_valid_utf8(exchange.name)) {
    return SessionRejection{Reason::kNameNotUtf8};
  }
  return std::nullopt;
}

std::optional<SessionRejection> read_clock_sync(std::span<const std::uint8_t> datagram,
                                                SessionMessage& out) {
  if (datagram.size() != kClockSyncSize) {
    return SessionRejection{Reason::kBadLength};
  }
  // Refused rather than clamped, unlike on the sending side.
  if (datagram[kCountOffset] > kMaxCount) {
    return SessionRejection{Reason::kBadCount};
  }
  auto& sync = out.emplace<ClockSync>();
  sync.ssrc = big_endian::load32(&datagram[kSsrcOffset]);
  sync.count = datagram[kCountOffset];
  for (std::size_t i = 0; i < sync.timestamps.size(); ++i) {
    // Loads from offsets 12, 20 and 28. All three are read whatever the count, so those beyond it
    // hold whatever the sender put there.
    sync.timestamps[i] = big_endian::load64(&datagram[kTimestampsOffset + 8 * i]);
  }
  return std::nullopt;
}

std::optional<SessionRejection> read_receiver_feedback(std::span<const std::uint8_t> datagram,
                                                       SessionMessage& out) {
  if (datagram.size() != kReceiverFeedbackSize) {
    return SessionRejection{Reason::kBadLength};
  }
  auto& feedback = out.emplace<ReceiverFeedback>();
  feedback.ssrc = big_endian::load32(&datagram[kSsrcOffset]);
  feedback.sequence = big_endian::load16(&datagram[kSequenceOffset]);
  return std::nullopt;
}

std::optional<SessionRejection> read_message(std::span<const std::uint8_t> datagram,
                                             SessionMessage& out) {
  // Two octets of signature and two of command must be present before the load below. A datagram
  // of FF FF and one more octet is therefore reported as having no signature, not as a bad length.
  if (datagram.size() < kCommandOffset + 2 || !has_session_signature(datagram)) {
    return SessionRejection{Reason::kNoSignature};
  }
  switch (big_endian::load16(&datagram[kCommandOffset])) {
    case kInvitationCode:
      return read_exchange(Command::kInvitation, datagram, out);
    case kAcceptCode:
      return read_exchange(Command::kAccept, datagram, out);
    case kRefusalCode:
      return read_exchange(Command::kRefusal, datagram, out);
    case kEndCode:
      return read_exchange(Command::kEnd, datagram, out);
    case kClockSyncCode:
      return read_clock_sync(datagram, out);
    case kReceiverFeedbackCode:
      return read_receiver_feedback(datagram, out);
    default:
      // Decided before any length check, so an unknown command is reported as such at any size.
      return SessionRejection{Reason::kUnknownCommand};
  }
}

// The longest start of `name` before any NUL that is at most kMaxSessionNameBytes long
// and does not end inside a character.
std::string_view name_to_send(std::string_view name) {
  // Without a NUL, find() returns npos and substr() keeps the whole name.
  name = name.substr(0, name.find('\0'));
  if (name.size() <= kMaxSessionNameBytes) {
    return name;
  }
  // name[end] exists, as the name is longer than the limit. With 254 ASCII letters and then C3 A9,
  // name[255] is A9, a continuation octet, so `end` drops to 254, where C3 starts the character;
  // 254 octets are sent.
  std::size_t end = kMaxSessionNameBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
    --end;  // name[end] continues a character: cut before the character's start
  }
  return name.substr(0, end);
}

void append_signature(std::vector<std::uint8_t>& out, std::uint16_t code) {
  out.push_back(kSignatureOctet);
  out.push_back(kSignatureOctet);
  big_endian::append(out, code);
}

}  // namespace

std::string_view SessionRejection::text() const {
  switch (reason) {
    case Reason::kNoSignature:
      return "not a session message";
    case Reason::kUnknownCommand:
      return "unknown session command";
    case Reason::kBadLength:
      return "session message of the wrong length";
    case Reason::kBadCount:
      return "clock synchronisation count out of range";
    case Reason::kUnterminatedName:
      return "session name not terminated";
    case Reason::kNameTooLong:
      return "session name too long";
    case Reason::kNameNotUtf8:
      return "session name not UTF-8";
  }
  return "unknown fault";
}

bool has_session_signature(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= 2 && datagram[0] == kSignatureOctet && datagram[1] == kSignatureOctet;
}

Result<SessionMessage, SessionRejection> parse_session_message(
    std::span<const std::uint8_t> datagram) {
  SessionMessage message;
  // A rejection converts to true here, and an empty optional means that `message` has been filled.
  if (const auto rejection = read_message(datagram, message)) {
    return *rejection;
  }
  return message;
}

std::vector<std::uint8_t> build_session_message(const SessionMessage& message) {
  std::vector<std::uint8_t> out;
  if (const auto* exchange = std::get_if<SessionExchange>(&message)) {
    const std::string_view name = name_to_send(exchange->name);
    out.reserve(kSessionExchangeSize + name.size() + 1);
    append_signature(out, code_of(exchange->command));
    big_endian::append(out, exchange->version);
    big_endian::append(out, exchange->initiator_token);
    big_endian::append(out, exchange->ssrc);
    // An empty name adds nothing, not even its NUL, so the message is exactly 16 bytes and reads
    // back with an empty name.
    if (!name.empty()) {
      out.insert(out.end(), name.begin(), name.end());
      out.push_back(0);
    }
  } else if (const auto* sync = std::get_if<ClockSync>(&message)) {
    out.reserve(kClockSyncSize);
    append_signature(out, kClockSyncCode);
    big_endian::append(out, sync->ssrc);
    out.push_back(std::min(sync->count, kMaxCount));
    // Fills the three unused octets after the count with zeros, so that the timestamps start at
    // offset 12.
    out.resize(kTimestampsOffset);
    for (const std::uint64_t timestamp : sync->timestamps) {
      big_endian::append(out, timestamp);
    }
  } else if (const auto* feedback = std::get_if<ReceiverFeedback>(&message)) {
    out.reserve(kReceiverFeedbackSize);
    append_signature(out, kReceiverFeedbackCode);
    big_endian::append(out, feedback->ssrc);
    big_endian::append(out, feedback->sequence);
    // Adds the two unused octets, as zeros; without them the reader would refuse the message for
    // its length.
    out.resize(kReceiverFeedbackSize);
  }
  return out;
}

}  // namespace quorvel
