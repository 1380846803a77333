#include "util/intern.hpp"

#include <mutex>
#include <unordered_set>

namespace qyl {

const std::string& Intern(std::string_view text) {
  // Never destroyed: holders may outlive static destruction order.
  static auto* names = new std::unordered_set<std::string>;
  static std::mutex mu;
  std::lock_guard lk(mu);
  return *names->emplace(text).first;  // nodes do not move, so the reference stays valid
}

}  // namespace qyl
