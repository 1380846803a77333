// Taking connections from a listener without blocking: all that wait, at most as many as asked,
// each ready for the broker (non-blocking, closed on exec, sending without delay).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/conn.hpp"
#include "net/listen.hpp"

namespace qyl::net {
namespace {

TEST(Listen, AcceptWaitingTakesWhatWaitsUpToTheLimit) {
  asio::io_context ctx(1);
  auto acc = Listen(ctx, "127.0.0.1:0");
  ASSERT_TRUE(acc) << acc.error().Text();
  std::vector<asio::ip::tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(ctx);
    clients.back().connect(acc->local_endpoint());
  }

  struct Taken {
    int fd;
    std::string remote;
  };
  std::vector<Taken> taken;
  auto keep = [&](int fd, std::string remote) { taken.push_back({fd, std::move(remote)}); };
  EXPECT_FALSE(AcceptWaiting(*acc, 2, keep)) << "stops at the limit without an error";
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(AcceptWaiting(*acc, 64, keep), asio::error::would_block);
  ASSERT_EQ(taken.size(), 3u);

  for (std::size_t i = 0; i < taken.size(); ++i) {
    const int fd = taken[i].fd;
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);
    EXPECT_EQ(taken[i].remote, FormatEndpoint(clients[i].local_endpoint()));
    EXPECT_EQ(taken[i].remote, RemoteAddrOf(fd));
    ::close(fd);
  }
}

}  // namespace
}  // namespace qyl::net
