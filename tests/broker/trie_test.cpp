/*
 * Exercises the subscription tree, which finds the subscriptions whose filters match a topic, and
 * the Sub records it stores. Inserts replace by client and full filter, removals prune branches
 * that no longer lead to a subscription, and each Match call moves the matching share groups on to
 * their next member. Node and subscription counts are checked beside the matches to show that
 * nothing is left behind. The last tests cover how a Sub is split into its parts and stored as
 * JSON.
 */
#include "broker/trie.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qyl::broker {
namespace {

// The trailing arguments are no-local, retain-as-published, retain handling and identifier, all
// off here because matching does not need them.
Sub sub(std::string client, std::string filter, std::uint8_t qos = 0) {
  return NewSub(std::move(client), std::move(filter), qos, false, false, 0, 0);
}

// "client filter" for each match, sorted, so cases can list them in any order.
std::vector<std::string> matched(Trie& t, std::string_view topic) {
  std::vector<std::string> out;
  // Match is called once per helper call on purpose: each call advances share group rotation, so
  // one call to this helper is one round.
  for (auto& s : t.Match(topic)) out.push_back(s->ClientID + " " + s->Filter);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Trie, MatchesByLevel) {
  struct Case {
    std::vector<std::string> filters;
    std::string topic;
    std::vector<std::string> want;  // the filters that match
  };
  // Some rules behind the cases: a wildcard at the first level does not match a topic starting
  // with "$"; "a/#" also matches its parent "a"; "+" takes exactly one level, which may be empty,
  // so "a/+" matches "a/" while "+" alone fails on "/x", which has two levels. A share filter
  // matches by the part after its group name.
  const Case cases[] = {
      {{"#", "+/broker/uptime", "$SYS/#", "$SYS/+/uptime", "+/+/+"}, "$SYS/broker/uptime",
       {"$SYS/#", "$SYS/+/uptime"}},
      {{"a/#"}, "a", {"a/#"}},
      {{"a/#"}, "a/b/c", {"a/#"}},
      {{"a/+"}, "a/b", {"a/+"}},
      {{"a/+"}, "a", {}},
      {{"a/+"}, "a/b/c", {}},
      {{"a/+"}, "a/", {"a/+"}},
      {{"+"}, "/x", {}},
      {{"+/+"}, "/x", {"+/+"}},
      {{"/#"}, "/x", {"/#"}},
      {{"a/+/b"}, "a//b", {"a/+/b"}},
      {{"#"}, "x/y", {"#"}},
      {{"+/#"}, "a", {"+/#"}},
      {{"A/b"}, "a/b", {}},
      {{"a/b", "a/+", "a/#", "+/b", "#", "a/b/c", "b/#"}, "a/b", {"#", "+/b", "a/#", "a/+", "a/b"}},
      {{"$share/g/a/+", "a/#"}, "a/b", {"$share/g/a/+", "a/#"}},
      {{"$SYS/#"}, "$SYS", {"$SYS/#"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    Trie t;
    for (const auto& f : c.filters) t.Insert(sub("c", f));
    std::vector<std::string> want;
    for (const auto& f : c.want) want.push_back("c " + f);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(matched(t, c.topic), want);
  }
}

TEST(Trie, InsertReplacesPerClientAndFilter) {
  Trie t;
  // Insert returns true when it replaced an entry and false when it added one. A replacement takes
  // the new QoS and leaves the count alone.
  EXPECT_FALSE(t.Insert(sub("c1", "a/b", 0)));
  EXPECT_TRUE(t.Insert(sub("c1", "a/b", 2)));
  EXPECT_EQ(t.Count(), 1);
  auto m = t.Match("a/b");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]->QoS, 2);

  EXPECT_FALSE(t.Insert(sub("c1", "a/+")));
  EXPECT_FALSE(t.Insert(sub("c2", "a/b")));
  EXPECT_FALSE(t.Insert(sub("c1", "$share/g/a/b")));  // a share membership is separate
  EXPECT_TRUE(t.Insert(sub("c1", "$share/g/a/b", 1)));
  EXPECT_FALSE(t.Insert(sub("c1", "$share/h/a/b")));
  // Five entries: c1 and c2 on a/b, c1 on a/+, and c1 in each of the groups g and h.
  EXPECT_EQ(t.Count(), 5);
  // One client with two matching filters is listed twice; merging is the router's job.
  EXPECT_EQ(matched(t, "a/b"), (std::vector<std::string>{"c1 $share/g/a/b", "c1 $share/h/a/b", "c1 a/+",
                                                          "c1 a/b", "c2 a/b"}));
}

TEST(Trie, ManyClientsOnOneFilter) {
  // Past the size where the per-node set gets an index: replacing and removing must still find
  // the right entries.
  Trie t;
  for (int i = 0; i < 100; ++i) t.Insert(sub(std::string("c").append(std::to_string(i)), "x/y"));
  EXPECT_TRUE(t.Insert(sub("c42", "x/y", 1)));
  // Removes the 50 even clients, among them the replaced c42, so the odd ones must be all that
  // remain.
  for (int i = 0; i < 100; i += 2) EXPECT_TRUE(t.Remove(std::string("c").append(std::to_string(i)), "x/y"));
  EXPECT_FALSE(t.Remove("c0", "x/y"));
  auto m = t.Match("x/y");
  ASSERT_EQ(m.size(), 50u);
  for (auto& s : m) {
    int n = std::stoi(s->ClientID.substr(1));
    EXPECT_EQ(n % 2, 1);
  }
  // Replacing after the removals checks that the lookup still finds c43: a stale position would
  // add a second entry and make the count 51.
  EXPECT_TRUE(t.Insert(sub("c43", "x/y", 2)));
  EXPECT_EQ(t.Count(), 50);
}

std::vector<std::string> picks(Trie& t, std::string_view topic, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto m = t.Match(topic);
    // A share group delivers to one member per message, so a topic matched only by one group gives
    // one result however many members it has.
    EXPECT_EQ(m.size(), 1u);
    if (!m.empty()) out.push_back(m[0]->ClientID);
  }
  return out;
}

