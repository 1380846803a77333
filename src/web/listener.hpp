// One listening socket of a dashboard server (web module only).
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "net/netpool.hpp"
#include "net/tls.hpp"

namespace qyl::web {

struct listener {
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::shared_ptr<net::TlsContext> tls;  // null: plain HTTP
  net::NetPool* pool = nullptr;
};

}  // namespace qyl::web
