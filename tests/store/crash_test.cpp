// Durability of users.json: the order of the system calls of one write, and a writer killed with
// SIGKILL at random moments, after which the file must still open as a whole document.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <random>
#include <thread>

#include "store/testutil.hpp"

namespace {

// The calls the store makes, recorded while `recording` is set. This executable's definitions
// take the place of the C library's for the store linked into it, and forward to them.
std::mutex callsMu;
std::vector<std::string> calls;
bool recording = false;

void record(std::string call) {
  std::lock_guard lk(callsMu);
  if (recording) calls.push_back(std::move(call));
}

std::string pathOf(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  record("fsync " + pathOf(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  record(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace qyl::store::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Durability : public StoreTest {};

// Without the first fsync a power loss can leave an empty users.json (every user gone); without
// the last the rename itself may be lost.
TEST_F(Durability, DataReachesTheDiskBeforeTheRenameAndTheDirectoryAfterIt) {
  auto s = open();
  ASSERT_TRUE(s);
  const std::string dir = std::filesystem::canonical(dir_ + "/data").string();
  {
    std::lock_guard lk(callsMu);
    calls.clear();
    recording = true;
  }
  ASSERT_OK(s->SetJournal(DefaultJournalSettings()));
  std::lock_guard lk(callsMu);
  recording = false;
  const std::string file = dir + "/users.json";
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync " + file + ".tmp", "rename " + file_ + ".tmp " + file_,
                                            "fsync " + dir}));
}

// The child rewrites the document as fast as it can: user i gets an ACL naming the number of
// the update, counting on from what the file holds. After its first update it writes one byte to
// `ready`, so that every kill falls among updates however slow the machine is.
[[noreturn]] void updateForever(const std::string& path, int users, int ready) {
  OpenOptions o;
  o.hashIterations = auth::kMinHashIterations;
  o.log = std::make_shared<Logger>(LogLevel::Error, false);
  auto s = Store::Open(path, o);
  if (!s) ::_exit(3);
  std::int64_t n = 0;
  for (const UserPtr& u : (*s)->Users())
    for (const ACLRule& r : u->ACL) n = std::max<std::int64_t>(n, std::stoll(r.Filter));
  for (;;) {
    ++n;
    auto r = (*s)->UpdateUser("user" + std::to_string(n % users), [n](MQTTUser& u) {
      u.ACL = {{std::to_string(n), "read", true}};
      return Status{};
    });
    if (!r) ::_exit(4);
    if (ready >= 0) {
      (void)!::write(ready, "u", 1);
      ::close(ready);
      ready = -1;
    }
  }
}

TEST_F(Durability, WriterKilledAtRandomLeavesAWholeDocument) {
  constexpr int kUsers = 20, kKills = 60;
  {
    auto s = open();
    std::vector<MQTTUser> users;
    for (int i = 0; i < kUsers; ++i) users.push_back({"user" + std::to_string(i), "h", true, {}, clock_.Now()});
    ASSERT_OK(s->ReplaceUsers(users));
    ASSERT_OK(s->Close());
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::int64_t progress = 0;  // the highest update number seen in the file so far
  for (int kill = 0; kill < kKills; ++kill) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      updateForever(file_, kUsers, ready[1]);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    const bool started = ::poll(&p, 1, 60000) == 1;
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
    ASSERT_TRUE(started) << "kill " << kill << ": the writer made no update in 60 s";

    const std::string text = readAll(file_);
    ASSERT_FALSE(text.empty()) << "kill " << kill;
    json doc = json::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "kill " << kill << ": torn document\n" << text;
    auto s = Store::Open(file_, options());
    ASSERT_TRUE(s) << "kill " << kill << ": " << s.error().Text();
    ASSERT_EQ((*s)->Users().size(), static_cast<std::size_t>(kUsers));
    std::int64_t latest = 0;
    for (const UserPtr& u : (*s)->Users())
      for (const ACLRule& r : u->ACL) latest = std::max<std::int64_t>(latest, std::stoll(r.Filter));
    EXPECT_GT(latest, progress) << "kill " << kill << ": the completed update was lost, or an older document came back";
    progress = latest;
    s->reset();  // no store thread may run across the next fork
  }
}

}  // namespace
}  // namespace qyl::store::testing
