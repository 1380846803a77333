#include "broker/events.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "util/threadslot.hpp"

namespace qyl::broker {

namespace {

template <class J>
J eventJSON(const Event& e) {
  J j = J::object();
  j["kind"] = e.Kind;
  j["at"] = FormatRFC3339(e.At);
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("clientId", e.ClientID);
  text("username", e.Username);
  text("topic", e.Topic);
  text("detail", e.Detail);
  text("remote", e.Remote);
  text("listener", e.Listener);
  if (e.QoS) j["qos"] = e.QoS;
  if (e.Version) j["version"] = e.Version;
  if (e.Reason) j["reason"] = e.Reason;
  if (e.Bytes) j["bytes"] = e.Bytes;
  return j;
}

template <class J>
J logJSON(const MessageLogEntry& m) {
  J j = J::object();
  j["at"] = FormatRFC3339(m.At);
  j["topic"] = m.Topic;
  j["payload"] = m.Payload;
  j["size"] = m.Size;
  j["qos"] = m.QoS;
  j["retain"] = m.Retain;
  j["clientId"] = m.ClientID;
  j["matched"] = m.Matched;
  j["truncated"] = m.Truncated;
  return j;
}

}  // namespace

void to_json(nlohmann::json& j, const Event& e) { j = eventJSON<nlohmann::json>(e); }
void to_json(nlohmann::ordered_json& j, const Event& e) { j = eventJSON<nlohmann::ordered_json>(e); }
void to_json(nlohmann::json& j, const MessageLogEntry& m) { j = logJSON<nlohmann::json>(m); }
void to_json(nlohmann::ordered_json& j, const MessageLogEntry& m) { j = logJSON<nlohmann::ordered_json>(m); }

namespace {

// Each thread keeps to one shard of every stream: threads that publish at the same time then
// take different locks and touch different memory.
constexpr std::size_t kShards = 8;
std::size_t threadShard() { return ThreadSlot() % kShards; }

}  // namespace

// One stream with its subscribers, in shards. Each shard is a ring of the stream's whole
// capacity, so the newest items of the stream are always among the newest of its shards; a read
// merges the shards by time and keeps each shard's own order. Subscribers are an immutable list
// swapped on change and copied into every shard, so a publisher takes one pointer under its
// shard's lock and offers outside it.
template <class T>
struct EventBus::Stream {
  using Queue = SubscriberQueue<T>;
  using List = std::vector<std::shared_ptr<Queue>>;

  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::vector<T> ring;
    std::size_t head = 0;
    std::shared_ptr<const List> subs;
  };

  explicit Stream(std::int64_t size) : cap(size > 0 ? static_cast<std::size_t>(size) : 0) {}

  // Every publication passes here. The item is made in the ring's next place, whose texts keep
  // their memory, and subscribers' filters are asked under the lock (they are cheap and never
  // call back), so a copy is made only when one of them wants it. A ring of size 0 keeps nothing:
  // the item is made aside for the subscribers alone.
  template <class F>
  void Fill(F&& fill) {
    std::shared_ptr<const List> targets;
    std::uint64_t wanted = 0;
    std::optional<T> copy;
    Shard& sh = shards[threadShard()];
    {
      std::lock_guard lk(sh.mu);
      T aside;
      T* place = &aside;
      if (cap > 0 && sh.ring.size() < cap) {
        // Reserved at first use: most shards of most streams never hold anything.
        if (sh.ring.capacity() == 0) sh.ring.reserve(std::min<std::size_t>(cap, 4096));
        place = &sh.ring.emplace_back();
      } else if (cap > 0) {
        place = &sh.ring[sh.head];
        sh.head = (sh.head + 1) % cap;
      }
      fill(*place);
      targets = sh.subs;
      if (targets) {
        for (std::size_t i = 0; i < targets->size() && i < kAsked; ++i)
          if ((*targets)[i]->Accepts(*place)) wanted |= std::uint64_t{1} << i;
        if (wanted != 0 || targets->size() > kAsked) {
          if (place == &aside) {
            copy.emplace(std::move(aside));
          } else {
            copy.emplace(*place);
          }
        }
      }
    }
    if (!copy) return;
    // Subscribers past the first kAsked were not asked under the lock: their filters run here.
    for (std::size_t i = 0; i < targets->size(); ++i) {
      if (i >= kAsked) {
        (*targets)[i]->Offer(*copy);
      } else if (wanted & (std::uint64_t{1} << i)) {
        (*targets)[i]->Push(*copy);
      }
    }
  }

  // The place's older item is handed back to `v` and freed with it, outside the lock.
  void Add(T v) {
    Fill([&](T& place) { std::swap(place, v); });
  }

