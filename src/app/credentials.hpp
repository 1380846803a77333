// The dashboard administrator account: user name and password hash, changed through the
// configuration file.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "app/configstore.hpp"
#include "util/error.hpp"

namespace qyl::app {

class Credentials {
 public:
  // store must outlive the account.
  Credentials(configStore& store, std::string username, std::string passwordHash)
      : store_(store), username_(std::move(username)), hash_(std::move(passwordHash)) {}

  std::string Username() const;

  // Whether password matches the current hash. Costs a full hash check (tens of ms).
  bool VerifyPassword(std::string_view password) const;

  // Hashes and saves a new password; on a failed save the old one stays in force. Costs a
  // full hash (tens of ms).
  Status SetPassword(std::string_view password);

 private:
  // Taken before the store's lock, never after it.
  mutable std::mutex mu_;
  configStore& store_;
  std::string username_;
  std::string hash_;
};

}  // namespace qyl::app
