// A network connection as the broker sees it: plain TCP here; TLS and WebSocket provide the same.
// Reading is split into "wait until readable" and "read what is there now" so that an idle
// connection holds no read buffer: the bytes land in a per-thread scratch buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qyl::net {

namespace asio = boost::asio;
using boost::system::error_code;

class Conn {
 public:
  virtual ~Conn() = default;
  virtual asio::any_io_executor Executor() = 0;
  // Completes when bytes (or end of stream) can be read, or with an error; an emit on `cancel`
  // aborts the wait (operation_aborted) without touching other pending operations.
  virtual asio::awaitable<error_code> WaitReadable(asio::cancellation_slot cancel) = 0;
  // Reads what is available without blocking; sets asio::error::would_block when nothing is.
  // Returns 0 with asio::error::eof at end of stream.
  virtual size_t ReadSome(std::span<std::uint8_t> buf, error_code& ec) = 0;
  // Writes every byte of the buffers.
  virtual asio::awaitable<error_code> WriteAll(std::span<const asio::const_buffer> bufs) = 0;
  // Aborts pending waits and writes (used for deadlines); the connection stays open.
  virtual void Cancel() = 0;
  // Closes the connection; pending operations end with an error. Idempotent.
  virtual void Close() = 0;
  // "host:port" of the peer as the network layer reports it ("[::1]:5000", "10.0.0.7:5000").
  virtual std::string RemoteAddr() const = 0;
};

class TcpConn final : public Conn {
 public:
  explicit TcpConn(asio::ip::tcp::socket sock);
  asio::any_io_executor Executor() override { return sock_.get_executor(); }
  asio::awaitable<error_code> WaitReadable(asio::cancellation_slot cancel) override;
  size_t ReadSome(std::span<std::uint8_t> buf, error_code& ec) override;
  asio::awaitable<error_code> WriteAll(std::span<const asio::const_buffer> bufs) override;
  void Cancel() override;
  void Close() override;
  std::string RemoteAddr() const override { return remote_; }
  asio::ip::tcp::socket& Socket() { return sock_; }

 private:
  asio::ip::tcp::socket sock_;
  std::string remote_;
};

// Formats an endpoint as "host:port", IPv6 hosts in brackets.
std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep);

}  // namespace qyl::net
