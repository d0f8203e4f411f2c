#pragma once
// GoogleTest printer for NetworkInfo, so a failed comparison shows text.

#include <ostream>

#include "network/network_info.hpp"

namespace quorvel {

inline void PrintTo(const NetworkInfo& info, std::ostream* out) {
  *out << "{interface \"" << info.interface << "\", ip \"" << info.ip << "\"}";
}

}  // namespace quorvel
