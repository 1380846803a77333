/*
 * Builds subscription records and keeps them in a tree with one node per filter level, so a
 * published topic is matched by walking its levels instead of testing each filter. Insert walks or
 * creates the nodes for a filter's levels and stores the record in the leaf of the last one;
 * removal walks the same path, then prunes the nodes left empty. Matching follows the named, "+"
 * and "#" children together, taking all ordinary subscriptions and one rotating member per share
 * group. Insert and removal hold the lock exclusively, while matching and listing share it.
 */
#include "broker/trie.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "mqtt/topic.hpp"
#include "util/texthash.hpp"

namespace qyl::broker {

// Derives the matched filter and the share group from the full filter, so "$share/g/a/b" gives
// TopicFilter "a/b" and ShareGroup "g". Insert places a record by these derived fields while
// removal parses the full filter again, so the two agree as long as records are built here.
Sub NewSub(std::string clientID, std::string filter, std::uint8_t qos, bool noLocal, bool retainAsPublished,
           std::uint8_t retainHandling, std::uint32_t identifier) {
  Sub s;
  auto sh = mqtt::ParseShared(filter);
  // Both parts are copied out before filter is moved from below, because the parse result may
  // refer to its characters.
  s.TopicFilter = std::string(sh.filter);
  s.ShareGroup = std::string(sh.group);
  s.ClientID = std::move(clientID);
  s.Filter = std::move(filter);
  s.QoS = qos;
  s.NoLocal = noLocal;
  s.RetainAsPublished = retainAsPublished;
  s.RetainHandling = retainHandling;
  s.Identifier = identifier;
  return s;
}

namespace {

// Written once for both JSON types: the ordered one keeps the insertion order used here, the plain
// one sorts its keys. An empty share group or display text and a zero identifier are left out,
// which reads back as the same default.
template <class J>
J subJSON(const Sub& s) {
  J j = J::object();
  j["clientId"] = s.ClientID;
  j["filter"] = s.Filter;
  j["topicFilter"] = s.TopicFilter;
  if (!s.ShareGroup.empty()) j["shareGroup"] = s.ShareGroup;
  if (!s.Display.empty()) j["display"] = s.Display;
  j["qos"] = s.QoS;
  j["noLocal"] = s.NoLocal;
  j["retainAsPublished"] = s.RetainAsPublished;
  j["retainHandling"] = s.RetainHandling;
  if (s.Identifier) j["identifier"] = s.Identifier;
  return j;
}

// Upper bound in bytes for each text field read from JSON; a text of exactly this size is still
// accepted.
constexpr std::size_t maxText = 65535;

}  // namespace

void to_json(nlohmann::json& j, const Sub& s) { j = subJSON<nlohmann::json>(s); }
void to_json(nlohmann::ordered_json& j, const Sub& s) { j = subJSON<nlohmann::ordered_json>(s); }

// Each helper leaves its output untouched when the key is absent or null, so the defaults set
// before the loop stand for optional fields. Unknown keys are ignored.
Result<Sub> SubFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("subscription: not an object");
  auto text = [&](const char* key, bool required, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      if (required) return Fail(std::string("subscription: missing \"") + key + "\"");
      return {};
    }
    if (!it->is_string()) return Fail(std::string("subscription: \"") + key + "\" is not a string");
    const auto& s = it->get_ref<const std::string&>();
    if (s.size() > maxText) return Fail(std::string("subscription: \"") + key + "\" too long");
    out = s;
    return {};
  };
  auto number = [&](const char* key, std::uint64_t max, std::uint64_t& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    // A non-negative value may be held as a signed integer, for instance when the JSON was built
    // in code, so both forms are accepted. -1 and 1.5 are refused here, before the conversion to
    // unsigned could turn them into something else.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
      return Fail(std::string("subscription: \"") + key + "\" is not a non-negative integer");
    auto v = it->get<std::uint64_t>();
    if (v > max) return Fail(std::string("subscription: \"") + key + "\" out of range");
    out = v;
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return Fail(std::string("subscription: \"") + key + "\" is not a boolean");
    out = it->get<bool>();
    return {};
  };

  std::string client, filter, display;
  std::uint64_t qos = 0, rh = 0, id = 0;
  bool nl = false, rap = false;
  // All fields are read while the list is built; the loop then returns the first error in the
  // listed order, so a bad clientId is reported ahead of a bad qos.
  for (Status st : {text("clientId", true, client), text("filter", true, filter), text("display", false, display),
                    number("qos", 2, qos), number("retainHandling", 2, rh), number("identifier", 268435455, id),
                    flag("noLocal", nl), flag("retainAsPublished", rap)})
    if (!st) return std::unexpected(st.error());
  if (!mqtt::ValidTopicFilter(filter)) return Fail("subscription: invalid filter");
  // The narrowing casts lose nothing, since the limits above keep qos and retain handling within 2
  // and the identifier within 32 bits.
  Sub s = NewSub(std::move(client), std::move(filter), static_cast<std::uint8_t>(qos), nl, rap,
                 static_cast<std::uint8_t>(rh), static_cast<std::uint32_t>(id));
  s.Display = std::move(display);
  return s;
}

