#pragma once
// Facts about this machine and this run: its name, the user's home directory, and
// random identifiers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// The name this machine shows to others: the host name, or "LocalHost" when the
// system cannot tell it. (macOS would first ask for the user-visible computer name.)
std::string machine_name();

// $HOME, else the password database's entry for this user.
std::optional<std::string> home_directory();

using Uuid = std::array<std::uint8_t, 16>;

// A random version-4 UUID, its bytes from the kernel's random source: getrandom(), else
// /dev/urandom. Where neither can be read (an old kernel in a sandbox) it is made from
// clocks and the process id instead, unique but guessable. Never fails.
Uuid new_uuid_v4();

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case hexadecimal.
std::string format_uuid(const Uuid& uuid);

}  // namespace quorvel
