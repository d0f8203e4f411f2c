#include "app/port_route.hpp"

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
  if (feed_ && !holding()) {
    switch (feed_->deliver(message)) {
      case SourceFeed::Delivery::kDelivered:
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
  if (!held_.push(message)) {
    ++lost_;
  }
  return {};
}

bool PortRoute::release_held(std::span<std::uint8_t> scratch) noexcept {
  while (const auto size = held_.front_size()) {
    if (*size > scratch.size()) {
      held_.discard();  // cannot happen: no message is larger than a packet's payload
      continue;
    }
    const std::span<std::uint8_t> message = scratch.first(*size);
    // Read without removing: popped only once the source took it.
    if (!held_.peek(message)) {
      return true;
    }
    const SourceFeed::Delivery delivered = feed_->deliver(message);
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
