/*
 * Adapts a PolledSocket to the Conn interface and adds coroutine wrappers and address formatting
 * around it. An Asio socket first gives up its descriptor, and from then on the context's Poller
 * reports its readiness. Callback operations go straight to the PolledSocket, while WaitReadable
 * and WriteAll go through AwaitDone, which resumes the coroutine when the Done runs.
 */
#include "net/conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qyl::net {

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) return "[" + host + "]:" + std::to_string(ep.port());
  return host + ":" + std::to_string(ep.port());
}

asio::awaitable<error_code> AwaitDone(std::move_only_function<void(Done)> start) {
  // as_tuple delivers the error as a value instead of throwing it. `start` is a parameter kept in
  // this coroutine's frame, so the reference holds across the suspension.
  auto [ec] = co_await asio::async_initiate<decltype(kAwait), void(error_code)>(
      [&start](auto handler) { start([h = std::move(handler)](error_code e) mutable { std::move(h)(e); }); },
      kAwait);
  co_return ec;
}

asio::awaitable<error_code> WaitReadable(Conn& c) {
  return AwaitDone([&c](Done done) { c.AsyncWaitReadable(std::move(done)); });
}

asio::awaitable<error_code> WriteAll(Conn& c, asio::const_buffer buf) {
  return AwaitDone([&c, buf](Done done) { c.AsyncWrite(buf, std::move(done)); });
}

namespace {

// The descriptor of a connected Asio socket, out of Asio's reactor.
int releaseFd(TcpConn::Socket& sock) {
  error_code ec;
  // PolledSocket calls recv and send without a non-blocking flag, so the descriptor itself must be
  // non-blocking or the network thread would stall. A failed release gives -1, which PolledSocket
  // does not register; its operations then end with bad_descriptor.
  if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  const int fd = sock.release(ec);
  return ec ? -1 : fd;
}

asio::io_context& contextOf(TcpConn::Socket& sock) {
  return static_cast<asio::io_context&>(sock.get_executor().context());
}

}  // namespace

TcpConn::TcpConn(Socket sock) : TcpConn(contextOf(sock), releaseFd(sock)) {}

// A failed registration leaves the socket closed: every operation then fails.
TcpConn::TcpConn(asio::io_context& ctx, int fd) : sock_(ctx, fd) {}

void TcpConn::AsyncWaitReadable(Done done) { sock_.WaitReadable(std::move(done)); }

void TcpConn::AsyncWaitReadableWake(Wake wake) { sock_.WaitReadable(std::move(wake)); }

std::string FormatSockaddr(const void* addr, std::size_t len) {
  asio::ip::tcp::endpoint ep;
  const auto family = static_cast<const sockaddr*>(addr)->sa_family;
  // The length check keeps the copy below within the endpoint's own storage.
  if ((family != AF_INET && family != AF_INET6) || len > ep.capacity()) return "unknown:0";
  std::memcpy(ep.data(), addr, len);
  ep.resize(len);
  return FormatEndpoint(ep);
}

// Asked of the socket each time (callers ask once, early) so a connection stores no text.
std::string RemoteAddrOf(const TcpConn::Socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  return ec ? std::string("unknown:0") : FormatEndpoint(ep);
}

std::string RemoteAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown:0";
  return FormatSockaddr(&ss, len);
}

std::string TcpConn::RemoteAddr() const { return RemoteAddrOf(sock_.native_handle()); }

size_t TcpConn::ReadSome(std::span<std::uint8_t> buf, error_code& ec) {
  return sock_.ReadSome(buf.data(), buf.size(), ec);
}

void TcpConn::AsyncWrite(asio::const_buffer buf, Done done) { sock_.WriteAll(buf, std::move(done)); }

void TcpConn::Cancel() { sock_.Cancel(); }

void TcpConn::ShutdownSend() { sock_.ShutdownSend(); }

void TcpConn::Close() {
  // Shutdown ends the connection even if another process holds a copy of the descriptor, which
  // closing alone would not do. On a second call both steps find no descriptor and do nothing.
  sock_.Shutdown();
  sock_.Close();
}

}  // namespace qyl::net
