#include "util/fifo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using qyl::Fifo;

// Counts the values alive, so a slot that keeps a removed element alive shows up.
struct Counted {
  explicit Counted(int v) : v(v) { ++live; }
  ~Counted() { --live; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  int v;
  static inline int live = 0;
};
using Item = std::shared_ptr<const Counted>;

template <typename T>
std::vector<T> contents(const Fifo<T>& f) {
  return std::vector<T>(f.begin(), f.end());
}

// Every operation, chosen at random, gives the same sequence as std::deque; removed elements are released at once, the buffer stays
// within a constant factor of the contents, and an emptied Fifo holds no buffer.
TEST(Fifo, MatchesDequeUnderRandomOperations) {
  std::mt19937 rng(20240611);
  Fifo<Item> f;
  std::deque<Item> want;
  int next = 0;
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };

  enum Op { PushBack, PushFront, Pop, Erase, EraseIf, PushOwn, CopyMove, Clear, Assign };
  // Weights per operation, in the order above: phases of mostly pushes, then mostly removals,
  // so the sequence both grows to thousands and drains to empty.
  std::discrete_distribution<int> growing({55, 10, 15, 12, 0.5, 3, 1, 0, 1});
  std::discrete_distribution<int> draining({12, 4, 45, 30, 3, 2, 1, 0.3, 1});

  for (int step = 0; step < 60000; ++step) {
    const bool grow = (step / 6000) % 2 == 0;
    switch (grow ? growing(rng) : draining(rng)) {
      case PushBack: {
        auto x = std::make_shared<const Counted>(next++);
        f.push_back(x);
        want.push_back(x);
        break;
      }
      case PushFront: {
        auto x = std::make_shared<const Counted>(next++);
        f.push_front(x);
        want.push_front(x);
        break;
      }
      case Pop:
        if (!want.empty()) {
          ASSERT_EQ(f.front(), want.front());
          f.pop_front();
          want.pop_front();
        }
        break;
      case Erase:
        if (!want.empty()) {
          // Half near the front, where acknowledgements usually land; half anywhere.
          const std::size_t i = pick(2) == 0 ? pick(std::min<std::size_t>(want.size(), 3)) : pick(want.size());
          auto it = f.erase(f.begin() + static_cast<std::ptrdiff_t>(i));
          want.erase(want.begin() + static_cast<std::ptrdiff_t>(i));
          // The returned position is the element that followed the erased one.
          ASSERT_EQ(it - f.begin(), static_cast<std::ptrdiff_t>(i));
        }
        break;
      case EraseIf: {
        const int mod = static_cast<int>(pick(15)) + 2;
        auto pred = [mod](const Item& x) { return x->v % mod == 0; };
        const auto removed = f.erase_if(pred);
        ASSERT_EQ(removed, std::erase_if(want, pred));
        break;
      }
      case PushOwn:
        // Pushing one of its own elements must survive the reallocation it may cause.
        if (!want.empty()) {
          const std::size_t i = pick(want.size());
          f.push_back(*(f.begin() + static_cast<std::ptrdiff_t>(i)));
          want.push_back(want[i]);
        }
        break;
      case CopyMove: {
        // A moved-from Fifo is empty and holds nothing; either copy or original carries on.
        Fifo<Item> copy = f;
        Fifo<Item> moved = std::move(f);
        ASSERT_TRUE(f.empty());
        ASSERT_EQ(f.capacity(), 0u);
        if (pick(2) == 0) {
          f = copy;
        } else {
          f = std::move(moved);
        }
        break;
      }
      case Clear:
        f.clear();
        want.clear();
        break;
      case Assign: {
        std::vector<Item> v(want.begin(), want.end());
        std::reverse(v.begin(), v.end());
        f.assign(v.begin(), v.end());
        want.assign(v.begin(), v.end());
        break;
      }
    }

    ASSERT_EQ(f.size(), want.size()) << "step " << step;
    ASSERT_EQ(f.empty(), want.empty());
    ASSERT_TRUE(std::equal(f.begin(), f.end(), want.begin(), want.end())) << "step " << step;
    std::vector<const Counted*> held;
    for (const auto& x : want) held.push_back(x.get());
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    ASSERT_EQ(Counted::live, static_cast<int>(held.size())) << "step " << step;
    ASSERT_LE(f.capacity(), std::max<std::size_t>(64, 4 * f.size())) << "step " << step;
    if (f.empty()) {
      ASSERT_EQ(f.capacity(), 0u) << "step " << step;
    }
  }
  f.clear();
  want.clear();
  EXPECT_EQ(Counted::live, 0);
}

// A queue that grew large and drained, by each way of removing, holds no buffer; one that was
// never used allocated nothing.
TEST(Fifo, EmptiedHoldsNoCapacity) {
  struct Case {
    const char* name;
    void (*drain)(Fifo<std::string>&);
  } cases[] = {
      {"pop_front", [](Fifo<std::string>& f) { while (!f.empty()) f.pop_front(); }},
      {"erase from the back", [](Fifo<std::string>& f) { while (!f.empty()) f.erase(f.end() - 1); }},
      {"erase_if", [](Fifo<std::string>& f) { f.erase_if([](const std::string&) { return true; }); }},
      {"clear", [](Fifo<std::string>& f) { f.clear(); }},
      {"assign nothing", [](Fifo<std::string>& f) {
         std::vector<std::string> none;
         f.assign(none.begin(), none.end());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fifo<std::string> f;
    EXPECT_EQ(f.capacity(), 0u);
    for (int i = 0; i < 5000; ++i) f.push_back(std::string(40, 'x'));
    f.push_front("first");
    EXPECT_GE(f.capacity(), 5001u);
    EXPECT_EQ(f.front(), "first");
    c.drain(f);
    EXPECT_TRUE(f.empty());
    EXPECT_EQ(f.capacity(), 0u);
    // Still usable afterwards.
    f.push_front("a");
    f.push_back("b");
    EXPECT_EQ(contents(f), (std::vector<std::string>{"a", "b"}));
  }
}

// Steady traffic through a short queue, at either end, keeps a small buffer and never loses
// the order.
TEST(Fifo, SteadyTrafficStaysSmall) {
  Fifo<int> f;
  int in = 0, out = 0;
  for (int i = 0; i < 3; ++i) f.push_back(in++);
  std::size_t most = 0;
  for (int i = 0; i < 100000; ++i) {
    f.push_back(in++);
    ASSERT_EQ(f.front(), out++);
    f.pop_front();
    if (i % 7 == 0) {  // a failed send puts the head back
      f.push_front(--out);
      ASSERT_EQ(f.front(), out);
      f.pop_front();
      ++out;
    }
    most = std::max(most, f.capacity());
  }
  EXPECT_EQ(f.size(), 3u);
  EXPECT_LE(most, 64u);
  EXPECT_EQ(contents(f), (std::vector<int>{in - 3, in - 2, in - 1}));
}

}  // namespace
