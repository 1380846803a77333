// The stored broker section applied to the broker's options: at start-up and after each change.
#pragma once

#include <vector>

#include "broker/options.hpp"
#include "store/models.hpp"
#include "util/error.hpp"

namespace qyl::broker {
class Broker;
}

namespace qyl::store {

class Store;

// Copies the 25 settings fields into the options of the same names; an empty ACL deny action
// becomes "ignore". Timeouts, the $SYS interval and buffer sizes are left as they are.
void ApplyBrokerSettings(broker::Options& o, const BrokerSettings& s);

// Installs the stored rewrite rules, automatic subscriptions and topic limits into the broker, in
// that order. Returns the errors of the rewrite rules that could not be installed, then those of
// the topic limits (the other rules of each list take effect).
struct RuleErrors {
  std::vector<Error> rewrites;
  std::vector<Error> limits;
};
RuleErrors ApplyRules(broker::Broker& b, const Store& s);

}  // namespace qyl::store
