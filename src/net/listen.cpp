/*
 * Turns an address text into a listening acceptor, lets other contexts share it, and takes
 * connections from its backlog. Listen splits the text with SplitHostPort, resolves the host, then
 * opens, configures, binds and listens, in that order. ShareListener duplicates the descriptor, so
 * both acceptors draw from one backlog. AcceptWaiting calls accept4 directly instead of Asio's
 * accept and yields bare descriptors, the form TcpConn's second constructor takes.
 */
#include "net/listen.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <charconv>

#include <boost/asio/ip/v6_only.hpp>

#include "net/conn.hpp"

namespace qyl::net {

bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // For "[::1]:1883" the bracket closes at index 4, so the host is "::1" and the port starts at
    // index 6; "[::1]" alone is refused.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  // ":1883" gives an empty host, which Listen takes as every address. "::1" splits at its last
  // colon, leaving ":" as the host, and is refused below.
  host = std::string(addr.substr(0, colon));
  if (host.find(':') != std::string::npos) return false;  // IPv6 without brackets
  port = std::string(addr.substr(colon + 1));
  return true;
}

Result<asio::ip::tcp::acceptor> Listen(asio::io_context& ctx, std::string_view addr) {
  std::string host, portText;
  if (!SplitHostPort(addr, host, portText)) return Fail("address " + std::string(addr) + ": missing port in address");
  unsigned port = 0;
  auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // An empty port, a sign or trailing text as in "1883x" fails here; 70000 parses but is out of
  // range.
  if (perr != std::errc() || p != portText.data() + portText.size() || port > 65535)
    return Fail("address " + std::string(addr) + ": invalid port");

  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep;
  if (host.empty()) {
    ep = asio::ip::tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
  } else {
    // Anything that is not a literal address is looked up as a name, and the first result is used.
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      asio::ip::tcp::resolver r(ctx);
      auto res = r.resolve(host, portText, ec);  // start-up only, never on a serving thread
      if (ec || res.empty()) return Fail("lookup " + host + ": no such host");
      ep = res.begin()->endpoint();
    } else {
      ep = asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));
    }
  }

  asio::ip::tcp::acceptor acc(ctx);
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this host: fall back to IPv4 any
    ep = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    acc.open(ep.protocol(), ec);
  }
  if (ec) return Fail("socket: " + ec.message());
  // Has to come before bind. With it off, the IPv6 socket also takes IPv4 clients.
  if (ep.protocol() == asio::ip::tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  // Accepted sockets inherit it, which spares a system call per connection.
  acc.set_option(asio::ip::tcp::no_delay(true), ec);
  acc.bind(ep, ec);
  if (ec) return Fail("bind: " + ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen: " + ec.message());
  return acc;
}

Result<asio::ip::tcp::acceptor> ShareListener(asio::io_context& ctx, asio::ip::tcp::acceptor& listening) {
  const int fd = ::fcntl(listening.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("dup: ") + std::strerror(errno));
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acc(ctx);
  acc.assign(listening.local_endpoint().protocol(), fd, ec);
  // A failed assign has not taken over the duplicate, so it is closed here.
  if (ec) {
    ::close(fd);
    return Fail("socket: " + ec.message());
  }
  return acc;
}

boost::system::error_code AcceptWaiting(asio::ip::tcp::acceptor& acc, int max,
                                        const std::function<void(int fd, std::string remote)>& accepted) {
  // Without this, accept4 would block the thread once the backlog is empty.
  if (!acc.native_non_blocking()) {
    boost::system::error_code ec;
    acc.native_non_blocking(true, ec);
    if (ec) return ec;
  }
  // Only accepted connections count toward `max`; interrupted or aborted attempts are retried.
  for (int taken = 0; taken < max;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(acc.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // A peer that gave up while waiting in the backlog is not the listener's failure.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
      return {errno, boost::system::system_category()};
    }
    ++taken;
    // The callback now owns the descriptor; nothing here closes it.
    accepted(fd, FormatSockaddr(&ss, len));
  }
  return {};
}

}  // namespace qyl::net
