// The bounded pool that runs password checks (PBKDF2, bcrypt), apart from every other kind of
// blocking work so that a storm of logins cannot starve timers, maintenance or persistence.
// See docs/perf/logins.md.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace qyl::authn {

class HashPool {
 public:
  // A job runs once: with cancelled = false on a pool thread, or with cancelled = true when the
  // pool stops before reaching it (then on the stopping thread).
  using Job = std::move_only_function<void(bool cancelled)>;

  struct Options {
    unsigned threads = 0;  // 0: DefaultThreads()
    // Jobs waiting for a thread; 0: 128 per thread, about what one thread checks (PBKDF2 at
    // 75 ms) within the connect timeout of 10 s.
    std::size_t queueLimit = 0;
    int nice = 10;  // the threads yield the CPU to the network threads under load
    const char* name = "hash";  // threads are named name-0, name-1, ...
  };
  // Half the CPUs the process may use, at least one.
  static unsigned DefaultThreads();

  explicit HashPool(Options o);
  HashPool() : HashPool(Options{}) {}
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // False (and the job untouched) when the queue is full or the pool has stopped.
  bool TrySubmit(Job& job);
  // Cancels the waiting jobs, lets the running ones finish and joins the threads. Idempotent.
  // May be called from a job (the last owner of an authenticator may be released there).
  void Stop();

  std::size_t Threads() const { return threads_.size(); }
  std::size_t QueueLimit() const { return limit_; }
  std::size_t Queued() const;

  struct State;  // shared with the threads, so a thread that outlives the pool object is safe

 private:
  std::size_t limit_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace qyl::authn
