/*
 * Copies mail settings from a config section into the store unless mail is already enabled there.
 * seedSMTP reads the record, uses splitScheme to take a URL scheme off the host, validates the
 * result and only then saves it; a failure is logged and ends the attempt without reaching the
 * caller.
 */
#include "app/smtpseed.hpp"

#include "web/records.hpp"
#include "web/settings.hpp"

namespace qyl::app {

SchemeSplit splitScheme(std::string_view text) {
  auto p = text.find("://");
  if (p == std::string_view::npos) return {"", std::string(text), false};
  std::string scheme(text.substr(0, p));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {std::move(scheme), std::string(text.substr(p + 3)), true};
}

void seedSMTP(const nlohmann::ordered_json* section, store::Store& s, Logger& log) {
  if (!section) return;
  if (s.SMTP().Enabled) {
    log.Debug("config SMTP skipped: mail is already configured");
    return;
  }
  store::SMTPSettings m;
  try {
    web::records::Lenient lenient;
    m = web::readRecord<store::SMTPSettings>(*section, "smtp");
  } catch (const JSONFieldError& e) {
    log.Error("applying config SMTP", {{"err", e.what()}});
    return;
  }
  if (auto sp = splitScheme(m.Host); sp.found) {
    m.Host = sp.rest;
    if (m.TLSMode.empty()) m.TLSMode = sp.scheme == "ssl" || sp.scheme == "tls" || sp.scheme == "smtps" ? "tls" : "starttls";
  }
  // The checks of the settings endpoint; a mode left empty here means plain text, as it always has.
  store::SMTPSettings check = m;
  // Only the copy gets "none"; the record that is stored keeps its empty mode.
  if (check.TLSMode.empty()) check.TLSMode = "none";
  if (auto err = web::ValidateSMTP(check)) {
    log.Error("applying config SMTP", {{"err", *err}});
    return;
  }
  if (auto st = s.SetSMTP(m); !st) {
    log.Error("applying config SMTP", {{"err", st.error().Text()}});
    return;
  }
  log.Info("SMTP configured from config.json", {{"host", m.Host}, {"port", m.Port}, {"tls", m.TLSMode}});
}

}  // namespace qyl::app
