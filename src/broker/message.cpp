/*
 * Turns a message's deadline into whole seconds, rounding down: 1.9 seconds left gives 1, and 0
 * can appear before Expired turns true.
 */
#include "broker/message.hpp"

#include <limits>

namespace qyl::broker {

std::optional<std::uint32_t> Message::RemainingExpiry(Time now) const {
  if (IsZero(Expires)) return std::nullopt;
  if (Expires <= now) return 0u;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(Expires - now).count();
  constexpr auto cap = std::numeric_limits<std::uint32_t>::max();
  return secs > static_cast<std::int64_t>(cap) ? cap : static_cast<std::uint32_t>(secs);
}

}  // namespace qyl::broker
