// One WebSocket as a byte-stream network connection, for MQTT over WebSocket: the broker reads
// and writes MQTT bytes, this adapter turns them into binary frames and back. It runs on the
// connection's network thread like a TCP connection and, idle, holds no buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/conn.hpp"
#include "ws/frame.hpp"

namespace qyl::ws {

class Conn final : public net::Conn {
 public:
  // `inner` is the upgraded connection; `early` holds bytes the HTTP server read past the
  // handshake; `remote` is the client address as the web front decided it; `maxMessage` bounds
  // one frame or reassembled message (the broker's maximum packet size plus framing).
  Conn(std::unique_ptr<net::Conn> inner, std::string early, std::string remote, std::uint64_t maxMessage);
  ~Conn() override;

  // Bytes sent as they are before any frame: the handshake's answer.
  void SendRaw(std::string bytes);
  // Message-mode use (the live feed): text messages from the client are read and discarded
  // like binary ones.
  void AllowText();
  void WriteText(std::string text, net::Done done = {});
  // A ping with four random bytes.
  void Ping();
  // A close frame, then the connection closes once it is written.
  void CloseWith(std::uint16_t code, std::string_view reason);
  // Bytes of frames queued and not yet written, and since when the oldest has waited.
  std::size_t QueuedBytes() const;
  std::size_t QueuedFrames() const;
  std::chrono::steady_clock::time_point OldestQueued() const;

  Executor_ Executor() override;
  void AsyncWaitReadable(net::Done done) override;
  // The payload bytes of binary messages, in order, whatever their framing. Pings are answered,
  // a close frame is answered and ends the stream (eof), a violation ends it with an error after
  // the bytes that came before it (a too-big frame is closed with 1009, a text frame with 1003).
  size_t ReadSome(std::span<std::uint8_t> buf, net::error_code& ec) override;
  // Sends `buf` as one binary frame.
  void AsyncWrite(net::asio::const_buffer buf, net::Done done) override;
  void Cancel() override;
  void Close() override;
  void ShutdownSend() override;
  std::string RemoteAddr() const override { return remote_; }

  // Why reading ended, when a frame was refused ("ws: client frame is not masked", ...).
  const std::string& FailureText() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
  std::string remote_;
};

}  // namespace qyl::ws
