// Readers on the hot paths (user look-up, the access section, session checks) racing writers that
// create, update and delete users. Meant to run clean under ThreadSanitizer as well.
#include <atomic>
#include <thread>

#include "store/testutil.hpp"

namespace qyl::store::testing {
namespace {

using namespace std::chrono_literals;

class Concurrency : public StoreTest {};

// A user's ACL is empty (just created) or one rule that names the user and the update; a reader
// that sees any other record has seen a half-made one.
bool wellFormed(const MQTTUser& u) {
  return u.ACL.empty() || (u.ACL.size() == 1 && u.ACL[0].Filter.rfind(u.Username + "/", 0) == 0);
}

TEST_F(Concurrency, ReadersSeeWholeRecordsWhileWritersChangeThem) {
  OpenOptions o = options(5ms);  // the flush thread joins in
  o.now = nullptr;
  auto s = open(o);
  ASSERT_TRUE(s);
  auto token = s->CreateSession("192.0.2.1", "ua");
  ASSERT_TRUE(token);
  AccessRule allow;
  allow.CIDR = "192.0.2.0/24";
  allow.Action = "allow";
  ASSERT_TRUE(s->AddAccessRule(allow));

  constexpr int kNames = 16;
  auto name = [](int i) { return "user" + std::to_string(i); };
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, found{0}, torn{0}, writes{0}, writeErrors{0};

  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      for (int i = r; !stop.load(); ++i) {
        if (UserPtr u = s->UserByName(name(i % kNames))) {
          ++found;
          if (!wellFormed(*u)) ++torn;
        }
        for (const UserPtr& u : s->Users())
          if (!wellFormed(*u)) ++torn;
        if (s->Access()->Rules.empty()) ++torn;
        if (!s->ValidSession(*token)) ++torn;
        ++reads;
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = w; !stop.load(); i += 2) {
        const std::string n = name(i % kNames);
        auto setACL = [&](MQTTUser& u) {
          u.ACL = {{u.Username + "/" + std::to_string(i), "read", true}};
          return Status{};
        };
        bool ok = true;
        switch ((i / 2) % 3) {
          case 0:
            if (auto c = s->CreateUser(n, "password1"); c) {
              ok = bool(s->UpdateUser(n, setACL));
            } else if (!c.error().Is(ErrUsernameExists())) {
              ok = false;
            }
            break;
          case 1:
            if (auto u = s->UpdateUser(n, setACL); !u && !u.error().Is(ErrNotFound())) ok = false;
            break;
          default:
            if (auto d = s->DeleteUser(n); !d && !d.error().Is(ErrNotFound())) ok = false;
        }
        ++writes;
        if (!ok) ++writeErrors;
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(writeErrors.load(), 0);
  EXPECT_GT(reads.load(), 100);
  EXPECT_GT(writes.load(), 20);
  EXPECT_GT(found.load(), 0);

  // What the last write left on disk is what memory held at Close.
  std::vector<std::string> inMemory;
  for (const UserPtr& u : s->Users()) inMemory.push_back(u->Username + "=" + (u->ACL.empty() ? "" : u->ACL[0].Filter));
  ASSERT_OK(s->Close());
  auto again = open();
  std::vector<std::string> onDisk;
  for (const UserPtr& u : again->Users()) onDisk.push_back(u->Username + "=" + (u->ACL.empty() ? "" : u->ACL[0].Filter));
  EXPECT_EQ(onDisk, inMemory);
}

}  // namespace
}  // namespace qyl::store::testing
