// Mail settings from config.json's "smtp" section, stored once while the settings document has
// no mail configured of its own.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/store.hpp"
#include "util/logger.hpp"

namespace qyl::app {

struct SchemeSplit {
  std::string scheme;  // lower case
  std::string rest;
  bool found = false;
};
// "smtps://mail.example.com" → {"smtps", "mail.example.com", true}; text without "://" unchanged.
SchemeSplit splitScheme(std::string_view text);

// `section` may be null (no "smtp" key).
void seedSMTP(const nlohmann::ordered_json* section, store::Store& s, Logger& log);

}  // namespace qyl::app