  std::vector<T> Recent(std::int64_t n) const {
    const std::size_t want = (n < 1 || static_cast<std::uint64_t>(n) > cap) ? cap : static_cast<std::size_t>(n);
    // The newest `want` of each shard, oldest first.
    std::vector<std::vector<T>> parts;
    std::size_t held = 0;
    for (const Shard& sh : shards) {
      std::lock_guard lk(sh.mu);
      const std::size_t size = sh.ring.size();
      if (size == 0) continue;
      const std::size_t take = std::min(size, want);
      auto& part = parts.emplace_back();
      part.reserve(take);
      // ring[head] is the oldest once the ring is full; before that, head stays 0.
      for (std::size_t i = size - take; i < size; ++i) part.push_back(sh.ring[(sh.head + i) % size]);
      held += take;
    }
    if (parts.size() == 1) return std::move(parts.front());
    // Merged from the newest end: the latest of the shards' last items goes next.
    std::vector<T> out;
    out.reserve(std::min(held, want));
    std::vector<std::size_t> left(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) left[k] = parts[k].size();
    while (out.size() < want) {
      std::size_t best = parts.size();
      for (std::size_t k = 0; k < parts.size(); ++k)
        if (left[k] > 0 && (best == parts.size() || parts[best][left[best] - 1].At < parts[k][left[k] - 1].At))
          best = k;
      if (best == parts.size()) break;
      out.push_back(std::move(parts[best][--left[best]]));
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  // Sets the list in every shard; a publisher in the middle of a change sees the old list or the
  // new one, as it would with one lock.
  void setSubs(std::shared_ptr<const List> next) {
    for (Shard& sh : shards) {
      std::lock_guard lk(sh.mu);
      sh.subs = next;
    }
  }

  static Subscription<T> Subscribe(const std::shared_ptr<Stream>& self, std::size_t capacity = SubscriberCapacity,
                                   std::function<bool(const T&)> accept = {}) {
    auto q = std::make_shared<Queue>(capacity, std::move(accept));
    {
      std::lock_guard lk(self->subsMu);
      auto next = std::make_shared<List>(self->subs ? *self->subs : List{});
      next->push_back(q);
      self->subs = std::move(next);
      self->setSubs(self->subs);
    }
    std::weak_ptr<Stream> weak = self;
    std::weak_ptr<Queue> wq = q;
    auto cancel = [weak, wq] {
      auto q = wq.lock();
      if (!q) return;
      if (auto s = weak.lock()) {
        std::lock_guard lk(s->subsMu);
        if (s->subs) {
          auto next = std::make_shared<List>();
          for (auto& x : *s->subs)
            if (x != q) next->push_back(x);
          s->subs = std::move(next);
          s->setSubs(s->subs);
        }
      }
      q->Close();
    };
    return {std::move(q), std::move(cancel)};
  }

  static constexpr std::size_t kAsked = 64;
  const std::size_t cap;
  std::array<Shard, kShards> shards;
  std::mutex subsMu;  // orders changes of the list; taken before any shard's lock
  std::shared_ptr<const List> subs;
};

EventBus::EventBus(std::int64_t eventBuffer, std::int64_t messageLogSize)
    : events_(std::make_shared<Stream<Event>>(eventBuffer)),
      msgs_(std::make_shared<Stream<MessageLogEntry>>(messageLogSize)) {}

EventBus::~EventBus() = default;

void EventBus::Publish(Event e) {
  if (IsZero(e.At)) e.At = Clock::now();
  events_->Add(std::move(e));
}

void ClearKeepingMemory(Event& e) {
  for (std::string* t : {&e.Kind, &e.ClientID, &e.Username, &e.Topic, &e.Detail, &e.Remote, &e.Listener}) t->clear();
  e.At = Time{};
  e.QoS = e.Version = e.Reason = 0;
  e.Bytes = 0;
}

void EventBus::publishWith(FillRef<Event> fill) {
  events_->Fill([&](Event& e) {
    fill(e);
    if (IsZero(e.At)) e.At = Clock::now();
  });
}

void EventBus::logMessageWith(FillRef<MessageLogEntry> fill) {
  msgs_->Fill([&](MessageLogEntry& m) {
    fill(m);
    if (IsZero(m.At)) m.At = Clock::now();
  });
}

void EventBus::LogMessage(MessageLogEntry m) {
  if (IsZero(m.At)) m.At = Clock::now();
  msgs_->Add(std::move(m));
}

std::vector<Event> EventBus::Recent(std::int64_t n) const { return events_->Recent(n); }
std::vector<MessageLogEntry> EventBus::RecentMessages(std::int64_t n) const { return msgs_->Recent(n); }

Subscription<Event> EventBus::SubscribeEvents() { return Stream<Event>::Subscribe(events_); }
Subscription<Event> EventBus::SubscribeEvents(std::size_t capacity, std::function<bool(const Event&)> accept) {
  return Stream<Event>::Subscribe(events_, capacity, std::move(accept));
}
Subscription<MessageLogEntry> EventBus::SubscribeMessages() { return Stream<MessageLogEntry>::Subscribe(msgs_); }
Subscription<MessageLogEntry> EventBus::SubscribeMessages(std::size_t capacity,
                                                          std::function<bool(const MessageLogEntry&)> accept) {
  return Stream<MessageLogEntry>::Subscribe(msgs_, capacity, std::move(accept));
}

}  // namespace qyl::broker
