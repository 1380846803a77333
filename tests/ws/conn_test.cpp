// The byte-stream adapter over a real TCP connection: MQTT bytes through binary frames both ways,
// pings answered in between, the client's close answered, refusals closed with their code.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/conn.hpp"
#include "wsclient.hpp"
#include "ws/conn.hpp"

namespace qyl::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Connects a client socket to the adapter over loopback and drives both ends from one thread, so
// asynchronous work on the server side advances only while a helper polls ioc_. Tests send raw
// client frames, collect the decoded bytes with readStream, and read the adapter's own frames with
// serverFrame. Members persist across a manual TearDown and SetUp, which two tests use to get a
// fresh connection.
class WsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port. The connect succeeds before accept is called
    // because the listening socket queues it.
    asio::ip::tcp::acceptor acc(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    client_.connect(acc.local_endpoint());
    net::TcpConn::Socket s(ioc_);
    acc.accept(s);
    ws_ = std::make_unique<Conn>(std::make_unique<net::TcpConn>(std::move(s)), early_, "10.1.2.3:4000", 4096);
  }

  void TearDown() override {
    ws_.reset();
    net::error_code ec;
    client_.close(ec);
  }

  void send(const std::vector<std::uint8_t>& bytes) { asio::write(client_, asio::buffer(bytes)); }

  // Everything the adapter yields until `want` bytes came or it reports an end.
  std::string readStream(std::size_t want, net::error_code& end) {
    std::string out;
    std::vector<std::uint8_t> buf(64 * 1024);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    end = {};
    // Tests that expect the stream to end ask for more bytes than will come, so that the loop runs
    // on to the end; the deadline bounds it otherwise.
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
      // A context that has run out of work is stopped, and poll would then do nothing until it is
      // restarted.
      ioc_.restart();
      ioc_.poll();
      net::error_code ec;
      const std::size_t n = ws_->ReadSome(buf, ec);
      out.append(reinterpret_cast<const char*>(buf.data()), n);
      // Nothing more to read for now, which is not an end.
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) {
        end = ec;
        break;
      }
    }
    ioc_.restart();
    ioc_.poll();
    return out;
  }

  // One frame from the server, as the client reads it.
  std::pair<std::uint8_t, std::string> serverFrame() {
    // Polls for up to a second until a frame header is there. Going straight to the blocking read
    // would keep the server's handlers from running.
    for (int i = 0; i < 200 && client_.available() < 2; ++i) {
      ioc_.restart();
      ioc_.poll();
      std::this_thread::sleep_for(5ms);
    }
    std::uint8_t h[2];
    asio::read(client_, asio::buffer(h));
    // The low seven bits are the length itself up to 125; 126 and 127 announce two or eight length
    // bytes, high byte first. The bytes 01 00 after a 126 mean 256.
    std::uint64_t len = h[1] & 0x7F;
    EXPECT_FALSE(h[1] & 0x80) << "server frames are never masked";
    if (len == 126) {
      std::uint8_t e[2];
      asio::read(client_, asio::buffer(e));
      len = std::uint64_t(e[0]) << 8 | e[1];
    } else if (len == 127) {
      std::uint8_t e[8];
      asio::read(client_, asio::buffer(e));
      len = 0;
      for (auto b : e) len = len << 8 | b;
    }
    std::string payload(len, '\0');
    asio::read(client_, asio::buffer(payload));
    // The first byte is returned whole, so callers compare it with 0x80, the final-frame bit,
    // joined to the opcode.
    return {h[0], payload};
  }

  // Declared first and so destroyed last, as the sockets need their context to the end.
  asio::io_context ioc_;
  asio::ip::tcp::socket client_{ioc_};
  std::string early_;
  std::unique_ptr<Conn> ws_;
};

