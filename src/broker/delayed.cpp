/*
 * Holds publications back until they are due, then hands them to Route. ScheduleDelayed puts a
 * message in the DelayedStore and, where the storage supports it, saves a copy; releaseDelayed
 * later takes out the due entries, deletes their saved copies and routes those that have not
 * expired. The store keeps two indexes under one lock, items_ by identifier and byDue_ by due
 * time, and a change to one must be matched in the other. Cancelling and clearing change the store
 * first and the storage after it.
 */
#include "broker/delayed.hpp"

#include <mutex>

#include "broker/broker.hpp"
#include "broker/client.hpp"

namespace qyl::broker {

std::optional<ParsedDelayed> ParseDelayed(std::string_view topic) {
  if (topic.size() <= kDelayedPrefix.size() || !topic.starts_with(kDelayedPrefix)) return std::nullopt;
  const std::string_view rest = topic.substr(kDelayedPrefix.size());
  const std::size_t slash = rest.find('/');
  // Only the first slash splits, so "$delayed/90/a/b" gives 90 seconds and the topic "a/b"; an
  // empty number or topic is refused.
  if (slash == 0 || slash == std::string_view::npos || slash + 1 >= rest.size()) return std::nullopt;
  std::uint64_t secs = 0;
  for (char ch : rest.substr(0, slash)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    secs = secs * 10 + std::uint64_t(ch - '0');
    // Checked after each digit, so secs never passes 42949679 and a long run of digits cannot
    // overflow it.
    if (secs > 4294967) return std::nullopt;
  }
  if (secs < 1) return std::nullopt;
  return ParsedDelayed{std::chrono::seconds(secs), rest.substr(slash + 1)};
}

std::string delayText(std::chrono::seconds d) { return formatDuration(d); }

// ---------------------------------------------------------------- store

void DelayedStore::insertLocked(DelayedMessage d) {
  const std::uint64_t id = d.ID;
  // The caller holds mu_ exclusively. A replaced entry must lose its old due pair, or byDue_ would
  // list the identifier twice and Due would look up an item already taken.
  if (auto old = items_.find(id); old != items_.end()) byDue_.erase({old->second.Due, id});
  byDue_.emplace(d.Due, id);
  items_.insert_or_assign(id, std::move(d));
}

std::optional<DelayedMessage> DelayedStore::Add(Message msg, std::string source, Time due, std::int64_t limit) {
  std::unique_lock lk(mu_);
  // Tested under the same lock as the insertion, so concurrent calls cannot together pass the
  // limit. Restore has no such test.
  if (limit > 0 && static_cast<std::int64_t>(items_.size()) >= limit) return std::nullopt;
  DelayedMessage d;
  d.ID = nextID_.fetch_add(1, std::memory_order_relaxed) + 1;
  d.Due = due;
  d.Source = std::move(source);
  d.Message = std::move(msg);
  insertLocked(d);
  return d;
}

void DelayedStore::Restore(DelayedMessage d) {
  const std::uint64_t id = d.ID;
  {
    std::unique_lock lk(mu_);
    insertLocked(std::move(d));
  }
  std::uint64_t cur = nextID_.load(std::memory_order_relaxed);
  // Raises the counter to id but never lowers it: at 5, restoring 9 makes the next Add use 10,
  // while restoring 3 changes nothing.
  while (cur < id && !nextID_.compare_exchange_weak(cur, id, std::memory_order_relaxed)) {
  }
}

std::vector<DelayedMessage> DelayedStore::Due(Time now) {
  std::vector<DelayedMessage> out;
  std::unique_lock lk(mu_);
  // Pairs sort by time, then identifier, so the loop can stop at the first entry still in the
  // future.
  while (!byDue_.empty() && byDue_.begin()->first <= now) {
    const std::uint64_t id = byDue_.begin()->second;
    byDue_.erase(byDue_.begin());
    auto it = items_.find(id);
    out.push_back(std::move(it->second));
    items_.erase(it);
  }
  return out;
}

bool DelayedStore::Cancel(std::uint64_t id) {
  std::unique_lock lk(mu_);
  auto it = items_.find(id);
  // Also the result when Due has already taken the entry: a message is either cancelled or
  // released, not both.
  if (it == items_.end()) return false;
  byDue_.erase({it->second.Due, id});
  items_.erase(it);
  return true;
}

std::vector<std::uint64_t> DelayedStore::Clear() {
  std::vector<std::uint64_t> ids;
  std::unique_lock lk(mu_);
  ids.reserve(items_.size());
  for (const auto& [id, d] : items_) ids.push_back(id);
  items_.clear();
  byDue_.clear();
  return ids;
}

std::vector<DelayedMessage> DelayedStore::List() const {
  std::vector<DelayedMessage> out;
  std::shared_lock lk(mu_);
  out.reserve(items_.size());
  for (const auto& [due, id] : byDue_) out.push_back(items_.at(id));
  return out;
}

std::size_t DelayedStore::Count() const {
  std::shared_lock lk(mu_);
  return items_.size();
}

// ---------------------------------------------------------------- broker operations

std::optional<DelayedMessage> Broker::ScheduleDelayed(const Message& msg, const std::string& source,
                                                      std::chrono::seconds delay) {
  const Options o = GetOptions();
  if (!o.DelayedAvailable) return std::nullopt;
  auto d = delayed_.Add(msg, source, Clock::now() + delay, o.MaxDelayed);
  if (!d) {
    // A full store is counted and announced as a drop; the unavailable case above returns the same
    // nullopt silently.
    stats_->MessagesDropped.fetch_add(1, std::memory_order_relaxed);
    Event e;
    e.Kind = "dropped";
    e.ClientID = msg.Origin;
    e.Topic = msg.Topic;
    e.Detail = "delayed message store is full";
    events_->Publish(std::move(e));
    return std::nullopt;
  }
  // A failed save is reported by the storage's failure handler; the entry stays scheduled.
  if (auto* dp = dynamic_cast<DelayedPersistence*>(persist_.get())) dp->SaveDelayed(*d);
  Event e;
  e.Kind = "publish";
  e.ClientID = msg.Origin;
  e.Topic = msg.Topic;
  e.QoS = msg.QoS;
  e.Detail = "publication delayed by " + delayText(delay);
  events_->Publish(std::move(e));
  return d;
}

void Broker::unpersistDelayed(std::uint64_t id) {
  // The cast gives null when there is no storage or it does not keep delayed messages; nothing
  // needs deleting then.
  if (auto* dp = dynamic_cast<DelayedPersistence*>(persist_.get())) dp->DeleteDelayed(id);
}

bool Broker::CancelDelayed(std::uint64_t id) {
  if (!delayed_.Cancel(id)) return false;
  unpersistDelayed(id);
  return true;
}

std::size_t Broker::ClearDelayed() {
  const auto ids = delayed_.Clear();
  for (std::uint64_t id : ids) unpersistDelayed(id);
  return ids.size();
}

void Broker::releaseDelayed(Time now) {
  // Due has removed these entries and let go of the store's lock, so routing runs without holding
  // it.
  for (DelayedMessage& d : delayed_.Due(now)) {
    unpersistDelayed(d.ID);
    if (d.Message.Expired(now)) {
      stats_->MessagesDropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    Route(d.Message, nullptr);
  }
}

}  // namespace qyl::broker
