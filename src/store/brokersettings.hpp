// The stored broker section applied to the broker's options: at start-up and after each change.
#pragma once

#include "broker/options.hpp"
#include "store/models.hpp"

namespace qyl::store {

// Copies the 25 settings fields into the options of the same names; an empty ACL deny action
// becomes "ignore". Timeouts, the $SYS interval and buffer sizes are left as they are.
void ApplyBrokerSettings(broker::Options& o, const BrokerSettings& s);

}  // namespace qyl::store
