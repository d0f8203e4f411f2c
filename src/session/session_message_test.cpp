// The session protocol's control messages byte for byte, both ways, and the datagrams
// that parsing refuses.

#include "session/session_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Command = SessionExchange::Command;
using Reason = SessionRejection::Reason;

// Copies the parts one after another, so a case can list a message field by field as nested
// braces.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Appends no NUL: a case that needs a terminated name adds {0x00} itself, and one that tests a
// missing NUL leaves it out.
Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// These are the big-endian forms of the numbers the cases use: Exchange() sets version 2 and token
// 0x12345678, and the SSRCs are 0x9ABCDEF0 and 0x0BADCAFE. Change a number and its bytes together.
const Bytes kVersion2 = {0x00, 0x00, 0x00, 0x02};
const Bytes kToken = {0x12, 0x34, 0x56, 0x78};
const Bytes kSsrcA = {0x9A, 0xBC, 0xDE, 0xF0};
const Bytes kSsrcB = {0x0B, 0xAD, 0xCA, 0xFE};

// Version and token are fixed to match kVersion2 and kToken. An empty name stands for no name
// field at all, as in the refusal and end cases, whose bytes stop after the SSRC.
SessionExchange Exchange(Command command, std::uint32_t ssrc, std::string name = "") {
  return {.command = command,
          .version = 2,
          .initiator_token = 0x12345678,
          .ssrc = ssrc,
          .name = std::move(name)};
}

// One message in both forms; `name` only labels the case in a failure.
struct LayoutCase {
  std::string name;
  SessionMessage message;
  Bytes bytes;
};

// Each case runs in both directions against bytes written by hand, so an error made alike in
// building and parsing still shows. Integers go most significant byte first: sequence 300 is
// 0x012C, hence 01 2C and two zero bytes. A clock synchronisation carries all three timestamps
// whatever its count, with the ones not yet filled in as zero.
TEST(SessionMessage, LayoutsBothWays) {
  const LayoutCase kCases[] = {
      {"invitation", Exchange(Command::kInvitation, 0x9ABCDEF0, "studio-a"),
       Concat({{0xFF, 0xFF, 'I', 'N'}, kVersion2, kToken, kSsrcA, Text("studio-a"), {0x00}})},
      {"acceptance with a UTF-8 name", Exchange(Command::kAccept, 0x0BADCAFE, "Ren\xC3\xA9's Mac"),
       Concat(
           {{0xFF, 0xFF, 'O', 'K'}, kVersion2, kToken, kSsrcB, Text("Ren\xC3\xA9's Mac"), {0x00}})},
      {"refusal", Exchange(Command::kRefusal, 0x0BADCAFE),
       Concat({{0xFF, 0xFF, 'N', 'O'}, kVersion2, kToken, kSsrcB})},
      {"end", Exchange(Command::kEnd, 0x9ABCDEF0),
       Concat({{0xFF, 0xFF, 'B', 'Y'}, kVersion2, kToken, kSsrcA})},
      {"clock synchronisation, count 0",
       ClockSync{.ssrc = 0x9ABCDEF0, .count = 0, .timestamps = {0x12D687, 0, 0}},
       Concat({{0xFF, 0xFF, 'C', 'K'},
               kSsrcA,
               {0x00, 0x00, 0x00, 0x00},
               {0, 0, 0, 0, 0, 0x12, 0xD6, 0x87},
               Bytes(16, 0)})},
      {"clock synchronisation, count 1",
       ClockSync{.ssrc = 0x0BADCAFE, .count = 1, .timestamps = {0x12D687, 0x0000000100000002, 0}},
       Concat({{0xFF, 0xFF, 'C', 'K'},
               kSsrcB,
               {0x01, 0x00, 0x00, 0x00},
               {0, 0, 0, 0, 0, 0x12, 0xD6, 0x87},
               {0, 0, 0, 1, 0, 0, 0, 2},
               Bytes(8, 0)})},
      {"clock synchronisation, count 2",
       ClockSync{.ssrc = 0x9ABCDEF0,
                 .count = 2,
                 .timestamps = {0x12D687, 0x0000000100000002, 0xFFFFFFFFFFFFFFFF}},
       Concat({{0xFF, 0xFF, 'C', 'K'},
               kSsrcA,
               {0x02, 0x00, 0x00, 0x00},
               {0, 0, 0, 0, 0, 0x12, 0xD6, 0x87},
               {0, 0, 0, 1, 0, 0, 0, 2},
               Bytes(8, 0xFF)})},
      {"receiver feedback", ReceiverFeedback{.ssrc = 0x9ABCDEF0, .sequence = 300},
       Concat({{0xFF, 0xFF, 'R', 'S'}, kSsrcA, {0x01, 0x2C, 0x00, 0x00}})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_session_message(c.message), c.bytes);
    const Bytes exact = c.bytes;  // of its size, so that AddressSanitizer sees a read past it
    auto parsed = parse_session_message(exact);
    // Must stop here on failure, since the next line dereferences the result; the cases after it
    // are then not run.
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, c.message);
    EXPECT_TRUE(has_session_signature(exact));
  }
}

