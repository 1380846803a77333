/*
 * Creates the contexts in the constructor, so Next can hand them out before Start launches their
 * threads; work guards then keep idle contexts running until Stop.
 */
#include "net/netpool.hpp"

#include <exception>
#include <string>

#include "util/logger.hpp"
#include "util/threads.hpp"

namespace qyl::net {

NetPool::NetPool(unsigned threads) {
  if (threads == 0) threads = UsableCPUs();
  for (unsigned i = 0; i < threads; ++i) {
    // Concurrency hint 1: each context is driven by exactly one thread.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
  }
}

NetPool::~NetPool() { Stop(); }

asio::io_context& NetPool::Next() {
  // With 3 contexts, successive calls give 0, 1, 2, 0; the counter orders nothing else, so relaxed
  // suffices.
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void NetPool::Start() {
  if (started_) return;
  started_ = true;
  for (auto& ctx : contexts_) {
    // Without a guard, run() would return as soon as its context had no work, ending the thread.
    guards_.push_back(asio::make_work_guard(*ctx));
    threads_.emplace_back([c = ctx.get(), i = threads_.size()] {
      NameThisThread("net-" + std::to_string(i));
      for (;;) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          // A handler escaped its connection's own containment; keep the thread serving.
          DefaultLogger()->Error("network thread fault", {{"err", e.what()}});
        }
      }
    });
  }
}

void NetPool::Stop() {
  // stop() makes run() return without waiting for queued handlers.
  for (auto& g : guards_) g.reset();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  guards_.clear();
}

}  // namespace qyl::net
