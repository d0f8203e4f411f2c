#pragma once
// Channels between threads: many senders, one receiver.
//
// A bounded channel holds at most `capacity` values; an unbounded one grows as needed.
// Sending never blocks: on a full bounded channel, or once the receiver is gone, the
// value is handed back as a failure and dropped. The receiver sees the channel closed
// once every Sender has been destroyed and the queue is drained; the engine relies on
// this to end a port's forwarding thread when its device goes away.
//
// Sender and ChannelCloser may be copied and used from any thread. Receiver is move-only
// and belongs to one consuming thread at a time.
//
// A receiver may serve the channel with a handler instead of receiving (Receiver::serve).
// A value sent while the receiver is idle is then handled at once on the sender's thread,
// which saves waking the receiver; otherwise it is queued for the receiver as usual,
// which takes everything waiting (up to a bound) in one batch per wake-up. Idle means
// that nothing waits or is being handled, and that the last batch was handled at least
// as long ago as handling it took: values that come faster than that are shared with
// the receiving thread, so a stream is carried by two threads, not by the sender's
// alone. Either way batches are handled one at a time, values in the order sent. The
// handler must therefore be quick and never wait for the receiving thread.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/mutex.hpp"

namespace quorvel {

enum class SendResult { kSent, kFull, kDisconnected };

namespace channel_detail {

template <typename T>
struct State {
  explicit State(std::size_t bound) : capacity(bound) {}

  Mutex mutex;
  CondVar ready;
  const std::size_t capacity;  // 0: unbounded
  std::deque<T> queue GUARDED_BY(mutex);
  std::size_t senders GUARDED_BY(mutex) = 1;
  bool receiver_alive GUARDED_BY(mutex) = true;
  // Closed from the receiving side (ChannelCloser): senders are refused as if the receiver
  // were gone, and the receiver takes what is queued, then sees the channel closed.
  bool closed GUARDED_BY(mutex) = false;
  bool receiver_waiting GUARDED_BY(mutex) = false;
  // While the receiver serves: its handler, and whether a batch is being handled (by
  // the receiver or by a sender); a sender handles a value itself only when none is.
  const std::function<void(std::span<T>)>* handler GUARDED_BY(mutex) = nullptr;
  bool handling GUARDED_BY(mutex) = false;
  // When the last handling ended, and how long it took.
  std::chrono::steady_clock::time_point handled_at GUARDED_BY(mutex){};
  std::chrono::steady_clock::duration handling_took GUARDED_BY(mutex){};

  // Whether a receiver that finds the queue empty may still get a value by waiting.
  bool more_may_come() const REQUIRES(mutex) { return senders != 0 && !closed; }
  bool refuses_values() const REQUIRES(mutex) { return !receiver_alive || closed; }

  // Whether a value sent now may be handled on the sender's thread.
  bool idle_for_sender() const REQUIRES(mutex) {
    return handler != nullptr && !handling && queue.empty() &&
           std::chrono::steady_clock::now() - handled_at >= handling_took;
  }
};

// Ends the handling of one batch, also when the handler throws: values queued
// meanwhile go to the receiver.
template <typename T>
class HandlingDone {
 public:
  explicit HandlingDone(State<T>& state)
      : state_(state), started_(std::chrono::steady_clock::now()) {}
  HandlingDone(const HandlingDone&) = delete;
  HandlingDone& operator=(const HandlingDone&) = delete;
  ~HandlingDone() {
    bool wake = false;
    {
      MutexLock lock(state_.mutex);
      state_.handling = false;
      state_.handled_at = std::chrono::steady_clock::now();
      state_.handling_took = state_.handled_at - started_;
      wake = state_.receiver_waiting && !state_.queue.empty();
    }
    if (wake) {
      state_.ready.notify_one();
    }
  }

