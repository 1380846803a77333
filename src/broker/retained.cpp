/*
 * Keeps retained messages in a tree with one node per topic level, so a filter walks only the
 * branches it can match. Changes take mu_ exclusively and readers share it; the Locked helpers
 * expect the caller to hold it already. count_ and expiring_ must change together with the records
 * in the nodes. Handed-out records are shared pointers, so they outlive a later replacement or
 * deletion.
 */
#include "broker/retained.hpp"

#include <mutex>

#include "mqtt/topic.hpp"

namespace qyl::broker {

namespace {

// Calls fn(level) for every "/"-separated level of s; empty levels count.
template <class F>
void forEachLevel(std::string_view s, F&& fn) {
  // "a//b" gives "a", "" and "b"; an empty string gives one empty level, so fn runs at least once.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      fn(s.substr(start));
      return;
    }
    fn(s.substr(start, slash - start));
    start = slash + 1;
  }
}

std::vector<std::string_view> splitLevels(std::string_view s) {
  std::vector<std::string_view> out;
  forEachLevel(s, [&](std::string_view l) { out.push_back(l); });
  return out;
}

bool dollarLevel(std::string_view level) { return !level.empty() && level.front() == '$'; }

}  // namespace

RetainStore::RetainStore() = default;

RetainStore::~RetainStore() {
  // Dismantle without recursion: a chain of nested owners would otherwise be destroyed one
  // stack frame per level.
  std::vector<std::unique_ptr<retainNode>> pending;
  for (auto& [level, child] : root_.children) pending.push_back(std::move(child));
  while (!pending.empty()) {
    std::unique_ptr<retainNode> n = std::move(pending.back());
    pending.pop_back();
    // Moving the children out first leaves n with only null owners, so its own destruction goes no
    // deeper.
    for (auto& [level, child] : n->children) pending.push_back(std::move(child));
  }
}

std::int64_t RetainStore::Store(const Message& m) {
  if (m.Payload.empty()) return Delete(m.Topic);
  // The copy is made before the other overload takes the lock, which keeps the exclusive hold
  // short.
  return Store(std::make_shared<const Message>(m));
}

std::int64_t RetainStore::Store(MsgPtr m) {
  std::unique_lock lk(mu_);
  // A null record changes nothing and just reports the current count.
  if (!m) return count_;
  if (m->Payload.empty())
    deleteLocked(m->Topic);
  else
    storeLocked(std::move(m));
  return count_;
}

void RetainStore::storeLocked(MsgPtr m) {
  retainNode* n = &root_;
  forEachLevel(m->Topic, [&](std::string_view level) {
    auto it = n->children.find(level);
    if (it == n->children.end()) {
      auto child = std::make_unique<retainNode>();
      // Nodes live on the heap behind unique_ptr, so parent pointers stay valid when a child map
      // rehashes.
      child->parent = n;
      child->level = std::string(level);
      it = n->children.emplace(child->level, std::move(child)).first;
    }
    n = it->second.get();
  });
  // A new entry raises count_, while a replacement only gives back the old record's share of
  // expiring_. Replacing an expiring record with a lasting one therefore leaves count_ alone and
  // lowers expiring_ by one.
  if (!n->msg) {
    ++count_;
  } else if (!IsZero(n->msg->Expires)) {
    --expiring_;
  }
  if (!IsZero(m->Expires)) ++expiring_;
  // The move comes last because the level views used above point into m->Topic.
  n->msg = std::move(m);
}

std::int64_t RetainStore::Delete(std::string_view topic) {
  std::unique_lock lk(mu_);
  deleteLocked(topic);
  return count_;
}

RetainStore::MsgPtr RetainStore::Get(std::string_view topic) const {
  std::shared_lock lk(mu_);
  const retainNode* n = &root_;
  bool missing = false;
  forEachLevel(topic, [&](std::string_view level) {
    // forEachLevel cannot be stopped early, so the flag turns the remaining levels into no-ops.
    if (missing) return;
    auto it = n->children.find(level);
    if (it == n->children.end()) {
      missing = true;
      return;
    }
    n = it->second.get();
  });
  if (missing || n == &root_) return nullptr;
  return n->msg;
}

