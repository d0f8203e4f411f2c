// The device hash against values computed independently, and SipHash-1-3 across block
// boundaries.

#include "transport/device_hash.hpp"

#include <gtest/gtest.h>

#include <string>

#include "transport/transport_manager.hpp"

namespace quorvel {
namespace {

TEST(DeviceHash, AbcInAnyCaseIsTheDocumentedValue) {
  EXPECT_EQ(device_hash("abc"), 0x895A251Du);
  EXPECT_EQ(device_hash("ABC"), 0x895A251Du);
  EXPECT_EQ(TransportManager::device_hash_for("AbC"), 0x895A251Du);
}

// Expected values from CPython 3.11, whose hash() of bytes under PYTHONHASHSEED=0 is
// SipHash-1-3 with both keys 0, and whose str.lower() is the full Unicode lower case:
//   PYTHONHASHSEED=0 python3 -c "print(hex(hash(name.lower().encode()+b'\xff') & 0xFFFFFFFF))"
TEST(DeviceHash, MatchesIndependentReference) {
  struct Case {
    std::string name;
    std::uint32_t hash;
  };
  const Case kCases[] = {
      // ASCII, with lengths around the 8-byte block (the 0xFF makes it one longer).
      {"", 0x23C53DEF},
      {"a", 0xA4F0E9F3},
      {"1234567", 0x757FE044},
      {"midi_syn", 0xE94081E1},
      {"midi_sync", 0xEC700469},
      {"0123456789ABCDEF", 0xE7C8D0CB},
      {"Port", 0xD59523DF},
      {"port", 0xD59523DF},
      {std::string(300, 'X'), 0xA6F732FA},  // longer than the stack fast path
      // Capital sigma: final form at a word's end, plain sigma elsewhere.
      {"\u039F\u0394\u039F\u03A3", 0x5158BB76},                     // ΟΔΟΣ -> οδος
      {"\u03A3\u0391\u03A3 \u039F\u0394\u039F\u03A3", 0x42391069},  // ΣΑΣ ΟΔΟΣ
      {"\u03A3", 0x99D10101},                                       // lone Σ -> σ
      {"a\u03A3", 0xB6D8C64C},                                      // aΣ -> aς
      {"\u03A3\u03A3", 0xE35CFEBB},                                 // ΣΣ -> σς
      // German sharp s stays; its capital spelling is a different name.
      {"Stra\u00DFe", 0x03C8947A},
      {"STRASSE", 0xAD86E1E6},
      // Turkish dotted capital I lower-cases to i + combining dot above.
      {"\u0130stanbul", 0xB4DDB140},
      {"Ab\u00C7", 0x3281C9C9},
      {"\u00C0\u00C9\u00CE", 0x634B9552},
      // Emoji have no case.
      {"\U0001F3B9 Keys", 0xEDE07924},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(device_hash(c.name), c.hash);
  }
}

}  // namespace
}  // namespace quorvel
