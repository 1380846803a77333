// Readiness for the broker's own sockets: one epoll set per network thread, which the thread's
// io_context watches as a single descriptor. A socket watched here costs only its own fields;
// Asio's reactor keeps a 168-byte state per socket and a heap operation per pending wait, which
// for a broker holding tens of thousands of idle connections is most of their memory.
// See docs/perf/poller.md.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

namespace qyl::net {

namespace asio = boost::asio;
using boost::system::error_code;

// Called once, on the connection's executor, when an operation completes.
using Done = std::move_only_function<void(error_code)>;

// The callback of the wait an idle connection holds for its whole idle life: a plain function
// and the object it is for, which the wake-up keeps alive and hands back.
struct Wake {
  void (*fn)(std::shared_ptr<void>&& obj, error_code ec) = nullptr;
  std::shared_ptr<void> obj;

  void operator()(error_code ec) { fn(std::move(obj), ec); }
};

class PolledSocket;

// Made on first use; from then on its watch keeps the context's run() from returning for lack of
// work (network threads run until stopped anyway).
class Poller final : public asio::execution_context::service {
 public:
  using key_type = Poller;
  static asio::execution_context::id id;

  explicit Poller(asio::execution_context& ctx);
  ~Poller() override;

  // The poller of a network thread's context (made on first use).
  static Poller& Of(asio::io_context& ctx);

  asio::io_context& Context() { return ctx_; }

 private:
  friend class PolledSocket;

  void shutdown() override;
  // Any thread: starts watching `s` (edge-triggered, readable and writable).
  bool add(PolledSocket* s, error_code& ec);
  // Before `s` closes its descriptor: it leaves the set, and no readiness already taken from the
  // set reaches it.
  void forget(PolledSocket* s);
  void arm();
  void drain();

  asio::io_context& ctx_;
  int epfd_ = -1;
  asio::posix::stream_descriptor watch_;
  // Held while readiness is handed out, so that a socket destroyed on another thread waits
  // until no event of the current batch can still reach it.
  std::mutex draining_;
  std::array<epoll_event, 128> batch_{};
  int batchLen_ = 0;
  int batchPos_ = 0;
  // The socket whose callbacks run now, and whether one of them destroyed it.
  PolledSocket* current_ = nullptr;
  bool currentGone_ = false;
  // Every socket watched, so that shutting down can drop their pending callbacks (which may hold
  // the objects that own the sockets).
  std::mutex listMutex_;
  PolledSocket* head_ = nullptr;
  std::atomic<bool> stopped_{false};
};

// A connected, non-blocking stream socket watched by its thread's Poller. Used on its thread
// only, except that it may be destroyed anywhere: closed, at no cost; still open, after waiting
// for a drain of its thread to finish (so not from inside another thread's callbacks). Completions
// never run inside the call that started them.
class PolledSocket {
 public:
  using Executor = asio::io_context::executor_type;

  // Takes over `fd`. When it cannot be watched it is closed, and every operation fails.
  PolledSocket(asio::io_context& ctx, int fd);
  ~PolledSocket();
  PolledSocket(const PolledSocket&) = delete;
  PolledSocket& operator=(const PolledSocket&) = delete;

  Executor get_executor() const { return poller_->Context().get_executor(); }
  int native_handle() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Completes when bytes or end of stream can be read, with operation_aborted when cancelled.
  void WaitReadable(Wake wake);
  void WaitReadable(Done done);
  // Completes when bytes can be written.
  void WaitWritable(Done done);
  // Writes all of `buf` (which stays valid until `done` runs).
  void WriteAll(asio::const_buffer buf, Done done);

  // Without blocking: would_block when nothing can move now; eof (and 0) at end of stream.
  std::size_t ReadSome(void* p, std::size_t n, error_code& ec);
  std::size_t WriteSome(const void* p, std::size_t n, error_code& ec);

  // Pending waits and writes end with operation_aborted; the socket stays open.
  void Cancel();
  void Shutdown();
  // Ends the sending side only (a FIN); reading goes on.
  void ShutdownSend();
  // Cancels, then closes the descriptor. Idempotent.
  void Close();

 private:
  friend class Poller;

  // What a socket needs only once a wait other than the idle read, or a write that could not
  // finish at once, has been asked of it.
  struct Pending {
    Done read;
    Done write;
    Done writeAll;
    asio::const_buffer rest;
  };

  void onEvents(std::uint32_t events);
  void continueWrite();
  Pending& pending();
  void trimPending();
  // Takes one callback out of its slot, freeing the block once nothing else waits.
  Done takePending(Done Pending::*slot);
  void post(Done done, error_code ec);
  void postWake(Wake wake, error_code ec);
  // Takes every pending callback out, to complete or drop.
  void takeAll(Wake& wake, Pending& out);

  Poller* poller_;
  int fd_ = -1;
  bool readable_ = true;
  bool writable_ = true;
  bool hungUp_ = false;
  Wake wake_;
  std::unique_ptr<Pending> pending_;
  PolledSocket* prev_ = nullptr;
  PolledSocket* next_ = nullptr;
};

}  // namespace qyl::net