TEST_F(WsPair, PacketsSpanMessagesAndPingsAreAnsweredInBetween) {
  // A CONNECT split over two binary messages with a ping between them.
  const std::string connect("\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00", 14);
  send(ClientFrame(kBinary, connect.substr(0, 5)));
  send(ClientFrame(kPing, "are you there"));
  send(ClientFrame(kBinary, connect.substr(5)));
  net::error_code end;
  EXPECT_EQ(readStream(connect.size(), end), connect);
  EXPECT_FALSE(end);
  auto [head, payload] = serverFrame();
  EXPECT_EQ(head, 0x80 | kPong);
  EXPECT_EQ(payload, "are you there");

  // What the broker writes reaches the client as one binary frame.
  const std::string connack("\x20\x02\x00\x00", 4);
  bool written = false;
  ws_->AsyncWrite(asio::buffer(connack), [&](net::error_code ec) { written = !ec; });
  auto [h2, p2] = serverFrame();
  EXPECT_EQ(h2, 0x80 | kBinary);
  EXPECT_EQ(p2, connack);
  // The completion handler runs only inside poll, so written may still be false until then.
  ioc_.restart();
  ioc_.poll();
  EXPECT_TRUE(written);
  EXPECT_EQ(ws_->RemoteAddr(), "10.1.2.3:4000");
}

TEST_F(WsPair, ClientCloseIsAnsweredWithItsCodeAndEndsTheStream) {
  send(ClientFrame(kBinary, "ab"));
  send(ClientFrame(kClose, std::string("\x03\xE9", 2)));
  net::error_code end;
  EXPECT_EQ(readStream(100, end), "ab");
  EXPECT_EQ(end, asio::error::eof);
  auto [head, payload] = serverFrame();
  EXPECT_EQ(head, 0x80 | kClose);
  // 03 E9 is 1001, high byte first; the client's own code comes back.
  EXPECT_EQ(payload, std::string("\x03\xE9", 2));
  // Then the server closes the connection.
  char b;
  net::error_code ec;
  client_.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// Ending the sending side: a close frame (1000), then the end of the stream; binary frames the
// client still sends are read, and its close frame ends the stream.
TEST_F(WsPair, ShutdownSendSendsACloseFrameAndKeepsReading) {
  ws_->ShutdownSend();
  auto [head, payload] = serverFrame();
  EXPECT_EQ(head, 0x80 | kClose);
  EXPECT_EQ(payload, std::string("\x03\xE8", 2));
  // The write's completion ends the sending side.
  for (int i = 0; i < 5; ++i) {
    ioc_.restart();
    ioc_.poll();
    std::this_thread::sleep_for(5ms);
  }
  timeval tv{5, 0};
  ::setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  net::error_code ec;
  client_.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "the sending side ended after the close frame";
  // Only one direction has ended, so the client can still send and the adapter still reads.
  send(ClientFrame(kBinary, "late"));
  send(ClientFrame(kClose, std::string("\x03\xE8", 2)));
  net::error_code end;
  EXPECT_EQ(readStream(100, end), "late");
  EXPECT_EQ(end, asio::error::eof);
}

TEST_F(WsPair, RefusalsCloseWithTheirCode) {
  const struct {
    std::vector<std::uint8_t> wire;
    std::string closePayload;
  } cases[] = {
      {ClientFrame(kText, "hi"), std::string("\x03\xEB", 2) + "binary frames required"},
      {{0x82, 0x01, 'x'}, std::string("\x03\xEA", 2) + "frame not masked"},
      {{0x82, 0xFF, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, std::string("\x03\xF1", 2) + "message too big"},
  };
  // A refusal ends the connection, so each case starts on a new one. The codes are 1003, 1002 and
  // 1009. The last frame announces 2147483647 bytes and sends none, so its header alone is enough
  // to refuse it.
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    send(ClientFrame(kBinary, "ok"));
    send(c.wire);
    net::error_code end;
    // Data that arrived before the bad frame is still delivered.
    EXPECT_EQ(readStream(100, end), "ok");
    EXPECT_EQ(end, asio::error::invalid_argument);
    auto [head, payload] = serverFrame();
    EXPECT_EQ(head, 0x80 | kClose);
    EXPECT_EQ(payload, c.closePayload);
  }
  // ws_ is still the adapter of the last case.
  EXPECT_EQ(ws_->FailureText(), "ws: frame of 2147483647 bytes exceeds limit");
}

TEST_F(WsPair, BytesReadPastTheHandshakeComeFirst) {
  TearDown();
  // Has to be filled before SetUp, which hands it to the new adapter.
  early_ = [] {
    auto f = ClientFrame(kBinary, "early");
    return std::string(f.begin(), f.end());
  }();
  SetUp();
  send(ClientFrame(kBinary, "late"));
  net::error_code end;
  EXPECT_EQ(readStream(9, end), "earlylate");
}

}  // namespace
}  // namespace qyl::ws
