#include "net/conn.hpp"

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

TcpConn::TcpConn(Socket sock) : sock_(std::move(sock)) {
  error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
}

void TcpConn::AsyncWaitReadable(Done done) {
  sock_.async_wait(asio::socket_base::wait_read, longLived(std::move(done)));
}

void TcpConn::AsyncWaitReadableWake(Wake wake) {
  sock_.async_wait(asio::socket_base::wait_read, longLived(std::move(wake)));
}

// Asked of the socket each time (callers ask once, early) so a connection stores no text.
std::string RemoteAddrOf(const TcpConn::Socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  return ec ? std::string("unknown:0") : FormatEndpoint(ep);
}

std::string TcpConn::RemoteAddr() const { return RemoteAddrOf(sock_); }

size_t TcpConn::ReadSome(std::span<std::uint8_t> buf, error_code& ec) {
  return sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
}

void TcpConn::AsyncWrite(asio::const_buffer buf, Done done) {
  asio::async_write(sock_, buf, [d = std::move(done)](error_code ec, std::size_t) mutable { d(ec); });
}

void TcpConn::Cancel() {
  error_code ec;
  sock_.cancel(ec);
}

void TcpConn::Close() {
  error_code ec;
  sock_.shutdown(asio::socket_base::shutdown_both, ec);
  sock_.close(ec);
}

}  // namespace qyl::net
