/*
 * Runs a real broker in the test process, with its listeners on loopback. The constructor starts
 * the broker and the network pool, opens the listeners, then starts an accept loop for each on
 * pool context 0. Accepted sockets are spread over the pool and handed to the broker as plain or
 * TLS connections. The destructor undoes this in order: listeners, broker, then threads.
 */
#include "net/serverfixture.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "net/conn.hpp"
#include "net/listen.hpp"

namespace qyl::testing {

namespace asio = boost::asio;

struct ServerFixture::Acceptor {
  explicit Acceptor(asio::ip::tcp::acceptor a) : sock(std::move(a)) {}
  asio::ip::tcp::acceptor sock;
};

// Binding to port 0 lets the system choose. The acceptor closes on return, so another process
// could take the port before the caller does.
std::uint16_t FreePort() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

broker::Options ServerFixture::Options() {
  broker::Options o = broker::DefaultOptions();
  o.AllowAnonymous = true;
  o.EventBuffer = 20000;
  o.SysInterval = std::chrono::nanoseconds(0);
  return o;
}

ServerFixture::ServerFixture(broker::Options opts, std::shared_ptr<net::TlsContext> tls, std::uint16_t port)
    : tls_(std::move(tls)) {
  broker_ = broker::Broker::New(std::move(opts));
  broker_->Start();
  pool_.Start();
  auto listen = [&](std::uint16_t p, std::uint16_t& actual) {
    auto lis = net::Listen(pool_.At(0), "127.0.0.1:" + std::to_string(p));
    if (!lis) throw std::runtime_error("fixture: " + lis.error().Text());
    auto a = std::make_unique<Acceptor>(std::move(*lis));
    // Read back from the socket, because p may be 0 and the real port is then known only after
    // binding.
    actual = a->sock.local_endpoint().port();
    return a;
  };
  // With TLS the requested port goes to the TLS listener and the plain one takes any free port.
  plain_ = listen(tls_ ? 0 : port, port_);
  if (tls_) secure_ = listen(port, tlsPort_);
  asio::post(pool_.At(0), [this] {
    accept(plain_.get(), false);
    if (secure_) accept(secure_.get(), true);
  });
}

void ServerFixture::accept(Acceptor* a, bool tls) {
  a->sock.async_accept(pool_.Next(), [this, a, tls](boost::system::error_code ec, net::TcpConn::Socket sock) {
    if (ec) {
      // Closing the listener ends the loop; after other errors it tries again.
      if (ec == asio::error::operation_aborted || !a->sock.is_open()) return;
      return accept(a, tls);
    }
    if (!tls) {
      broker_->HandleConn(std::make_unique<net::TcpConn>(std::move(sock)), "tcp");
    } else if (auto c = net::TlsConn::Accept(*tls_, std::move(sock))) {
      broker_->HandleConn(std::move(*c), "tls");
    }
    accept(a, tls);
  });
}

ServerFixture::~ServerFixture() {
  std::promise<void> closed;
  // Closed on the context that runs the accept loops, so the close cannot race with a handler
  // there.
  asio::post(pool_.At(0), [&] {
    boost::system::error_code ec;
    plain_->sock.close(ec);
    if (secure_) secure_->sock.close(ec);
    closed.set_value();
  });
  closed.get_future().wait_for(std::chrono::seconds(2));
  broker_->Close();
  // Level-5 clients are sent a DISCONNECT and closed 20 ms later on their own threads: let that
  // happen before the threads stop, or a peer (a bridge under test) never sees the connection go.
  for (int i = 0; i < 500 && broker_->stats().ClientsConnected.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Reached after at most 500 naps of 10 ms, about five seconds, even if clients are still
  // counted.
  pool_.Stop();
}

}  // namespace qyl::testing
