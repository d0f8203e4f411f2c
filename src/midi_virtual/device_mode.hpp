#pragma once
// DeviceMode: the direction of a port, as written in the configuration file.
// Plain value type; safe to share between threads.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel {

class DeviceMode {
 public:
  enum Value {
    TX,     // a destination that applications send to; a source too with loopback on
    RX,     // a source that applications receive from
    BIDIR,  // both
    OFF,    // neither: creation is refused
  };

  constexpr DeviceMode(Value value) : value_(value) {}  // NOLINT: implicit by design

  // Accepts "TX", "RX", "BIDIR" and "OFF" in any letter case (full Unicode upper-casing).
  // The error carries the text exactly as passed in.
  static Result<DeviceMode> from_str(std::string_view text);

  // The upper-case form: "TX", "RX", "BIDIR" or "OFF".
  std::string_view text() const;

  constexpr Value value() const { return value_; }
  constexpr operator Value() const { return value_; }  // NOLINT: lets a switch see the cases

 private:
  Value value_;
};

}  // namespace quorvel
