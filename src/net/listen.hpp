// Listening sockets from Go-style addresses: ":1883" (every address, IPv4 and IPv6),
// "127.0.0.1:1883", "[::1]:1883", "localhost:1883"; port 0 picks a free port.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "util/error.hpp"

namespace qyl::net {

namespace asio = boost::asio;

// Opens a listening acceptor (address reuse on, backlog as the system allows). What it accepts
// sends without delay (no Nagle).
Result<asio::ip::tcp::acceptor> Listen(asio::io_context& ctx, std::string_view addr);

// Another acceptor on the same listening socket (a duplicate descriptor), served by `ctx`:
// several threads can then accept from one socket, each keeping what it accepts.
Result<asio::ip::tcp::acceptor> ShareListener(asio::io_context& ctx, asio::ip::tcp::acceptor& listening);

// Takes the connections waiting on a listening socket without blocking, at most `max`, and
// hands each to `accepted` as a non-blocking, close-on-exec descriptor with its peer as
// FormatEndpoint writes it. Returns would_block once none is left, no error when `max` were
// taken, or the error that stopped it (say, too many open files).
boost::system::error_code AcceptWaiting(asio::ip::tcp::acceptor& acc, int max,
                                        const std::function<void(int fd, std::string remote)>& accepted);

// Splits "host:port" (IPv6 hosts in brackets); false when malformed.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace qyl::net
