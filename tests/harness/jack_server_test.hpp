#pragma once
// JackServerTest: the GoogleTest fixture of the tests that run the real MIDI backend on a
// private JACK server (jack_server.hpp). SetUp starts the server, or skips the test with
// the reason where none can start; a fixture deriving from it calls JackServerTest::SetUp
// first and returns when IsSkipped(). Outside JACK clients play the music applications.
// The test's own thread uses it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "harness/jack_server.hpp"

namespace quorvel::testing_support {

class JackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = JackServer::start();
    if (!server) {
      GTEST_SKIP() << "no private JACK server: " << server.error().text;
    }
    server_.emplace(std::move(*server));
  }

  // An outside application named `client`; null, with a failure, when it cannot open.
  static std::unique_ptr<JackMidiPeer> Peer(const std::string& client) {
    auto peer = JackMidiPeer::open(client);
    EXPECT_TRUE(peer) << peer.error().text;
    return peer ? std::move(*peer) : nullptr;
  }

  std::optional<JackServer> server_;
};

}  // namespace quorvel::testing_support
