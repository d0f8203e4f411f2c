// jack_midi_probe: a music application, reduced to one JACK client with a MIDI output
// "out" and a MIDI input "in", driven line by line. It links whichever libjack the
// dynamic linker finds, so a test can run it on jackd or, under pw-jack, on PipeWire.
//
//   jack_midi_probe CLIENT_NAME
//
// Standard output, one line each: "ready OUTPUT_PORT INPUT_PORT" (the full JACK names)
// once the client is active, or "error: ..." and exit status 1.
// Standard input, one command a line:
//   send HEX..        play these bytes as one event from "out" on the next cycle
//   receive MILLIS    the next event that arrived at "in": "got HEX.." (upper-case
//                     bytes, space-separated), or "nothing" after MILLIS milliseconds
// The end of input closes the client and ends with exit status 0.

#include <chrono>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/hex_bytes.hpp"
#include "harness/jack_server.hpp"

using quorvel::testing_support::hex_bytes;
using quorvel::testing_support::JackMidiPeer;
using quorvel::testing_support::parse_hex_bytes;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cout << "error: usage: jack_midi_probe CLIENT_NAME" << std::endl;
    return 2;
  }
  auto peer = JackMidiPeer::open(argv[1]);
  if (!peer) {
    std::cout << "error: " << peer.error().text << std::endl;
    return 1;
  }
  std::cout << "ready " << (*peer)->output_port() << " " << (*peer)->input_port() << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "send") {
      std::string rest;
      std::getline(words, rest);
      auto event = parse_hex_bytes(rest);
      if (!event || event->empty()) {
        std::cout << "error: not a MIDI event: " << line << std::endl;
        continue;
      }
      (*peer)->send(std::move(*event));
    } else if (command == "receive") {
      int millis = 0;
      words >> millis;
      const auto event = (*peer)->receive(std::chrono::milliseconds(millis));
      std::cout << (event ? "got " + hex_bytes(*event) : std::string("nothing")) << std::endl;
    } else {
      std::cout << "error: unknown command: " << line << std::endl;
    }
  }
  return 0;
}
