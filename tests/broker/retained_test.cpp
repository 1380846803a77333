/*
 * Exercises the retained message store through its public calls: storing, matching by filter,
 * deleting and sweeping out expired entries. Many tests also watch nodeCount, because topics are
 * held as a tree with one node per level and removals must prune branches that no longer lead to a
 * message. The last two tests cover very deep topics on a small stack and several threads sharing
 * one store.
 */
#include "broker/retained.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qyl::broker {
namespace {

using namespace std::chrono_literals;

// The defaults give a message that never expires; an empty payload makes Store delete the topic
// instead.
Message msg(std::string topic, std::string payload = "v", Time expires = {}) {
  Message m;
  m.Topic = std::move(topic);
  m.Payload = mqtt::Bytes::Copy(payload);
  m.Retain = true;
  m.Expires = expires;
  return m;
}

// Collecting into a set makes the comparisons independent of the order in which the store returns
// messages.
std::set<std::string> topics(const std::vector<RetainStore::MsgPtr>& ms) {
  std::set<std::string> out;
  for (const auto& m : ms) out.insert(m->Topic);
  return out;
}

struct MatchCase {
  const char* filter;
  std::set<std::string> want;
};

TEST(RetainStore, MatchFollowsTopicRules) {
  RetainStore rs;
  for (const char* t : {"a", "a/b", "a/b/c", "a//b", "/lead", "x/y", "$SYS/broker/uptime", "$X/x"}) rs.Store(msg(t));
  // Wildcards in the first level skip topics starting with "$", so "+/x" does not find "$X/x".
  // Empty levels count: "/lead" has two levels and fits "+/+", while "a//b" has three and fits
  // "a/+/b" but not "a/+". A "$share/g/" prefix is dropped before matching.
  const std::vector<MatchCase> cases = {
      {"#", {"a", "a/b", "a/b/c", "a//b", "/lead", "x/y"}},
      {"$SYS/#", {"$SYS/broker/uptime"}},
      {"$SYS/+/uptime", {"$SYS/broker/uptime"}},
      {"+/x", {}},
      {"+/broker/uptime", {}},
      {"a/#", {"a", "a/b", "a/b/c", "a//b"}},
      {"a/b/c/#", {"a/b/c"}},
      {"a/+", {"a/b"}},
      {"a/+/b", {"a//b"}},
      {"+", {"a"}},
      {"+/+", {"a/b", "x/y", "/lead"}},
      {"/+", {"/lead"}},
      {"a/b", {"a/b"}},
      {"a/b/c/d", {}},
      {"nope/#", {}},
      {"$share/g/a/+", {"a/b"}},
      {"$share/g/#", {"a", "a/b", "a/b/c", "a//b", "/lead", "x/y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(topics(rs.Match(c.filter)), c.want) << "filter " << c.filter;
  EXPECT_EQ(rs.Count(), 8);

  RetainStore empty;
  EXPECT_TRUE(empty.Match("#").empty());
}

TEST(RetainStore, StoreReplacesAndEmptyPayloadDeletes) {
  RetainStore rs;
  rs.Store(msg("a/b", ""));  // nothing to delete: no change at all
  EXPECT_EQ(rs.Count(), 0);
  EXPECT_EQ(rs.nodeCount(), 0u);

  rs.Store(msg("a/b", "one"));
  rs.Store(msg("a/b", "two"));
  EXPECT_EQ(rs.Count(), 1);
  auto got = rs.Match("a/b");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Payload.view(), "two");

  rs.Store(msg("a/b", ""));
  EXPECT_EQ(rs.Count(), 0);
  EXPECT_TRUE(rs.Match("#").empty());
  // Deleting through an empty payload prunes too: the nodes for "a" and "b" are both gone.
  EXPECT_EQ(rs.nodeCount(), 0u);
}

TEST(RetainStore, DeletePrunesOnlyEmptyNodes) {
  RetainStore rs;
  rs.Store(msg("a/b/c"));
  EXPECT_EQ(rs.nodeCount(), 3u);
  rs.Delete("a/b/c");
  EXPECT_EQ(rs.nodeCount(), 0u);

  rs.Store(msg("a/b"));
  rs.Store(msg("a/b/c"));
  rs.Delete("a/b");
  EXPECT_EQ(rs.nodeCount(), 3u);  // a and b still lead to a/b/c
  EXPECT_EQ(topics(rs.All()), std::set<std::string>{"a/b/c"});
  rs.Delete("a/x");  // unknown: nothing happens
  rs.Delete("a");    // a node without a message
  EXPECT_EQ(rs.Count(), 1);
  EXPECT_EQ(rs.nodeCount(), 3u);
}

TEST(RetainStore, ExpiredMessagesAreHiddenThenRemoved) {
  RetainStore rs;
  const Time now = Clock::now();
  rs.Store(msg("keep"));
  rs.Store(msg("later", "v", now + 1h));
  rs.Store(msg("gone/x", "v", now - 1s));
  // Match leaves out entries expired at the given time but does not remove them; that is left to
  // Expire.
  EXPECT_EQ(topics(rs.Match("#", now)), (std::set<std::string>{"keep", "later"}));
  EXPECT_EQ(topics(rs.Match("gone/x", now)), std::set<std::string>{});
  EXPECT_EQ(rs.All().size(), 3u);  // still held until the sweep

  EXPECT_EQ(rs.Expire(now), std::vector<std::string>{"gone/x"});
  EXPECT_EQ(rs.Count(), 2);
  // Only "keep" and "later" remain, as the sweep pruned "gone" along with "gone/x".
  EXPECT_EQ(rs.nodeCount(), 2u);
  EXPECT_TRUE(rs.Expire(now).empty());

  // An entry expires exactly when "now" is strictly after its time.
  EXPECT_TRUE(rs.Expire(now + 1h).empty());
  EXPECT_EQ(rs.Expire(now + 1h + 1ns), std::vector<std::string>{"later"});
}

TEST(RetainStore, ReplacingChangesWhetherTheEntryExpires) {
  const Time now = Clock::now();
  RetainStore rs;
  rs.Store(msg("t", "v", now + 1s));
  // The replacement has no expiry, so the sweep must go by the message now stored and not by the
  // earlier one's time.
  rs.Store(msg("t", "forever"));
  EXPECT_TRUE(rs.Expire(now + 1h).empty());
  EXPECT_EQ(rs.Count(), 1);

  rs.Store(msg("t", "v", now + 1s));
  EXPECT_EQ(rs.Expire(now + 1h), std::vector<std::string>{"t"});
  EXPECT_EQ(rs.Count(), 0);

  // Deleting an expiring entry and storing another one keeps the sweep working.
  rs.Store(msg("u", "v", now + 1s));
  rs.Delete("u");
  rs.Store(msg("w", "v", now + 1s));
  EXPECT_EQ(rs.Expire(now + 1h), std::vector<std::string>{"w"});
}

// Runs fn on a thread with a small stack, as a guard against walks that recurse per level.
void onSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  // A lambda without captures converts to the plain function pointer pthread_create needs. Passing
  // the address of fn works because pthread_join waits before fn goes out of scope.
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, run, &fn), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(RetainStore, DeepTopicsNeedNoDeepStack) {
  const std::string deep(65534, '/');  // the longest topic name: 65535 empty levels
  // afterDelete starts at 1 so that the final check for 0 cannot pass if the body never ran.
  std::size_t nodes = 0, matched = 0, exact = 0, afterDelete = 1;
  onSmallStack([&] {
    {
      // With 256 KiB of stack and 65535 levels there are about 4 bytes per level, so any walk that
      // recurses per level, the destructor's included, would overflow.
      RetainStore rs;
      rs.Store(msg(deep));
      nodes = rs.nodeCount();
      matched = rs.Match("#").size();
      exact = rs.Match(deep).size();
      rs.Store(msg(deep + "/x"));
    }  // destroyed holding both
    RetainStore rs;
    rs.Store(msg(deep));
    rs.Delete(deep);
    afterDelete = rs.nodeCount();
  });
  EXPECT_EQ(nodes, 65535u);
  EXPECT_EQ(matched, 1u);
  EXPECT_EQ(exact, 1u);
  EXPECT_EQ(afterDelete, 0u);
}

TEST(RetainStore, ConcurrentWritersAndReaders) {
  RetainStore rs;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  // Each writer has its own prefix and 50 topics. Since 3 and 50 share no factor, every topic is
  // both stored and deleted over time: w0/2 is deleted at i = 2 and stored again at i = 52.
  for (int w = 0; w < 3; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < 3000; ++i) {
        const std::string t = std::string("w").append(std::to_string(w)).append("/").append(std::to_string(i % 50));
        if (i % 3 == 2) {
          rs.Delete(t);
        } else {
          rs.Store(msg(t, std::to_string(i)));
        }
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      // Stored payloads are never empty here, so an empty one would mean the reader saw a damaged
      // message. A failed ASSERT only leaves this lambda.
      for (const auto& m : rs.Match("+/#")) ASSERT_FALSE(m->Payload.empty());
      (void)rs.Expire(Clock::now());
    }
  });
  for (auto& t : ts) t.join();
  // Set only after the writers are joined, so the reader keeps running until their last change.
  stop = true;
  reader.join();
  // With all threads finished, the counter must agree with what a walk of the tree finds. The last
  // round deletes the 17 topics of each writer whose number leaves remainder 1 when divided by 3,
  // so 33 remain per writer, 99 in all.
  EXPECT_EQ(static_cast<std::size_t>(rs.Count()), rs.All().size());
  EXPECT_EQ(static_cast<std::size_t>(rs.Count()), rs.Match("#").size());
}

}  // namespace
}  // namespace qyl::broker
