// The network threads: a fixed pool, one io_context per thread. A connection is assigned to one
// context and lives there entirely, so its reader and writer never race each other.
// See docs/perf/threads.md.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qyl::net {

namespace asio = boost::asio;

class NetPool {
 public:
  // threads = 0 takes one per CPU the process may use.
  explicit NetPool(unsigned threads = 0);
  ~NetPool();
  NetPool(const NetPool&) = delete;
  NetPool& operator=(const NetPool&) = delete;

  // The context for the next connection, round robin.
  asio::io_context& Next();
  asio::io_context& At(size_t i) { return *contexts_[i % contexts_.size()]; }
  size_t Size() const { return contexts_.size(); }

  // Starts the threads (idempotent).
  void Start();
  // Stops every context and joins the threads (idempotent).
  void Stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  bool started_ = false;
};

}  // namespace qyl::net
