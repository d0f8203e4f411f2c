// The MIDI send path allocates nothing per message once the caller's buffer has grown.
// This program replaces the global operator new to count the allocations made by the
// sending thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "harness/network_lab.hpp"
#include "transport/transport_manager.hpp"

namespace {

thread_local bool counting = false;
std::atomic<long> allocations{0};

void* allocate(std::size_t size) {
  if (counting) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace quorvel {
namespace {

TEST(SendPath, NoAllocationPerMessageOnceTheBufferHasGrown) {
  auto lab = testing_support::NetworkLab::create(1);
  if (!lab) {
    GTEST_SKIP() << "needs a network namespace for multicast: " << lab.error().text;
  }
  lab->run_in(0, [&] {
    auto recv = TransportManager::create_recv_socket(lab->address(0));
    ASSERT_TRUE(recv.has_value()) << recv.error().text;
    auto transport = TransportManager::create(lab->address(0), *recv);
    ASSERT_TRUE(transport.has_value()) << transport.error().text;

    std::vector<std::uint8_t> buffer;
    const std::vector<std::uint8_t> sysex(64, 0x11);
    const std::vector<std::uint8_t> note = {0x90, 0x3C, 0x64};
    // The first send of a name records its counter; the largest message grows the buffer.
    ASSERT_TRUE((*transport)->send_midi_buffered("midi_sync", sysex, buffer).has_value());

    constexpr int kSends = 4000;
    int sent = 0;
    long allocations_in_successful_sends = 0;
    for (int i = 0; i < kSends; ++i) {
      const long before = allocations.load();
      counting = true;
      const Status result =
          (*transport)->send_midi_buffered("midi_sync", i % 2 == 0 ? note : sysex, buffer);
      counting = false;
      // A failed send (a full socket buffer) carries an error text; only successes count.
      if (result.has_value()) {
        ++sent;
        allocations_in_successful_sends += allocations.load() - before;
      }
    }
    EXPECT_GT(sent, kSends / 2);
    EXPECT_EQ(allocations_in_successful_sends, 0);
  });
}

// The counter itself works: otherwise the test above could never fail.
TEST(SendPath, AllocationsAreCounted) {
  const long before = allocations.load();
  counting = true;
  auto kept = std::make_unique<std::vector<int>>(100);
  counting = false;
  kept.reset();
  EXPECT_EQ(allocations.load() - before, 2);
}

}  // namespace
}  // namespace quorvel
