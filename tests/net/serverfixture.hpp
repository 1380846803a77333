// An in-process broker listening on loopback over TCP and, given a TLS configuration, over TLS too
// (the TLS port can be chosen, so a test can stop it and start it again where clients expect it),
// served by a two-thread network pool.
#pragma once

#include <cstdint>
#include <memory>

#include "broker/broker.hpp"
#include "net/netpool.hpp"
#include "net/tls.hpp"

namespace qyl::testing {

// A loopback port that was free a moment ago.
std::uint16_t FreePort();

class ServerFixture {
 public:
  // Anonymous clients admitted, no $SYS task, a large event ring.
  static broker::Options Options();

  // `port` is the TLS port when `tls` is given, else the TCP port; 0 picks a free one. Throws when it
  // cannot listen.
  explicit ServerFixture(broker::Options opts = Options(), std::shared_ptr<net::TlsContext> tls = nullptr,
                         std::uint16_t port = 0);
  ~ServerFixture();
  ServerFixture(const ServerFixture&) = delete;
  ServerFixture& operator=(const ServerFixture&) = delete;

  // The TLS port when there is one, else the TCP port.
  std::uint16_t Port() const { return tls_ ? tlsPort_ : port_; }
  std::uint16_t PlainPort() const { return port_; }
  broker::Broker& B() { return *broker_; }
  std::shared_ptr<broker::Broker> Shared() { return broker_; }

 private:
  struct Acceptor;
  void accept(Acceptor* a, bool tls);
  std::shared_ptr<broker::Broker> broker_;
  std::shared_ptr<net::TlsContext> tls_;
  net::NetPool pool_{2};
  std::unique_ptr<Acceptor> plain_, secure_;
  std::uint16_t port_ = 0, tlsPort_ = 0;
};

}  // namespace qyl::testing