// These datagrams are only parsed, not compared with built bytes, because several hold bytes that
// the parsed message does not keep.
TEST(SessionMessage, ReadsWhatPeersMaySendBesideTheCanonicalForm) {
  // Bytes after the name's NUL, an empty name, the unused bytes of CK and RS set.
  const Bytes trailing =
      Concat({{0xFF, 0xFF, 'I', 'N'}, kVersion2, kToken, kSsrcA, Text("keys"), {0x00, 0x00, 0x7F}});
  EXPECT_EQ(std::get<SessionExchange>(*parse_session_message(trailing)).name, "keys");
  const Bytes empty_name = Concat({{0xFF, 0xFF, 'O', 'K'}, kVersion2, kToken, kSsrcA, {0x00}});
  EXPECT_EQ(std::get<SessionExchange>(*parse_session_message(empty_name)).name, "");
  // The bound counts the name without its NUL, so exactly kMaxSessionNameBytes bytes plus the NUL
  // are still accepted.
  const Bytes longest = Concat({{0xFF, 0xFF, 'I', 'N'},
                                kVersion2,
                                kToken,
                                kSsrcA,
                                Bytes(kMaxSessionNameBytes, 'a'),
                                {0x00}});
  EXPECT_EQ(std::get<SessionExchange>(*parse_session_message(longest)).name.size(),
            kMaxSessionNameBytes);
  // Two things at once: a version other than 2 is parsed and reported as it came, and an
  // invitation may end right after its SSRC, with neither name nor NUL.
  const Bytes version3 = Concat({{0xFF, 0xFF, 'I', 'N'}, {0, 0, 0, 3}, kToken, kSsrcA});
  EXPECT_EQ(std::get<SessionExchange>(*parse_session_message(version3)).version, 3u);
  // Only the first byte of the four after the SSRC is the count; AA BB CC must not leak into it.
  // The 24 zero bytes are the three timestamps.
  const Bytes sync =
      Concat({{0xFF, 0xFF, 'C', 'K'}, kSsrcA, {0x00, 0xAA, 0xBB, 0xCC}, Bytes(24, 0)});
  EXPECT_EQ(std::get<ClockSync>(*parse_session_message(sync)).count, 0);
  // The sequence is the first two bytes, 0x012C = 300; AA BB after it are ignored.
  const Bytes feedback = Concat({{0xFF, 0xFF, 'R', 'S'}, kSsrcA, {0x01, 0x2C, 0xAA, 0xBB}});
  EXPECT_EQ(std::get<ReceiverFeedback>(*parse_session_message(feedback)).sequence, 300);
}

// A datagram should break one rule only, as otherwise the reason expected would depend on the
// order of the parser's checks.
struct RejectCase {
  std::string name;
  Bytes datagram;
  Reason reason;
};

