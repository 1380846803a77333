// A network connection as the broker sees it: plain TCP here; TLS and WebSocket provide the same.
// Reading is split into "wait until readable" and "read what is there now" so that an idle
// connection holds no read buffer: the bytes land in a per-thread scratch buffer. The waits and
// writes complete through plain callbacks, so an idle connection keeps no coroutine frame either;
// the awaitable forms below serve the short-lived exchanges (the handshake).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "net/poller.hpp"

namespace qyl::net {

namespace asio = boost::asio;
using boost::system::error_code;

// Allocates with plain new/delete. Asio otherwise recycles a thread's last freed operation
// block for the next operation that fits, and a connection's read wait, which lives as long as
// the connection is idle, would then sit in whatever larger block an accept or write left behind.
template <class T>
struct plainAllocator {
  using value_type = T;
  plainAllocator() = default;
  template <class U>
  plainAllocator(const plainAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const plainAllocator<U>&) const { return true; }
};

// The completion handler of an operation that may stay pending for a connection's idle life.
template <class Handler>
auto longLived(Handler&& h) {
  return asio::bind_allocator(plainAllocator<void>(), std::forward<Handler>(h));
}

class Conn {
 public:
  // Connections live on the io_context of one network thread; its plain executor (no type
  // erasure) keeps the timers and operations bound to it small.
  using Executor_ = asio::io_context::executor_type;

  virtual ~Conn() = default;
  virtual Executor_ Executor() = 0;
  // Completes when bytes (or end of stream) can be read, or with an error (operation_aborted once
  // the connection is closed).
  virtual void AsyncWaitReadable(Done done) = 0;
  // The same wait with a Wake; connections without a cheaper way wrap it in a Done.
  virtual void AsyncWaitReadableWake(Wake wake) { AsyncWaitReadable(Done(std::move(wake))); }
  // Reads what is available without blocking; sets asio::error::would_block when nothing is.
  // Returns 0 with asio::error::eof at end of stream.
  virtual size_t ReadSome(std::span<std::uint8_t> buf, error_code& ec) = 0;
  // Writes every byte of `buf`, which must stay valid until `done` runs.
  virtual void AsyncWrite(asio::const_buffer buf, Done done) = 0;
  // Aborts pending waits and writes (used for deadlines); the connection stays open.
  virtual void Cancel() = 0;
  // Closes the connection; pending operations end with an error. Idempotent.
  virtual void Close() = 0;
  // Ends the sending side once what was written is out (TCP's FIN; TLS a close_notify first, a
  // WebSocket its close frame), so a peer still sending reads everything before the end instead
  // of a reset. Reading goes on until the peer ends its side. Best effort; idempotent.
  virtual void ShutdownSend() = 0;
  // "host:port" of the peer as the network layer reports it ("[::1]:5000", "10.0.0.7:5000").
  virtual std::string RemoteAddr() const = 0;
};

// Awaits a callback operation: `start` is given the Done to pass to it.
asio::awaitable<error_code> AwaitDone(std::move_only_function<void(Done)> start);

// The awaitable forms of the two operations.
asio::awaitable<error_code> WaitReadable(Conn& c);
asio::awaitable<error_code> WriteAll(Conn& c, asio::const_buffer buf);

class TcpConn final : public Conn {
 public:
  // The socket of a network thread's own io_context (no type-erased executor to carry).
  using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

  // Takes over a connected socket from Asio.
  explicit TcpConn(Socket sock);
  // Takes over a connected, non-blocking descriptor, served by `ctx`. Packets leave without delay
  // only if the descriptor says so: those accepted from a listener of Listen do.
  TcpConn(asio::io_context& ctx, int fd);
  Executor_ Executor() override { return sock_.get_executor(); }
  void AsyncWaitReadable(Done done) override;
  void AsyncWaitReadableWake(Wake wake) override;
  size_t ReadSome(std::span<std::uint8_t> buf, error_code& ec) override;
  void AsyncWrite(asio::const_buffer buf, Done done) override;
  void Cancel() override;
  void Close() override;
  void ShutdownSend() override;
  std::string RemoteAddr() const override;

 private:
  PolledSocket sock_;
};

// Formats an endpoint as "host:port", IPv6 hosts in brackets.
std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep);
// The peer of a connected socket as FormatEndpoint writes it; "unknown:0" when it has none.
std::string RemoteAddrOf(const TcpConn::Socket& sock);
std::string RemoteAddrOf(int fd);
// A socket address as FormatEndpoint writes it; "unknown:0" when it is not an IP address.
std::string FormatSockaddr(const void* addr, std::size_t len);

}  // namespace qyl::net
