#include "app/port_route.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace quorvel {
namespace {

// Per port: as much again as the MIDI system's own queue of a source (a bank dump or
// two), taken from the heap once, when the configuration is opened.
constexpr std::size_t kHeldBytes = std::size_t{256} * 1024;

}  // namespace

PortRoute::PortRoute(DeviceRxInfo port) : port_(std::move(port)), held_(kHeldBytes) {
  if (auto feed = port_.midi_manager->read()->open_feed(port_.name)) {
    feed_ = std::move(*feed);
  }
}

std::chrono::microseconds PortRoute::room_period() const {
  return feed_ ? feed_->room_period() : std::chrono::milliseconds(1);
}

Status PortRoute::take_refusal() {
  if (refused_ == 0) {
    return {};
  }
  refused_ = 0;
  return Error{std::string(port_.midi_manager->read()->backend()->api_name()) +
               " error: " + feed_->refusal().text};
}

Status PortRoute::deliver(std::span<const std::uint8_t> message) {
  bool late = false;
  return hand_over(message, std::nullopt, late);
}

Status PortRoute::deliver_at(std::span<const std::uint8_t> message, std::uint64_t play_at_us,
                             bool& late) {
  late = false;
  return hand_over(message, port_.steady ? std::optional(play_at_us) : std::nullopt, late);
}

Status PortRoute::hand_over(std::span<const std::uint8_t> message,
                            std::optional<std::uint64_t> play_at, bool& late) {
  if (feed_ && !holding()) {
    const SourceFeed::Scheduled sent = play_at ? feed_->deliver_at(message, *play_at)
                                               : SourceFeed::Scheduled{feed_->deliver(message)};
    switch (sent.delivery) {
      case SourceFeed::Delivery::kDelivered:
        late = sent.late;
        return {};
      case SourceFeed::Delivery::kFull:
        break;
      case SourceFeed::Delivery::kRefused:
        // In the words the manager gives every failed emit.
        return Error{std::string(port_.midi_manager->read()->backend()->api_name()) +
                     " error: " + feed_->refusal().text};
    }
  } else if (!feed_) {
    // A port without a source to feed: the manager's answer is its error.
    return port_.midi_manager->read()->send_to_rx_device(port_.name, message);
  }
  if (!hold(message, play_at)) {
    ++lost_;
  }
  return {};
}

bool PortRoute::hold(std::span<const std::uint8_t> message, std::optional<std::uint64_t> play_at) {
  if (!port_.steady) {
    return held_.push(message);
  }
  // On a steady port each held message keeps its play time (if it has one) before it.
  std::array<std::uint8_t, kHeldHeader> header{play_at ? std::uint8_t{1} : std::uint8_t{0}};
  const std::uint64_t at = play_at.value_or(0);
  std::memcpy(header.data() + 1, &at, sizeof at);
  return held_.push(header, message);
}

bool PortRoute::release_held(std::span<std::uint8_t> scratch) noexcept {
  while (const auto size = held_.front_size()) {
    if (*size > scratch.size()) {
      held_.discard();  // cannot happen: no message is larger than a packet's payload
      continue;
    }
    const std::span<std::uint8_t> record = scratch.first(*size);
    // Read without removing: popped only once the source took it.
    if (!held_.peek(record)) {
      return true;
    }
    SourceFeed::Delivery delivered{};
    if (port_.steady && record.size() >= kHeldHeader) {
      std::uint64_t play_at = 0;
      std::memcpy(&play_at, record.data() + 1, sizeof play_at);
      const std::span<const std::uint8_t> message = record.subspan(kHeldHeader);
      delivered =
          record[0] != 0 ? feed_->deliver_at(message, play_at).delivery : feed_->deliver(message);
    } else {
      delivered = feed_->deliver(record);
    }
    if (delivered == SourceFeed::Delivery::kFull) {
      return true;
    }
    held_.discard();
    if (delivered == SourceFeed::Delivery::kRefused) {
      ++refused_;  // told by the dispatcher, with the system's words
    }
  }
  return false;
}

}  // namespace quorvel