void RetainStore::deleteLocked(std::string_view topic) {
  retainNode* n = &root_;
  bool missing = false;
  forEachLevel(topic, [&](std::string_view level) {
    if (missing) return;
    auto it = n->children.find(level);
    if (it == n->children.end()) {
      missing = true;
      return;
    }
    n = it->second.get();
  });
  if (missing || n == &root_) return;
  if (n->msg) {
    if (!IsZero(n->msg->Expires)) --expiring_;
    n->msg.reset();
    --count_;
  }
  // Prunes upwards until a node has a message, other children or no parent. Deleting "a/b/c" when
  // "a/b" also holds a message removes only the "c" node; the root has no parent and so always
  // stays.
  while (n->parent && !n->msg && n->children.empty()) {
    retainNode* parent = n->parent;
    parent->children.erase(n->level);  // destroys n
    n = parent;
  }
}

std::vector<RetainStore::MsgPtr> RetainStore::Match(std::string_view filter) const {
  return Match(filter, Clock::now());
}

std::vector<RetainStore::MsgPtr> RetainStore::Match(std::string_view filter, Time now) const {
  const auto levels = splitLevels(mqtt::ParseShared(filter).filter);
  std::vector<MsgPtr> out;
  auto take = [&](const retainNode& n) {
    if (n.msg && !n.msg->Expired(now)) out.push_back(n.msg);
  };
  // Topics may have tens of thousands of levels, so every walk keeps its own stack instead of
  // recursing.
  std::vector<const retainNode*> below;
  // Collects everything under top but not top itself. Directly below the root, "$" levels are
  // skipped, so "#" does not return "$SYS" topics while "$SYS/#" does.
  auto descendants = [&](const retainNode& top) {
    below.clear();
    for (const auto& [level, child] : top.children)
      if (&top != &root_ || !dollarLevel(level)) below.push_back(child.get());
    while (!below.empty()) {
      const retainNode* n = below.back();
      below.pop_back();
      take(*n);
      for (const auto& [level, child] : n->children) below.push_back(child.get());
    }
  };
  // Each entry pairs a node with the number of filter levels already matched. For "a/+" the walk
  // goes from the root at 0 to "a" at 1, then to each child of "a" at 2, where its message is
  // taken.
  std::vector<std::pair<const retainNode*, std::size_t>> todo;
  std::shared_lock lk(mu_);
  todo.emplace_back(&root_, 0);
  while (!todo.empty()) {
    const auto [n, i] = todo.back();
    todo.pop_back();
    if (i == levels.size()) {
      take(*n);
      continue;
    }
    const std::string_view level = levels[i];
    if (level == "#") {
      descendants(*n);
      if (n != &root_) take(*n);  // "a/#" also matches "a"
    } else if (level == "+") {
      // Only a "+" in the first level must avoid "$" names; deeper down they are ordinary levels.
      for (const auto& [childLevel, child] : n->children)
        if (i != 0 || !dollarLevel(childLevel)) todo.emplace_back(child.get(), i + 1);
    } else if (auto it = n->children.find(level); it != n->children.end()) {
      todo.emplace_back(it->second.get(), i + 1);
    }
  }
  return out;
}

std::int64_t RetainStore::Count() const {
  std::shared_lock lk(mu_);
  return count_;
}

template <class F>
void RetainStore::walk(const retainNode& top, F&& fn) {
  std::vector<const retainNode*> stack{&top};
  while (!stack.empty()) {
    const retainNode* n = stack.back();
    stack.pop_back();
    fn(*n);
    for (const auto& [level, child] : n->children) stack.push_back(child.get());
  }
}

std::vector<RetainStore::MsgPtr> RetainStore::All() const {
  std::vector<MsgPtr> out;
  std::shared_lock lk(mu_);
  // count_ is read under the same lock as the walk, so it is exactly the number of records to
  // come.
  out.reserve(static_cast<std::size_t>(count_));
  walk(root_, [&](const retainNode& n) {
    if (n.msg) out.push_back(n.msg);
  });
  return out;
}

std::size_t RetainStore::nodeCount() const {
  std::size_t n = 0;
  std::shared_lock lk(mu_);
  walk(root_, [&](const retainNode&) { ++n; });
  // The walk counts the root as well, which is not a stored level.
  return n - 1;
}

std::vector<std::string> RetainStore::Expire(Time now) {
  std::vector<std::string> topics;
  std::unique_lock lk(mu_);
  if (expiring_ == 0) return topics;
  walk(root_, [&](const retainNode& n) {
    if (n.msg && n.msg->Expired(now)) topics.push_back(n.msg->Topic);
  });
  // Deletion waits until the walk is over, because it frees nodes that the walk's stack may still
  // point to. The topics are copies, since the record holding the original may be freed here.
  for (const auto& t : topics) deleteLocked(t);
  return topics;
}

}  // namespace qyl::broker