namespace {

// Ordinary subscriptions at one node, one per client. Most nodes hold one or a few, so they are
// kept in a plain vector; an index by client identifier is added once the set grows large
// (a popular filter may be held by every client).
class SubSet {
 public:
  bool empty() const { return list_.empty(); }
  const std::vector<SubPtr>& list() const { return list_; }

  // Stores or replaces the client's subscription; true when replaced.
  bool put(SubPtr s) {
    if (auto i = find(s->ClientID); i != npos) {
      if (index_) {
        // The key views the old record's ClientID, which may be freed once the slot is
        // overwritten. It is therefore replaced by a view of the new record's equal text, not just
        // left in place.
        index_->erase(list_[i]->ClientID);
        index_->emplace(s->ClientID, i);
      }
      list_[i] = std::move(s);
      return true;
    }
    list_.push_back(std::move(s));
    if (index_) {
      // Before s was moved its text belonged to the same record, so viewing it through the list
      // entry is equivalent; the position is that of the element just appended.
      index_->emplace(list_.back()->ClientID, list_.size() - 1);
    } else if (list_.size() > indexAt) {
      // Reached when the 17th client is added. The index then covers the whole list, and it stays
      // even if the set shrinks below the threshold, until the set is empty.
      index_ = std::make_unique<Index>();
      index_->reserve(list_.size() * 2);
      for (std::size_t k = 0; k < list_.size(); ++k) index_->emplace(list_[k]->ClientID, k);
    }
    return false;
  }

  bool erase(std::string_view client) {
    auto i = find(client);
    if (i == npos) return false;
    // Must come before the list entry is overwritten or popped, while the record whose text the
    // key views is still alive.
    if (index_) index_->erase(client);
    if (i != list_.size() - 1) {
      // The last entry fills the gap, so removal takes no shifting but does not keep the list's
      // order. With entries A, B, C, erasing A gives C, B, and C's index position changes from 2
      // to 0. Its key stays valid because the record itself does not move.
      list_[i] = std::move(list_.back());
      if (index_) index_->find(list_[i]->ClientID)->second = i;
    }
    list_.pop_back();
    if (list_.empty()) {
      index_.reset();
      list_.shrink_to_fit();
    }
    return true;
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::size_t indexAt = 16;
  // Keys view the ClientID of the stored record, which lives as long as its entry.
  using Index = std::unordered_map<std::string_view, std::size_t>;

  // Returns the client's position in list_, or npos when it has no entry. Once an index exists it
  // is trusted alone, so put and erase must keep it in step with the list.
  std::size_t find(std::string_view client) const {
    if (index_) {
      auto it = index_->find(client);
      return it == index_->end() ? npos : it->second;
    }
    for (std::size_t i = 0; i < list_.size(); ++i)
      if (list_[i]->ClientID == client) return i;
    return npos;
  }

  std::vector<SubPtr> list_;
  std::unique_ptr<Index> index_;
};

// One share group at one filter: members sorted by client identifier in byte order, and the
// rotation position. The position is changed by concurrent matchers holding the tree's shared
// lock; membership only changes under the exclusive lock.
struct Group {
  std::string name;
  std::vector<SubPtr> members;
  std::atomic<std::uint64_t> next{0};

  static bool less(const SubPtr& a, std::string_view b) { return std::string_view(a->ClientID) < b; }

  // Inserts at the sorted position or replaces the member with the same client identifier; true
  // when replaced. The rotation position is not adjusted, so a member joining or leaving can shift
  // whose turn is next.
  bool put(SubPtr s) {
    auto it = std::lower_bound(members.begin(), members.end(), std::string_view(s->ClientID), less);
    if (it != members.end() && (*it)->ClientID == s->ClientID) {
      *it = std::move(s);
      return true;
    }
    members.insert(it, std::move(s));
    return false;
  }

