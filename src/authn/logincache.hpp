// Verified logins, so that a client reconnecting with the same credentials skips the password
// hash. An entry is a keyed digest (HMAC-SHA-256 under a random key made once per process) of
// the user name, the stored password form and the presented password: the clear password is
// never kept, and a changed stored hash no longer matches. Bounded in time and in size.
// See docs/perf/logins.md.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qyl::authn {

class LoginCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Digest = std::array<unsigned char, 32>;
  struct Options {
    Clock::duration ttl = std::chrono::hours(1);  // from the check that verified the login
    std::size_t maxEntries = 10000;
    std::function<Clock::time_point()> now;  // the steady clock when empty
  };
  explicit LoginCache(Options o);

  static Digest digest(std::string_view user, std::string_view stored, std::string_view password);
  // Whether the user's last verified login had this digest and has not expired.
  bool hit(std::string_view user, const Digest& d);
  void put(std::string_view user, const Digest& d);
  std::size_t size() const;

 private:
  struct Entry {
    Digest digest;
    Clock::time_point expires;
  };
  Clock::time_point now() const { return opts_.now ? opts_.now() : Clock::now(); }

  const Options opts_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // one per user: the newest verified login
};

}  // namespace qyl::authn
