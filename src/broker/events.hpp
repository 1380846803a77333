// The event bus: broker events and the message log, each kept in a bounded ring and fanned out
// to live subscribers through small bounded queues that drop when full.
// See docs/perf/event-bus.md.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/timefmt.hpp"

namespace qyl::broker {

struct Event {
  std::string Kind{};
  Time At{};
  std::string ClientID{};
  std::string Username{};
  std::string Topic{};
  std::string Detail{};
  std::string Remote{};
  std::string Listener{};
  std::uint8_t QoS = 0;
  std::uint8_t Version = 0;
  std::uint8_t Reason = 0;
  std::int64_t Bytes = 0;
};

// Empties every field but keeps the texts' memory, for an item about to be refilled in place.
void ClearKeepingMemory(Event& e);

struct MessageLogEntry {
  Time At{};
  std::string Topic{};
  std::string Payload{};  // preview: at most 512 bytes of valid UTF-8, else empty
  std::int64_t Size = 0;
  std::uint8_t QoS = 0;
  bool Retain = false;
  std::string ClientID{};
  std::int64_t Matched = 0;
  bool Truncated = false;
};

// Keys in field order; empty texts and zero numbers of Event are left out as the dashboard expects.
void to_json(nlohmann::json& j, const Event& e);
void to_json(nlohmann::ordered_json& j, const Event& e);
void to_json(nlohmann::json& j, const MessageLogEntry& m);
void to_json(nlohmann::ordered_json& j, const MessageLogEntry& m);

// A subscriber's queue. Producers never wait: Offer fails at once when the queue is full or
// closed. Consumers either poll, block with a timeout (threads), or install a notifier that is
// called after every successful offer and on close (for binding to an event loop; it must not
// block and must not call back into the bus).
template <class T>
class SubscriberQueue {
 public:
  explicit SubscriberQueue(std::size_t capacity, std::function<bool(const T&)> accept = {})
      : cap_(capacity), accept_(std::move(accept)) {}

  // Items the filter refuses are not offered at all; a full queue counts what it misses.
  bool Offer(const T& v) { return Accepts(v) && Push(v); }

  // Offer in two steps, for a producer that asks first (the filter runs once per item).
  bool Accepts(const T& v) const { return !accept_ || accept_(v); }
  bool Push(const T& v) {
    std::shared_ptr<const std::function<void()>> notify;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (items_.size() >= cap_) {
        ++missed_;
        return false;
      }
      items_.push_back(v);
      notify = notify_;
    }
    cv_.notify_one();
    if (notify) (*notify)();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    return popLocked();
  }

  // Waits up to `timeout` for an item; nullopt on time-out, or when closed and drained.
  std::optional<T> PopFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !items_.empty() || closed_; });
    return popLocked();
  }

  // Everything queued now, oldest first.
  std::vector<T> Drain() {
    std::lock_guard lk(mu_);
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }

  void SetNotifier(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    notify_ = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return cap_; }
  std::uint64_t Missed() const {
    std::lock_guard lk(mu_);
    return missed_;
  }

  // Items still queued stay readable after closing.
  void Close() {
    std::shared_ptr<const std::function<void()>> notify;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      notify = notify_;
    }
    cv_.notify_all();
    if (notify) (*notify)();
  }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  const std::size_t cap_;
  const std::function<bool(const T&)> accept_;
  mutable std::mutex mu_;
  std::uint64_t missed_ = 0;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> notify_;
};

template <class T>
struct Subscription {
  std::shared_ptr<SubscriberQueue<T>> Queue;
  // Unregisters and closes the queue; later calls do nothing. Safe after the bus is gone.
  std::function<void()> Cancel;
};

class EventBus {
 public:
  static constexpr std::size_t SubscriberCapacity = 64;

  EventBus(std::int64_t eventBuffer, std::int64_t messageLogSize);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Records and fans out one event; an unset At becomes now.
  void Publish(Event e);
  // Records and fans out one log entry; the caller sets At.
  void LogMessage(MessageLogEntry m);

  // Publish and LogMessage with the item written straight into the ring's next place, whose texts
  // keep their memory: the two items every publication makes then cost no allocation once the
  // ring has gone round. `fill` gets the place holding an older item and must set every field
  // (ClearKeepingMemory first); it runs under the ring's lock and must not call back into the bus.
  template <class F>
  void PublishInPlace(F&& fill) {
    publishWith(FillRef<Event>(fill));
  }
  template <class F>
  void LogMessageInPlace(F&& fill) {
    logMessageWith(FillRef<MessageLogEntry>(fill));
  }

  // The newest n entries, oldest first; n below 1 or beyond what is held gives all. Entries
  // recorded by one thread keep their order; those of different threads are ordered by At.
  std::vector<Event> Recent(std::int64_t n) const;
  std::vector<MessageLogEntry> RecentMessages(std::int64_t n) const;

  Subscription<Event> SubscribeEvents();
  // A subscriber that takes only the events `accept` passes, with its own queue capacity.
  Subscription<Event> SubscribeEvents(std::size_t capacity, std::function<bool(const Event&)> accept);
  Subscription<MessageLogEntry> SubscribeMessages();
  Subscription<MessageLogEntry> SubscribeMessages(std::size_t capacity,
                                                  std::function<bool(const MessageLogEntry&)> accept);

 private:
  // A borrowed callable, without std::function's allocation for a capturing lambda.
  template <class T>
  class FillRef {
   public:
    template <class F>
    explicit FillRef(F& f) : obj_(&f), call_([](void* o, T& v) { (*static_cast<F*>(o))(v); }) {}
    void operator()(T& v) const { call_(obj_, v); }

   private:
    void* obj_;
    void (*call_)(void*, T&);
  };
  void publishWith(FillRef<Event> fill);
  void logMessageWith(FillRef<MessageLogEntry> fill);

  template <class T>
  struct Stream;
  std::shared_ptr<Stream<Event>> events_;
  std::shared_ptr<Stream<MessageLogEntry>> msgs_;
};

}  // namespace qyl::broker