  bool erase(std::string_view client) {
    auto it = std::lower_bound(members.begin(), members.end(), client, less);
    if (it == members.end() || (*it)->ClientID != client) return false;
    members.erase(it);
    return true;
  }

  // Position p = stored value modulo the member count; store (p + 1) modulo the count.
  const SubPtr& pick() {
    // Must not be zero, as it is the divisor below; collect checks for members before calling.
    const std::uint64_t n = members.size();
    std::uint64_t cur = next.load(std::memory_order_relaxed);
    std::uint64_t p;
    do {
      // The modulo is applied on reading because the group may have shrunk since the value was
      // stored: a stored 4 with 3 members left gives p = 1 and stores 2. When another matcher
      // changed the value first, the exchange fails and reloads cur, so p is worked out again and
      // two matchers do not use up the same turn.
      p = cur % n;
    } while (!next.compare_exchange_weak(cur, (p + 1) % n, std::memory_order_relaxed));
    return members[p];
  }
};

// What a node holds while some filter ends at it.
struct Leaf {
  SubSet subs;
  // Held by pointer because the atomic in Group makes it neither copyable nor movable, which a
  // vector needs in order to grow.
  std::vector<std::unique_ptr<Group>> groups;

  bool empty() const { return subs.empty() && groups.empty(); }
  Group* group(std::string_view name) const {
    for (auto& g : groups)
      if (g->name == name) return g.get();
    return nullptr;
  }
};

}  // namespace

// Most nodes have few children and many have no subscriptions, so a node is kept small. Named
// children sit in a vector together with their level texts (short levels stored inline), which
// a lookup scans without touching the children themselves; only wide nodes add an index by
// level. Subscriptions live in a separate record present only where a filter ends.
struct Trie::Node {
  struct Kid {
    std::string level;
    std::unique_ptr<Node> node;
  };
  using Index = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;

  // "+" and "#" are kept apart from the named children so matching never looks them up.
  std::unique_ptr<Node> plus;
  std::unique_ptr<Node> hash;
  std::vector<Kid> kids;
  std::unique_ptr<Index> index;  // level -> position in kids, once the node is wide
  std::unique_ptr<Leaf> leaf;

  static constexpr std::size_t indexAt = 8;

  bool empty() const { return !plus && !hash && kids.empty() && !leaf; }

  // Returns kids.size(), not a special value, when the level is missing; callers compare against
  // that.
  std::size_t find(std::string_view lvl) const {
    if (index) {
      auto it = index->find(lvl);
      return it == index->end() ? kids.size() : it->second;
    }
    for (std::size_t i = 0; i < kids.size(); ++i)
      if (kids[i].level == lvl) return i;
    return kids.size();
  }

  Node* named(std::string_view lvl) const {
    auto i = find(lvl);
    return i < kids.size() ? kids[i].node.get() : nullptr;
  }

  // Treats "+" and "#" as filter syntax, so it is for walking filters. Matching a topic uses named
  // instead.
  Node* child(std::string_view lvl) const {
    if (lvl == "+") return plus.get();
    if (lvl == "#") return hash.get();
    return named(lvl);
  }

  // Returns the existing child or creates it. The pointer stays valid when kids grows, since only
  // the owning pointers move, not the nodes.
  Node* makeChild(std::string_view lvl) {
    if (lvl == "+" || lvl == "#") {
      auto& slot = lvl == "+" ? plus : hash;
      if (!slot) slot = std::make_unique<Node>();
      return slot.get();
    }
    if (Node* n = named(lvl)) return n;
    kids.push_back({std::string(lvl), std::make_unique<Node>()});
    if (index) {
      index->emplace(std::string(lvl), kids.size() - 1);
    } else if (kids.size() > indexAt) {
      // Built when the ninth named child arrives, and kept until the node has no named children
      // left.
      index = std::make_unique<Index>();
      index->reserve(kids.size() * 2);
      for (std::size_t i = 0; i < kids.size(); ++i) index->emplace(kids[i].level, i);
    }
    return kids.back().node.get();
  }

  // Frees the child with everything under it; removeLocked calls it for children that are already
  // empty. A missing level is ignored.
  void dropChild(std::string_view lvl) {
    if (lvl == "+" || lvl == "#") {
      (lvl == "+" ? plus : hash).reset();
      return;
    }
    auto i = find(lvl);
    if (i == kids.size()) return;
    if (index) index->erase(index->find(lvl));
    if (i != kids.size() - 1) {
      // The last child takes the freed position, and its index entry, if there is an index, must
      // follow or later look-ups would land on the wrong child.
      kids[i] = std::move(kids.back());
      if (index) index->find(kids[i].level)->second = i;
    }
    kids.pop_back();
    if (kids.empty()) {
      index.reset();
      kids.shrink_to_fit();
    }
  }

  Leaf& ensureLeaf() {
    if (!leaf) leaf = std::make_unique<Leaf>();
    return *leaf;
  }

  // Appends this node's matches to out. Picking from a group advances its rotation, which is why
  // each matching node should be collected once per message.
  void collect(std::vector<SubPtr>& out) const {
    if (!leaf) return;
    const auto& l = leaf->subs.list();
    out.insert(out.end(), l.begin(), l.end());
    for (auto& g : leaf->groups)
      if (!g->members.empty()) out.push_back(g->pick());
  }
};

namespace {

// Calls fn(level) for each "/"-separated level; empty levels count.
template <class F>
void forLevels(std::string_view s, F&& fn) {
  // "a//b" yields "a", "" and "b"; "a/" yields "a" and ""; an empty text yields one empty level.
  // So fn is called at least once.
  for (;;) {
    auto p = s.find('/');
    if (p == std::string_view::npos) {
      fn(s);
      return;
    }
    fn(s.substr(0, p));
    s.remove_prefix(p + 1);
  }
}

}  // namespace

Trie::Trie() : root_(std::make_unique<Node>()) {}

// Nodes are freed iteratively: a very deep filter would otherwise recurse once per level.
Trie::~Trie() {
  std::vector<std::unique_ptr<Node>> stack;
  stack.push_back(std::move(root_));
  while (!stack.empty()) {
    auto n = std::move(stack.back());
    stack.pop_back();
    if (n->plus) stack.push_back(std::move(n->plus));
    if (n->hash) stack.push_back(std::move(n->hash));
    // Children are moved out first, so n is destroyed at the end of this pass with no descendants
    // left to recurse into.
    for (auto& k : n->kids) stack.push_back(std::move(k.node));
  }
}

bool Trie::Insert(SubPtr sub) {
  std::unique_lock lk(mu_);
  Node* n = root_.get();
  // Levels come from the filter without its share prefix, so shared and ordinary subscriptions to
  // "a/b" end at the same node and are told apart in its leaf.
  forLevels(sub->TopicFilter, [&](std::string_view lvl) { n = n->makeChild(lvl); });
  Leaf& leaf = n->ensureLeaf();
  bool replaced;
  if (sub->ShareGroup.empty()) {
    replaced = leaf.subs.put(std::move(sub));
  } else {
    Group* g = leaf.group(sub->ShareGroup);
    if (!g) {
      leaf.groups.push_back(std::make_unique<Group>());
      g = leaf.groups.back().get();
      g->name = sub->ShareGroup;
    }
    replaced = g->put(std::move(sub));
  }
  // A replacement leaves the number of subscriptions unchanged. The count is atomic because Count
  // reads it without the lock.
  if (!replaced) count_.fetch_add(1, std::memory_order_relaxed);
  return replaced;
}

// The caller must hold mu_ exclusively. Returns false, with the tree and count unchanged, when the
// path, the group or the client's entry is missing.
bool Trie::removeLocked(std::string_view clientID, std::string_view filter) {
  auto sh = mqtt::ParseShared(filter);
  thread_local std::vector<std::pair<Node*, std::string_view>> path;  // node and its level
  path.clear();
  Node* n = root_.get();
  forLevels(sh.filter, [&](std::string_view lvl) {
    // forLevels cannot be stopped early, so once a level is missing the remaining calls do
    // nothing.
    if (!n) return;
    path.emplace_back(n, lvl);
    n = n->child(lvl);
  });
  if (!n || !n->leaf) return false;
  auto& groups = n->leaf->groups;
  bool removed = false;
  if (sh.shared) {
    for (auto it = groups.begin(); it != groups.end(); ++it) {
      if ((*it)->name != sh.group) continue;
      removed = (*it)->erase(clientID);
      // An emptied group goes, and with it its rotation position.
      if (removed && (*it)->members.empty()) groups.erase(it);
      // Names are unique within a leaf, and the erase above invalidates the iterator, so the loop
      // must end here.
      break;
    }
  } else {
    removed = n->leaf->subs.erase(clientID);
  }
  if (!removed) return false;
  count_.fetch_sub(1, std::memory_order_relaxed);
  // A node counts as non-empty while it has a leaf, so an empty leaf must go first or the pruning
  // below would not start.
  if (n->leaf->empty()) n->leaf.reset();
  // Prune: path holds each node's parent with the level leading to it.
  while (!path.empty() && n->empty()) {
    // With "a/b" as the sole filter, path holds (root, "a") and (node a, "b"): b is dropped from
    // a, then a from the root. Path is then empty, so the root is never removed. A sibling such as
    // "a/c" stops the climb at a.
    auto [parent, lvl] = path.back();
    path.pop_back();
    parent->dropChild(lvl);
    n = parent;
  }
  return true;
}

bool Trie::Remove(std::string_view clientID, std::string_view filter) {
  std::unique_lock lk(mu_);
  return removeLocked(clientID, filter);
}

void Trie::RemoveClient(std::string_view clientID, const std::vector<std::string>& filters) {
  // Taken once for the whole list, so no matcher sees the client with part of these filters
  // removed.
  std::unique_lock lk(mu_);
  for (const auto& f : filters) removeLocked(clientID, f);
}

std::vector<SubPtr> Trie::Match(std::string_view topic) {
  std::vector<SubPtr> out;
  MatchInto(topic, out);
  return out;
}

void Trie::MatchInto(std::string_view topic, std::vector<SubPtr>& out) {
  thread_local std::vector<std::string_view> levels;
  thread_local std::vector<std::pair<Node*, std::size_t>> stack;
  levels.clear();
  // The topic is split before the lock is taken, which keeps the hold short. The views refer to
  // the caller's topic text, which must stay alive during the call; both buffers are kept per
  // thread to reuse their memory.
  forLevels(topic, [&](std::string_view l) { levels.push_back(l); });
  const bool dollar = !topic.empty() && topic.front() == '$';
  const std::size_t depthEnd = levels.size();

  std::shared_lock lk(mu_);
  stack.clear();
  // Each entry is a node with the number of topic levels already consumed to reach it.
  stack.emplace_back(root_.get(), 0);
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (depth == depthEnd) {
      n->collect(out);
      // "#" also matches its parent level, so "a/#" is found for topic "a". A topic has at least
      // one level, so this is never the root and the "$" rule below is not bypassed.
      if (n->hash) n->hash->collect(out);
      continue;
    }
    // A wildcard in the first level never matches a "$" topic such as $SYS/...
    const bool wild = !(dollar && depth == 0);
    // The "#" child is collected at once, without descending, since it covers all the remaining
    // levels.
    if (wild && n->hash) n->hash->collect(out);
    if (wild && n->plus) stack.emplace_back(n->plus.get(), depth + 1);
    if (!n->kids.empty())
      if (Node* c = n->named(levels[depth])) stack.emplace_back(c, depth + 1);
  }
}

