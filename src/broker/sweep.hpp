// The deadlines of one network thread's connections (connect timeout, keep-alive, write timeout),
// checked by one periodic sweep instead of a timer each: an idle connection then holds no timer
// and no pending timer operation. It is a service of the thread's io_context, so it lives and
// ends with the event loop its connections run on.
// See docs/perf/idle-connection.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qyl::broker {

namespace asio = boost::asio;

class Client;

class DeadlineSweep : public asio::execution_context::service {
 public:
  // How late a deadline may be noticed.
  static constexpr std::chrono::milliseconds kTick{200};
  static constexpr std::uint32_t kNotListed = UINT32_MAX;

  static asio::execution_context::id id;

  explicit DeadlineSweep(asio::execution_context& ctx);
  ~DeadlineSweep() override;

  // The sweep of the io_context `ex` belongs to; made on first use.
  static DeadlineSweep& Of(const asio::io_context::executor_type& ex);

  // Both on the io_context's thread. A client is listed from its start to its teardown.
  void Add(Client& c);
  void Remove(Client& c);

  std::size_t size() const { return clients_.size(); }

 private:
  void shutdown() override;
  void arm();
  void tick();

  using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                           asio::io_context::executor_type>;
  asio::io_context& ctx_;
  std::unique_ptr<Timer> timer_;
  bool armed_ = false;
  bool stopped_ = false;
  std::vector<Client*> clients_;
  std::vector<std::shared_ptr<Client>> due_;  // reused by each tick
};

}  // namespace qyl::broker
