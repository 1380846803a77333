/*
 * Runs a broker and its network pool inside the test process and opens clients to it over loopback
 * TCP. The constructor starts both, then spawns a coroutine on the first network context that
 * accepts sockets and hands them to the broker. The destructor closes the acceptor on that same
 * context and frees it only after the pool has stopped, because the coroutine holds a reference to
 * it. The waiting helpers all come down to one polling loop on the calling thread.
 */
#include "integration/fixture.hpp"

#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/conn.hpp"
#include "net/listen.hpp"

namespace qyl::itest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The header only declares this type, so the fixture's destructor, which deletes it through
// unique_ptr, must be defined where this definition is visible.
struct BrokerFixture::Acceptor {
  explicit Acceptor(tcp::acceptor a) : sock(std::move(a)) {}
  tcp::acceptor sock;
};

broker::Options BrokerFixture::TestOptions() {
  broker::Options o = broker::DefaultOptions();
  o.AllowAnonymous = true;
  o.EventBuffer = 20000;
  o.SysInterval = std::chrono::nanoseconds(0);
  return o;
}

BrokerFixture::BrokerFixture(broker::Options opts) {
  broker_ = broker::Broker::New(std::move(opts));
  broker_->Start();
  pool_.Start();
  asio::io_context& ctx = pool_.At(0);
  auto lis = net::Listen(ctx, "127.0.0.1:0");
  if (!lis) throw std::runtime_error("fixture: " + lis.error().Text());
  acceptor_ = std::make_unique<Acceptor>(std::move(*lis));
  port_ = acceptor_->sock.local_endpoint().port();

  // Everything is a parameter, not a capture: captures would live in the lambda object, which is
  // gone once the constructor returns, while parameters are kept in the coroutine frame.
  auto loop = [](tcp::acceptor& acc, net::NetPool& pool, std::shared_ptr<broker::Broker> b) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(pool.Next(), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Closing the acceptor in the destructor ends the loop here; other errors cost only that
        // one accept.
        if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
        continue;
      }
      b->HandleConn(std::make_unique<net::TcpConn>(std::move(sock)), "tcp");
    }
  };
  asio::co_spawn(ctx, loop(acceptor_->sock, pool_, broker_), asio::detached);
}

BrokerFixture::~BrokerFixture() {
  broker_->Close();
  // The acceptor belongs to the first network thread: close it there.
  std::promise<void> closed;
  asio::post(pool_.At(0), [&] {
    boost::system::error_code ec;
    acceptor_->sock.close(ec);
    closed.set_value();
  });
  closed.get_future().wait_for(std::chrono::seconds(2));
  pool_.Stop();
  acceptor_.reset();
}

std::unique_ptr<TestClient> BrokerFixture::Dial(std::uint8_t level, int recvBuf) {
  auto c = std::make_unique<TestClient>(level);
  if (auto s = c->Dial(port_, recvBuf); !s) throw std::runtime_error(s.error().Text());
  return c;
}

Result<std::unique_ptr<TestClient>> BrokerFixture::Connect(std::uint8_t level, mqtt::Connect con, mqtt::Connack* ack) {
  auto c = std::make_unique<TestClient>(level);
  if (auto s = c->Dial(port_); !s) return Fail(s.error());
  auto r = c->Connect(std::move(con));
  if (!r) return Fail(r.error());
  // A refusal becomes an error and leaves `ack` unwritten, so tests that expect one use Dial and
  // the client's own Connect.
  if (r->ReasonCode != 0) return Fail("CONNACK reason " + std::to_string(r->ReasonCode));
  if (ack) *ack = *r;
  return c;
}

std::vector<broker::Event> BrokerFixture::Events(const std::function<bool(const broker::Event&)>& match) {
  std::vector<broker::Event> out;
  for (auto& e : broker_->events().Recent(0))
    if (match(e)) out.push_back(std::move(e));
  return out;
}

// Each poll scans the ring again, so an event recorded before the call also counts; the oldest
// match wins and a timeout gives nullopt.
std::optional<broker::Event> BrokerFixture::WaitEvent(const std::function<bool(const broker::Event&)>& match,
                                                      Millis timeout) {
  std::optional<broker::Event> found;
  Eventually(
      [&] {
        auto evs = Events(match);
        if (evs.empty()) return false;
        found = evs.front();
        return true;
      },
      timeout);
  return found;
}

std::optional<broker::Event> BrokerFixture::WaitEvent(std::string kind, std::string clientID, Millis timeout) {
  return WaitEvent([&](const broker::Event& e) { return e.Kind == kind && e.ClientID == clientID; }, timeout);
}

// The condition is tested before the deadline, so even a zero timeout evaluates it once.
bool BrokerFixture::Eventually(const std::function<bool()>& cond, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace qyl::itest