 private:
  State<T>& state_;
  const std::chrono::steady_clock::time_point started_;
};

}  // namespace channel_detail

template <typename T>
struct Channel;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      MutexLock lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      swap(copy);
    }
    return *this;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      Sender moved(std::move(other));
      swap(moved);
    }
    return *this;
  }
  ~Sender() { disconnect(); }

  // Queues the value without waiting, or hands it to the serving receiver's handler on
  // this thread when the receiver is idle (see the top of this file). On kFull or
  // kDisconnected the value is dropped.
  SendResult try_send(T value) {
    const std::function<void(std::span<T>)>* handler = nullptr;
    bool wake = false;
    {
      MutexLock lock(state_->mutex);
      if (state_->refuses_values()) {
        return SendResult::kDisconnected;
      }
      if (state_->idle_for_sender()) {
        state_->handling = true;  // the receiver takes nothing until this value is handled
        handler = state_->handler;
      } else if (state_->capacity != 0 && state_->queue.size() >= state_->capacity) {
        return SendResult::kFull;
      } else {
        state_->queue.push_back(std::move(value));
        wake = state_->receiver_waiting;
      }
    }
    if (handler != nullptr) {
      // The receiver stays in serve() while this sender exists, and so does its handler.
      const channel_detail::HandlingDone<T> done(*state_);
      // Moved from only when queued, and then no handler was taken.
      (*handler)(std::span<T>(&value, 1));  // NOLINT(bugprone-use-after-move)
      return SendResult::kSent;
    }
    if (wake) {
      state_->ready.notify_one();
    }
    return SendResult::kSent;
  }

  // Same as try_send, reporting only whether the value was queued.
  bool send(T value) { return try_send(std::move(value)) == SendResult::kSent; }

  bool is_disconnected() const {
    MutexLock lock(state_->mutex);
    return state_->refuses_values();
  }

 private:
  template <typename U>
  friend Channel<U> make_bounded_channel(std::size_t capacity);
  template <typename U>
  friend Channel<U> make_unbounded_channel();

  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  void swap(Sender& other) noexcept { state_.swap(other.state_); }

  void disconnect() {
    if (!state_) {
      return;
    }
    bool last = false;
    {
      MutexLock lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) {
      state_->ready.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// Closes a channel from the receiving side, for a thread other than the receiver's: from
// close() on, senders are refused (kDisconnected) and the receiver takes what is queued,
// then sees the channel closed, however many senders are left. This ends a receiver that
// waits in recv() without a time-out to look at a stop flag.
template <typename T>
class ChannelCloser {
 public:
  void close() const {
    {
      MutexLock lock(state_->mutex);
      state_->closed = true;
    }
    state_->ready.notify_all();
  }

 private:
  template <typename U>
  friend class Receiver;
  explicit ChannelCloser(std::shared_ptr<channel_detail::State<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for the next value; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    MutexLock lock(state_->mutex);
    state_->receiver_waiting = true;
    while (state_->queue.empty() && state_->more_may_come()) {
      state_->ready.wait(state_->mutex);
    }
    state_->receiver_waiting = false;
    return pop_locked();
  }

  // Waits at most `timeout`; nullopt on time-out or once closed and drained.
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(state_->mutex);
    state_->receiver_waiting = true;
    while (state_->queue.empty() && state_->more_may_come()) {
      if (!state_->ready.wait_until(state_->mutex, deadline)) {
        break;
      }
    }
    state_->receiver_waiting = false;
    return pop_locked();
  }

  // Hands every value to `handle(std::span<T>)` until the channel is closed and drained:
  // values that wait are handled on this thread, at most `max_batch` at a time, a value
  // sent while the receiver is idle on the sender's thread (see the top of this file).
  template <typename Handler>
  void serve(std::size_t max_batch, Handler&& handle) {
    const std::function<void(std::span<T>)> handler(std::forward<Handler>(handle));
    const Serving serving(*state_, handler);
    const std::size_t most = std::max<std::size_t>(max_batch, 1);
    std::vector<T> batch;
    batch.reserve(most);
    while (take_for_handling(batch, most)) {
      const channel_detail::HandlingDone<T> done(*state_);
      handler(std::span<T>(batch));
    }
  }

  // Takes a waiting value if there is one.
  std::optional<T> try_recv() {
    MutexLock lock(state_->mutex);
    return pop_locked();
  }

  // True once every sender is gone and nothing is left to receive.
  bool is_closed() const {
    MutexLock lock(state_->mutex);
    return !state_->more_may_come() && state_->queue.empty();
  }

  std::size_t size() const {
    MutexLock lock(state_->mutex);
    return state_->queue.size();
  }

  // A handle that closes the channel from another thread (see ChannelCloser).
  ChannelCloser<T> closer() const { return ChannelCloser<T>(state_); }

 private:
  template <typename U>
  friend Channel<U> make_bounded_channel(std::size_t capacity);
  template <typename U>
  friend Channel<U> make_unbounded_channel();

  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  // Offers the handler to senders for the time of serve().
  class Serving {
   public:
    Serving(channel_detail::State<T>& state, const std::function<void(std::span<T>)>& handler)
        : state_(state) {
      MutexLock lock(state_.mutex);
      state_.handler = &handler;
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    ~Serving() {
      MutexLock lock(state_.mutex);
      state_.handler = nullptr;
    }

   private:
    channel_detail::State<T>& state_;
  };

  // Waits until values wait and no one else is handling any, then moves up to `most` of
  // them into `batch` (emptied first); false once the channel is closed and drained.
  bool take_for_handling(std::vector<T>& batch, std::size_t most) {
    batch.clear();
    MutexLock lock(state_->mutex);
    state_->receiver_waiting = true;
    while ((state_->queue.empty() || state_->handling) && state_->more_may_come()) {
      state_->ready.wait(state_->mutex);
    }
    state_->receiver_waiting = false;
    while (batch.size() < most && !state_->queue.empty()) {
      batch.push_back(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    if (batch.empty()) {
      return false;
    }
    state_->handling = true;
    return true;
  }

  std::optional<T> pop_locked() REQUIRES(state_->mutex) {
    if (state_->queue.empty()) {
      return std::nullopt;
    }
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  void close() {
    if (!state_) {
      return;
    }
    std::deque<T> abandoned;
    {
      MutexLock lock(state_->mutex);
      state_->receiver_alive = false;
      abandoned.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A channel that holds at most `capacity` (> 0) waiting values.
template <typename T>
Channel<T> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a bound: sending fails only once the receiver is gone.
template <typename T>
Channel<T> make_unbounded_channel() {
  auto state = std::make_shared<channel_detail::State<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvel
