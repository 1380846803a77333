// Masking and restoring the secrets of the MQTT authentication settings: the password inside an
// SQL connection string, the JWT shared secret and the HTTP header values never reach the browser
// in clear, and the mask sent back stands for the active value.
#pragma once

#include <string>
#include <string_view>

#include "authn/config.hpp"
#include "util/error.hpp"

namespace qyl::web {

// Eight U+2022 bullets.
inline constexpr std::string_view kSecretMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// The refusal when a kept secret would be sent to a server other than the one it belongs to.
inline constexpr std::string_view kSecretAgain = "enter the secret again for the new server";

struct dsnParts {
  std::string user, password, rest;
  bool split = false;
};
// user ":" password "@" rest, split at the last "@" and the first ":" before it.
dsnParts splitDSN(std::string_view dsn);
std::string maskDSNPassword(std::string_view dsn);
// The candidate with a masked or empty password replaced by the active one. Fails (kSecretAgain)
// when that password would go elsewhere: everything after the "@" must be unchanged.
Result<std::string> restoreDSNPassword(std::string_view candidate, std::string_view active);

// A copy with every secret masked.
authn::Config maskAuthConfig(const authn::Config& c);
// A copy of the candidate with masked or empty secrets taken from the active configuration.
// HTTP header values are restored only when the scheme, host and port of "url" and "aclUrl" stay
// those of the active configuration; otherwise (and for a DSN whose server changed) it fails
// with kSecretAgain.
Result<authn::Config> unmaskAuthConfig(const authn::Config& candidate, const authn::Config& active);

}  // namespace qyl::web
