/*
 * Runs jobs on a fixed set of threads fed from one bounded queue. TrySubmit() queues a job and
 * wakes one thread, and run() takes jobs from the front and calls them with the lock released.
 * Stop() sets the flag, cancels what still waits and then joins the threads.
 */
#include "authn/hashpool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "util/threads.hpp"

namespace qyl::authn {

struct HashPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  bool stopping = false;
};

namespace {

void run(const std::shared_ptr<HashPool::State>& st, int nice, const std::string& name) {
  NameThisThread(name);
  // A thread's own nice value (Linux keeps one per thread); failing to lower it only costs
  // latency elsewhere under load.
  if (nice > 0) (void)setpriority(PRIO_PROCESS, gettid(), nice);
  for (;;) {
    HashPool::Job job;
    {
      std::unique_lock lk(st->mu);
      st->cv.wait(lk, [&] { return st->stopping || !st->queue.empty(); });
      if (st->queue.empty()) return;  // stopping
      job = std::move(st->queue.front());
      st->queue.pop_front();
    }
    job(false);
  }
}

}  // namespace

HashPool::HashPool(Options o) : state_(std::make_shared<State>()) {
  unsigned n = o.threads;
  if (n == 0) n = DefaultThreads();
  // Four threads with no limit given allow 512 waiting jobs; jobs already running do not count.
  limit_ = o.queueLimit ? o.queueLimit : std::size_t(128) * n;
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([st = state_, nice = o.nice, name = std::string(o.name) + "-" + std::to_string(i)] { run(st, nice, name); });
}

unsigned HashPool::DefaultThreads() { return std::max(1u, UsableCPUs() / 2); }

HashPool::~HashPool() { Stop(); }

bool HashPool::TrySubmit(Job& job) {
  {
    std::lock_guard lk(state_->mu);
    // Test and push share one lock, so concurrent callers cannot exceed the limit.
    if (state_->stopping || state_->queue.size() >= limit_) return false;
    state_->queue.push_back(std::move(job));
  }
  state_->cv.notify_one();
  return true;
}

std::size_t HashPool::Queued() const {
  std::lock_guard lk(state_->mu);
  return state_->queue.size();
}

void HashPool::Stop() {
  std::deque<Job> left;
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    // The waiting jobs are taken out under the lock but called without it, since a job that used
    // the pool would otherwise deadlock. A second Stop() finds the queue empty.
    left.swap(state_->queue);
  }
  state_->cv.notify_all();
  for (Job& j : left) j(true);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // Stopped from one of its own jobs: that thread ends by itself when the job returns.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace qyl::authn
