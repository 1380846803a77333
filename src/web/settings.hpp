// The checks of the settings sections that the endpoints, the backup import and the start-up
// share, and the bridge manager's record of a stored bridge.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "store/models.hpp"

namespace qyl::web {

bridge::Config toBridgeConfig(const store::BridgeConfig& b);

// Each returns the first problem's message (the API's "invalid_input" text), or nothing.
std::optional<std::string> ValidateBrokerSettings(const store::BrokerSettings& s);
std::optional<std::string> ValidateSMTP(const store::SMTPSettings& s);
// Trims the names in place.
std::optional<std::string> ValidateBridges(std::vector<store::BridgeConfig>& bridges);
std::optional<std::string> ValidateRewrites(const std::vector<store::RewriteRule>& rules);
std::optional<std::string> ValidateAutoSubs(const std::vector<store::AutoSubRule>& rules);
std::optional<std::string> ValidateTopicLimits(const std::vector<store::TopicLimitRule>& rules);

}  // namespace qyl::web