// Lists every share group member rather than one, and leaves the rotation positions alone.
std::vector<SubPtr> Trie::All() const {
  std::shared_lock lk(mu_);
  std::vector<SubPtr> out;
  // The count changes only under the exclusive lock, so under this shared hold it equals the
  // number of records to be copied.
  out.reserve(static_cast<std::size_t>(count_.load(std::memory_order_relaxed)));
  std::vector<const Node*> stack{root_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->leaf) {
      const auto& l = n->leaf->subs.list();
      out.insert(out.end(), l.begin(), l.end());
      for (auto& g : n->leaf->groups) out.insert(out.end(), g->members.begin(), g->members.end());
    }
    if (n->plus) stack.push_back(n->plus.get());
    if (n->hash) stack.push_back(n->hash.get());
    for (auto& k : n->kids) stack.push_back(k.node.get());
  }
  return out;
}

std::size_t Trie::NodeCount() const {
  std::shared_lock lk(mu_);
  std::size_t n = 0;
  std::vector<const Node*> stack{root_.get()};
  while (!stack.empty()) {
    const Node* x = stack.back();
    stack.pop_back();
    if (x->plus) stack.push_back(x->plus.get());
    if (x->hash) stack.push_back(x->hash.get());
    for (auto& k : x->kids) stack.push_back(k.node.get());
    ++n;
  }
  // The walk counts the root as well, so it is taken off; an empty tree gives 0.
  return n - 1;
}

}  // namespace qyl::broker
