#include "midi_virtual/midi_backend.hpp"

namespace quorvel {
namespace {

// The feed of a system whose emit() never waits: each message is emitted at once.
class EmitFeed final : public SourceFeed {
 public:
  EmitFeed(MidiBackend& backend, MidiEndpointRef source) : backend_(backend), source_(source) {}

  Delivery deliver(std::span<const std::uint8_t> message) noexcept override {
    Status emitted = backend_.emit(source_, message);
    if (emitted) {
      return Delivery::kDelivered;
    }
    refusal_ = emitted.error();
    return Delivery::kRefused;
  }
  Error refusal() const override { return refusal_; }

 private:
  MidiBackend& backend_;  // outlives the feed: its owner keeps the source's manager
  const MidiEndpointRef source_;
  Error refusal_;
};

}  // namespace

Result<std::unique_ptr<SourceFeed>> MidiBackend::open_feed(MidiEndpointRef source) {
  return std::unique_ptr<SourceFeed>(std::make_unique<EmitFeed>(*this, source));
}

}  // namespace quorvel