TEST(SessionMessage, RefusesMalformedDatagrams) {
  // Well-formed bases of 16, 36 and 12 bytes. Cases cut off or add a single byte, or append a bad
  // name, so that nothing else about them is wrong.
  const Bytes in = Concat({{0xFF, 0xFF, 'I', 'N'}, kVersion2, kToken, kSsrcA});
  const Bytes ck = Concat({{0xFF, 0xFF, 'C', 'K'}, kSsrcA, {0x00, 0, 0, 0}, Bytes(24, 0)});
  const Bytes rs = Concat({{0xFF, 0xFF, 'R', 'S'}, kSsrcA, {0x01, 0x2C, 0x00, 0x00}});
  // Fewer than four bytes count as no signature, not as a bad length, even when both FF bytes are
  // there. In the UTF-8 cases C3 opens a two-byte character: 28 cannot continue it, and in the
  // last case the NUL ends the name before its second byte.
  const RejectCase kCases[] = {
      // Signature and command
      {"empty", {}, Reason::kNoSignature},
      {"the signature alone", {0xFF, 0xFF}, Reason::kNoSignature},
      {"half a command", {0xFF, 0xFF, 'I'}, Reason::kNoSignature},
      {"a wrong signature", Concat({{0xFF, 0xFE}, Bytes(in.begin() + 2, in.end())}),
       Reason::kNoSignature},
      {"an RTP packet",
       {0x80, 0x61, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x00},
       Reason::kNoSignature},
      {"an unknown command", Concat({{0xFF, 0xFF, 'X', 'X'}, kVersion2, kToken, kSsrcA}),
       Reason::kUnknownCommand},
      {"a command in lower case", Concat({{0xFF, 0xFF, 'i', 'n'}, kVersion2, kToken, kSsrcA}),
       Reason::kUnknownCommand},
      // Lengths
      {"an invitation cut short", Bytes(in.begin(), in.end() - 1), Reason::kBadLength},
      {"an end cut short", Concat({{0xFF, 0xFF, 'B', 'Y'}, kVersion2, kToken}), Reason::kBadLength},
      {"a clock synchronisation cut short", Bytes(ck.begin(), ck.end() - 1), Reason::kBadLength},
      {"a clock synchronisation too long", Concat({ck, {0x00}}), Reason::kBadLength},
      {"a receiver feedback cut short", Bytes(rs.begin(), rs.end() - 1), Reason::kBadLength},
      {"a receiver feedback too long", Concat({rs, {0x00}}), Reason::kBadLength},
      // Fields
      {"a count of 3", Concat({{0xFF, 0xFF, 'C', 'K'}, kSsrcA, {0x03, 0, 0, 0}, Bytes(24, 0)}),
       Reason::kBadCount},
      {"a name without its NUL", Concat({in, Text("studio-a")}), Reason::kUnterminatedName},
      {"a name one byte too long", Concat({in, Bytes(kMaxSessionNameBytes + 1, 'a'), {0x00}}),
       Reason::kNameTooLong},
      {"a name that is not UTF-8", Concat({in, {'a', 0xC3, 0x28, 0x00}}), Reason::kNameNotUtf8},
      {"a name cut inside a character", Concat({in, {'a', 0xC3, 0x00}}), Reason::kNameNotUtf8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_session_message(c.datagram);
    // Stops the test if the datagram was accepted, because error() is read next.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().reason, c.reason) << parsed.error().text();
  }
}

// Building repairs fields that parsing would refuse or read differently, so here the message read
// back differs from the one given, on purpose.
TEST(SessionMessage, BuildsOnlyWhatItWouldRead) {
  // A NUL inside a name ends it; a long name is cut before the character that would
  // cross the bound.
  const std::string long_name = std::string(kMaxSessionNameBytes - 1, 'a') + "\xC3\xA9";
  // `name` is what the caller passes in, `sent` what the peer reads.
  struct NameCase {
    std::string name;
    std::string sent;
  };
  // The explicit length 11 (4 + 1 + 6) keeps the NUL and what follows it in the string; without it
  // the literal would end at "keys". long_name is one byte over the bound, and cutting at the
  // bound would split C3 A9, so both of its bytes go and one byte of room stays unused.
  const NameCase kNames[] = {
      {std::string("keys\0studio", 11), "keys"},
      {long_name, std::string(kMaxSessionNameBytes - 1, 'a')},
      {std::string(kMaxSessionNameBytes + 10, 'b'), std::string(kMaxSessionNameBytes, 'b')},
  };
  for (const auto& c : kNames) {
    // The three expected sizes differ, so the size is enough to tell which case failed.
    SCOPED_TRACE(c.sent.size());
    const Bytes bytes = build_session_message(Exchange(Command::kInvitation, 1, c.name));
    auto parsed = parse_session_message(bytes);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(std::get<SessionExchange>(*parsed).name, c.sent);
  }
  // A count above the range is lowered to 2, the highest that parsing takes; a 3 on the wire is
  // refused with kBadCount.
  const Bytes sync = build_session_message(ClockSync{.ssrc = 1, .count = 7});
  EXPECT_EQ(std::get<ClockSync>(*parse_session_message(sync)).count, 2);
}

}  // namespace
}  // namespace quorvel
