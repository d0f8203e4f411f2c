// Feeds the peer table a sequence of browse events built from the input: announcements
// from other machines are outside input, and none may crash the table or break its
// invariants (no entry of this machine's name, every stored text one printable line).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.hpp"
#include "discovery/peer_table.hpp"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
  std::string text() {
    std::string out;
    for (std::size_t length = byte() % 24; length > 0 && !empty(); --length) {
      out.push_back(static_cast<char>(byte()));
    }
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  Input input(data, size);
  PeerTable table("own");
  std::string last_name;
  while (!input.empty()) {
    switch (input.byte() % 5) {
      case 0: {
        ServiceResolved event{.full_name = input.text(), .port = input.byte()};
        for (int i = input.byte() % 5; i > 0; --i) {
          const std::uint8_t shape = input.byte();
          event.txt.push_back(
              {input.text(), (shape & 1U) != 0 ? std::optional(input.text()) : std::nullopt});
        }
        for (int i = input.byte() % 3; i > 0; --i) {
          event.addresses.push_back({(input.byte() & 1U) != 0, input.text()});
        }
        last_name = event.full_name;
        (void)table.apply(event, (input.byte() & 1U) != 0);
        break;
      }
      case 1:
        (void)table.apply(ServiceRemoved{"_quorvel._udp.local.",
                                         (input.byte() & 1U) != 0 ? last_name : input.text()},
                          true);
        break;
      case 2:
        (void)table.apply(OtherBrowseEvent{input.text()}, true);
        break;
      case 3:
        (void)table.apply(OwnNameChanged{table.own_hostname(), input.text()}, true);
        break;
      default:
        (void)table.unique_peer_ips();
        (void)table.peers_for_device(input.text());
        (void)table.remote_only_devices({input.text()});
        break;
    }
  }
  // Every stored text is one printable line.
  const auto printable = [](const std::string& text) { return printable_line(text) == text; };
  for (const PeerDevice& peer : table.peers()) {
    if (peer.hostname == table.own_hostname() || !printable(peer.device) ||
        !printable(peer.hostname) || !printable(peer.mode) || !printable(peer.ip)) {
      std::abort();
    }
  }
  return 0;
}