TEST(Trie, ShareGroupRotation) {
  using V = std::vector<std::string>;
  Trie t;
  // Inserted out of order on purpose: rotation follows the sorted client IDs, not the order of
  // joining.
  for (auto c : {"c2", "c1", "c3"}) t.Insert(sub(c, "$share/g/t"));
  EXPECT_EQ(picks(t, "t", 4), (V{"c1", "c2", "c3", "c1"}));
  // The stored position (1) continues modulo the two remaining members.
  EXPECT_TRUE(t.Remove("c2", "$share/g/t"));
  // Position 1 pointed at c2; among the remaining c1 and c3 it now means c3, and the next pick
  // wraps round to c1.
  EXPECT_EQ(picks(t, "t", 3), (V{"c3", "c1", "c3"}));
  // Once the group is empty its position is gone; a new group starts at its first member.
  EXPECT_TRUE(t.Remove("c1", "$share/g/t"));
  EXPECT_TRUE(t.Remove("c3", "$share/g/t"));
  EXPECT_TRUE(t.Match("t").empty());
  EXPECT_EQ(t.NodeCount(), 0u);
  for (auto c : {"c9", "c5"}) t.Insert(sub(c, "$share/g/t"));
  EXPECT_EQ(picks(t, "t", 3), (V{"c5", "c9", "c5"}));
}

TEST(Trie, ShareGroupsRotateIndependently) {
  Trie t;
  for (auto c : {"a", "b"}) t.Insert(sub(c, "$share/g1/x/+"));
  for (auto c : {"p", "q", "r"}) t.Insert(sub(c, "$share/g2/x/+"));
  t.Insert(sub("a", "$share/g1/x/#"));  // another filter: its own rotation
  t.Insert(sub("z", "x/+"));
  std::vector<std::vector<std::string>> rounds;
  // g1 has two members and wraps in the third round (a, b, a), while g2 with three is still on its
  // first pass (p, q, r). The plain subscriber z is in every round.
  for (int i = 0; i < 3; ++i) rounds.push_back(matched(t, "x/y"));
  using V = std::vector<std::string>;
  EXPECT_EQ(rounds[0], (V{"a $share/g1/x/#", "a $share/g1/x/+", "p $share/g2/x/+", "z x/+"}));
  EXPECT_EQ(rounds[1], (V{"a $share/g1/x/#", "b $share/g1/x/+", "q $share/g2/x/+", "z x/+"}));
  EXPECT_EQ(rounds[2], (V{"a $share/g1/x/#", "a $share/g1/x/+", "r $share/g2/x/+", "z x/+"}));
}

TEST(Trie, RemovePrunesEmptyNodes) {
  Trie t;
  t.Insert(sub("c", "a/b/c"));
  // The count covers one node per level and leaves out the root, so an empty tree has 0.
  EXPECT_EQ(t.NodeCount(), 3u);
  EXPECT_TRUE(t.Remove("c", "a/b/c"));
  EXPECT_EQ(t.NodeCount(), 0u);
  EXPECT_EQ(t.Count(), 0);

  t.Insert(sub("c1", "a/b"));
  t.Insert(sub("c2", "a/b"));
  t.Insert(sub("c1", "a/b/+/#"));
  EXPECT_TRUE(t.Remove("c1", "a/b"));
  // Nothing is pruned yet: a/b still holds c2 and is also the path to c1's deeper filter, giving
  // a, b, + and #.
  EXPECT_EQ(t.NodeCount(), 4u);
  EXPECT_TRUE(t.Remove("c1", "a/b/+/#"));
  EXPECT_EQ(t.NodeCount(), 2u);  // a/b still holds c2
  EXPECT_EQ(matched(t, "a/b"), (std::vector<std::string>{"c2 a/b"}));
}

TEST(Trie, WideNodesKeepFindingTheirChildren) {
  // Past the width where a node indexes its children, removals move entries around.
  Trie t;
  auto f = [](int i) { return std::string("w/").append(std::to_string(i)).append("/x"); };
  for (int i = 0; i < 20; ++i) t.Insert(sub("c", f(i)));
  // Takes out the first, the last, neighbours and a long run, leaving 9 of 20 children.
  for (int i : {0, 19, 7, 8, 3, 12, 13, 14, 15, 16, 17}) EXPECT_TRUE(t.Remove("c", f(i)));
  for (int i = 0; i < 20; ++i) {
    bool kept = i == 1 || i == 2 || i == 4 || i == 5 || i == 6 || i == 9 || i == 10 || i == 11 || i == 18;
    EXPECT_EQ(t.Match(f(i)).size(), kept ? 1u : 0u) << i;
  }
  // One node for "w", plus two for each of the 9 remaining filters: its number and its "x".
  EXPECT_EQ(t.NodeCount(), 1u + 2 * 9);
  // The result is not checked because 11 of these filters are already gone and return false.
  for (int i = 0; i < 20; ++i) t.Remove("c", f(i));
  EXPECT_EQ(t.NodeCount(), 0u);
  t.Insert(sub("c", f(5)));
  EXPECT_EQ(t.Match(f(5)).size(), 1u);
}

TEST(Trie, RemoveOfMissingSubscriptionChangesNothing) {
  Trie t;
  t.Insert(sub("c", "a/b"));
  t.Insert(sub("c", "$share/g/a/b"));
  struct Case {
    const char* client;
    const char* filter;
  };
  // Covers a missing level, a path node without a subscription, a path beyond the leaf, another
  // client and another group. The last case shows that Remove compares filters literally: "a/+"
  // does not take out "a/b".
  for (auto c : {Case{"c", "a/x"}, Case{"c", "a"}, Case{"c", "a/b/c"}, Case{"d", "a/b"}, Case{"c", "$share/h/a/b"},
                 Case{"d", "$share/g/a/b"}, Case{"c", "a/+"}}) {
    EXPECT_FALSE(t.Remove(c.client, c.filter)) << c.client << " " << c.filter;
  }
  EXPECT_EQ(t.Count(), 2);
  // The plain and the shared subscription use the same two nodes, a and b.
  EXPECT_EQ(t.NodeCount(), 2u);
}

TEST(Trie, RemoveClientAndAll) {
  Trie t;
  t.Insert(sub("c", "a/b"));
  t.Insert(sub("c", "$share/g/a/#"));
  t.Insert(sub("c", "x"));
  t.Insert(sub("d", "a/b"));
  t.Insert(sub("d", "$share/g/a/#"));
  // Only the listed filters are removed: "x" stays although it belongs to c, and "never", which c
  // does not hold, is skipped. Callers must therefore pass the client's complete list. Five
  // entries minus two leave 3.
  t.RemoveClient("c", {"a/b", "$share/g/a/#", "never"});
  EXPECT_EQ(t.Count(), 3);
  std::vector<std::string> all;
  for (auto& s : t.All()) all.push_back(s->ClientID + " " + s->Filter);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"c x", "d $share/g/a/#", "d a/b"}));
}

TEST(Trie, VeryDeepFilterDoesNotExhaustTheStack) {
  std::string filter;
  for (int i = 0; i < 30000; ++i) filter += "+/";
  filter += "#";
  Trie t;
  t.Insert(sub("c", filter));
  t.Insert(sub("c", "x"));
  // 40000 slashes make 40001 empty levels. The first 30000 are taken by "+" and the rest by "#",
  // so matching has to walk the whole branch.
  std::string topic(40000, '/');
  EXPECT_EQ(t.Match(topic).size(), 1u);
  EXPECT_EQ(t.All().size(), 2u);
  // The destructor frees the deep branch as well.
}

TEST(Sub, NewSubSplitsShareGroup) {
  // The full filter is kept as the entry's identity, while the group and the topic part are split
  // out for matching. Shown falls back to the full filter until Display is set.
  auto s = NewSub("c", "$share/grp/s/t", 1, true, true, 2, 7);
  EXPECT_EQ(s.Filter, "$share/grp/s/t");
  EXPECT_EQ(s.TopicFilter, "s/t");
  EXPECT_EQ(s.ShareGroup, "grp");
  EXPECT_EQ(s.Shown(), "$share/grp/s/t");
  s.Display = "orig/t";
  EXPECT_EQ(s.Shown(), "orig/t");
  auto p = NewSub("c", "a/#", 0, false, false, 0, 0);
  EXPECT_EQ(p.TopicFilter, "a/#");
  EXPECT_TRUE(p.ShareGroup.empty());
}

TEST(Sub, JSONRoundTrip) {
  // 268435455 is the highest subscription identifier MQTT allows; one more is refused in the next
  // test.
  auto s = NewSub("c1", "$share/g/a/+", 2, true, false, 1, 268435455);
  s.Display = "a/+";
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(),
            R"({"clientId":"c1","filter":"$share/g/a/+","topicFilter":"a/+","shareGroup":"g","display":"a/+",)"
            R"("qos":2,"noLocal":true,"retainAsPublished":false,"retainHandling":1,"identifier":268435455})");
  auto back = SubFromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, s);

  auto plain = NewSub("c", "x", 0, false, false, 0, 0);
  // An empty group, an empty display text and identifier 0 are left out of the JSON instead of
  // being written as blanks.
  EXPECT_EQ(nlohmann::ordered_json(plain).dump(),
            R"({"clientId":"c","filter":"x","topicFilter":"x","qos":0,"noLocal":false,)"
            R"("retainAsPublished":false,"retainHandling":0})");
}

TEST(Sub, FromJSONRefusesBadValues) {
  const char* bad[] = {
      R"([])",
      R"({"filter":"a"})",
      R"({"clientId":"c"})",
      R"({"clientId":"c","filter":"a/#/b"})",
      R"({"clientId":"c","filter":"$share/g"})",
      R"({"clientId":1,"filter":"a"})",
      R"({"clientId":"c","filter":"a","qos":3})",
      R"({"clientId":"c","filter":"a","qos":-1})",
      R"({"clientId":"c","filter":"a","qos":"1"})",
      R"({"clientId":"c","filter":"a","retainHandling":3})",
      R"({"clientId":"c","filter":"a","identifier":268435456})",
      R"({"clientId":"c","filter":"a","noLocal":1})",
      R"({"clientId":"c","filter":"a","display":false})",
  };
  // Each text is valid JSON, so the refusal comes from SubFromJSON: a wrong type, a missing field,
  // a malformed filter or a number out of range. Values are not converted, so "1" is no QoS and 1
  // is no boolean.
  for (auto text : bad) EXPECT_FALSE(SubFromJSON(nlohmann::json::parse(text))) << text;
  // Derived fields come from the filter, not from what was stored.
  auto s = SubFromJSON(nlohmann::json::parse(R"({"clientId":"c","filter":"$share/g/t","topicFilter":"zzz"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TopicFilter, "t");
  EXPECT_EQ(s->ShareGroup, "g");
}

}  // namespace
}  // namespace qyl::broker
