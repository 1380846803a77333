// The network thread's own readiness loop, over socket pairs: waits that complete on new bytes
// and only then, writes that outlast a full socket buffer, cancellation, and sockets destroyed
// while their readiness is being handed out.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net/poller.hpp"

namespace qyl::net {
namespace {

using namespace std::chrono_literals;

// One end of a socket pair watched by the poller; the other end for the test to use directly.
struct Pair {
  std::unique_ptr<PolledSocket> sock;
  int peer = -1;

  explicit Pair(asio::io_context& ctx) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    sock = std::make_unique<PolledSocket>(ctx, fds[0]);
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }

  void Send(const std::string& s) const { ASSERT_EQ(::write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

// Runs the context until `done` or a deadline; false on the deadline.
template <class Pred>
bool RunUntil(asio::io_context& ctx, Pred done) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ctx.restart();
    ctx.run_for(10ms);
  }
  return true;
}

std::string ReadAll(PolledSocket& s) {
  std::string out;
  char buf[7];  // small, so a read is often not short
  for (;;) {
    error_code ec;
    const std::size_t n = s.ReadSome(buf, sizeof buf, ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

void ExpectReadEndsWith(PolledSocket& s, error_code want) {
  char c;
  error_code ec;
  EXPECT_EQ(s.ReadSome(&c, 1, ec), 0u);
  EXPECT_EQ(ec, want);
}

TEST(Poller, AReadWaitCompletesOnNewBytesAndOnlyThen) {
  asio::io_context ctx(1);
  Pair p(ctx);
  // A fresh socket may hold bytes already: its first wait completes at once, and the read that
  // follows finds nothing.
  int woke = 0;
  p.sock->WaitReadable([&](error_code ec) { EXPECT_FALSE(ec); ++woke; });
  ASSERT_TRUE(RunUntil(ctx, [&] { return woke == 1; }));
  EXPECT_EQ(ReadAll(*p.sock), "");

  for (const std::string msg : {"hello", "a longer message than the read buffer", "x"}) {
    const int before = woke;
    p.sock->WaitReadable([&](error_code ec) { EXPECT_FALSE(ec); ++woke; });
    ctx.restart();
    ctx.run_for(30ms);
    EXPECT_EQ(woke, before) << "woke with nothing sent";
    p.Send(msg);
    ASSERT_TRUE(RunUntil(ctx, [&] { return woke == before + 1; }));
    EXPECT_EQ(ReadAll(*p.sock), msg);
  }

  // The idle form, which keeps its object alive until it runs.
  auto held = std::make_shared<int>(7);
  static int seen = 0;
  p.sock->WaitReadable(Wake{[](std::shared_ptr<void>&& obj, error_code ec) {
                              EXPECT_FALSE(ec);
                              seen = *static_cast<int*>(obj.get());
                            },
                            held});
  p.Send("z");
  ASSERT_TRUE(RunUntil(ctx, [&] { return seen == 7; }));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(ReadAll(*p.sock), "z");

  // End of stream wakes a waiting reader and reads as eof.
  p.sock->WaitReadable([&](error_code ec) { EXPECT_FALSE(ec); ++woke; });
  const int before = woke;
  ::shutdown(p.peer, SHUT_WR);
  ASSERT_TRUE(RunUntil(ctx, [&] { return woke == before + 1; }));
  ExpectReadEndsWith(*p.sock, asio::error::eof);
}

// Last bytes and end of stream in one edge: the short read that takes the bytes must not make
// the next wait hang, as no other edge will come.
TEST(Poller, EndOfStreamArrivingWithTheLastBytesStillWakesTheNextWait) {
  asio::io_context ctx(1);
  Pair p(ctx);
  EXPECT_EQ(ReadAll(*p.sock), "");
  int woke = 0;
  p.sock->WaitReadable([&](error_code ec) { EXPECT_FALSE(ec); ++woke; });
  p.Send("bye");
  ::shutdown(p.peer, SHUT_WR);
  ASSERT_TRUE(RunUntil(ctx, [&] { return woke == 1; }));
  char buf[64];
  error_code ec;
  EXPECT_EQ(p.sock->ReadSome(buf, sizeof buf, ec), 3u);
  p.sock->WaitReadable([&](error_code ec) { EXPECT_FALSE(ec); ++woke; });
  ASSERT_TRUE(RunUntil(ctx, [&] { return woke == 2; }));
  ExpectReadEndsWith(*p.sock, asio::error::eof);
}

TEST(Poller, AWriteLargerThanTheSocketBufferCompletesOnceThePeerReads) {
  asio::io_context ctx(1);
  Pair p(ctx);
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  bool written = false;
  p.sock->WriteAll(asio::buffer(big), [&](error_code ec) {
    EXPECT_FALSE(ec);
    written = true;
  });
  ctx.restart();
  ctx.run_for(30ms);
  EXPECT_FALSE(written) << "8 MiB cannot fit in a socket buffer";

  std::string got;
  std::vector<char> buf(1 << 16);
  ASSERT_TRUE(RunUntil(ctx, [&] {
    for (;;) {
      const ssize_t n = ::read(p.peer, buf.data(), buf.size());
      if (n <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
    return written && got.size() == big.size();
  }));
  EXPECT_TRUE(got == big);
}

TEST(Poller, CancelAndCloseEndPendingOperationsWithAnError) {
  asio::io_context ctx(1);
  Pair p(ctx);
  EXPECT_EQ(ReadAll(*p.sock), "");
  std::vector<error_code> ends;
  p.sock->WaitReadable([&](error_code ec) { ends.push_back(ec); });
  std::string big(8 << 20, 'b');
  p.sock->WriteAll(asio::buffer(big), [&](error_code ec) { ends.push_back(ec); });
  p.sock->Cancel();
  ASSERT_TRUE(RunUntil(ctx, [&] { return ends.size() == 2; }));
  EXPECT_EQ(ends[0], asio::error::operation_aborted);
  EXPECT_EQ(ends[1], asio::error::operation_aborted);

  ends.clear();
  p.sock->WaitReadable([&](error_code ec) { ends.push_back(ec); });
  p.sock->Close();
  p.sock->Close();
  p.sock->WaitReadable([&](error_code ec) { ends.push_back(ec); });
  ASSERT_TRUE(RunUntil(ctx, [&] { return ends.size() == 2; }));
  EXPECT_EQ(ends[0], asio::error::operation_aborted);
  EXPECT_EQ(ends[1], asio::error::bad_descriptor);
  ExpectReadEndsWith(*p.sock, asio::error::bad_descriptor);
}

// Two sockets ready in the same batch, each of whose callbacks destroys the other: only the
// first may run. Under the address sanitizer a stale event would be a use after free.
TEST(Poller, ASocketDestroyedByAnotherCallbackGetsNoStaleEvent) {
  asio::io_context ctx(1);
  for (int round = 0; round < 20; ++round) {
    Pair a(ctx), b(ctx);
    EXPECT_EQ(ReadAll(*a.sock), "");
    EXPECT_EQ(ReadAll(*b.sock), "");
    int ran = 0;
    // The destroyed one's wait ends with an error, later.
    a.sock->WaitReadable([&](error_code ec) {
      if (ec) return;
      ++ran;
      b.sock.reset();
    });
    b.sock->WaitReadable([&](error_code ec) {
      if (ec) return;
      ++ran;
      a.sock.reset();
    });
    a.Send("1");
    b.Send("2");
    ctx.restart();
    ctx.run_for(50ms);
    EXPECT_EQ(ran, 1);
    a.sock.reset();
    b.sock.reset();
    ctx.restart();
    ctx.run_for(5ms);
  }
}

// A copy of the descriptor (as a child process inherits it) keeps the socket itself open after
// ours is closed: its readiness must no longer reach the destroyed object.
TEST(Poller, AClosedSocketWhoseDescriptorLivesOnGetsNoEvents) {
  asio::io_context ctx(1);
  for (bool closeFirst : {true, false}) {
    Pair p(ctx);
    const int copy = ::dup(p.sock->native_handle());
    ASSERT_GE(copy, 0);
    if (closeFirst) p.sock->Close();
    p.sock.reset();
    for (int i = 0; i < 5; ++i) {
      p.Send("after");
      ctx.restart();
      ctx.run_for(5ms);
    }
    char buf[64];
    EXPECT_GT(::read(copy, buf, sizeof buf), 0) << "the bytes wait in the copy";
    ::close(copy);
  }
}

// A pending wait may own its socket's owner; the context's end drops it, as it drops Asio's own
// pending operations (the leak checker sees a leak otherwise).
TEST(Poller, TheContextsEndDropsPendingWaitsThatOwnTheirSocket) {
  struct Owner {
    std::unique_ptr<Pair> pair;
  };
  std::weak_ptr<Owner> watch;
  {
    asio::io_context ctx(1);
    auto owner = std::make_shared<Owner>();
    owner->pair = std::make_unique<Pair>(ctx);
    EXPECT_EQ(ReadAll(*owner->pair->sock), "");
    owner->pair->sock->WaitReadable(Wake{[](std::shared_ptr<void>&&, error_code) {}, owner});
    watch = owner;
    owner.reset();
    ctx.restart();
    ctx.run_for(10ms);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qyl::net
