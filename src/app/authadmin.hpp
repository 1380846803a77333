// The run-time administration of the MQTT authentication backend: test a configuration, switch
// to it (stored in config.json), and close the backend in use at stop.
#pragma once

#include <mutex>

#include "authn/config.hpp"
#include "util/error.hpp"
#include "web/server.hpp"

namespace qyl::app {

class App;

class authAdmin final : public web::AuthAdmin {
 public:
  explicit authAdmin(App& app) : app_(app) {}

  authn::Config AuthConfig() const override;
  Status TestAuthConfig(const authn::Config& c) override;
  // Serialised: the new backend is built, probed and stored first; only then does the broker
  // get the new authenticator, the old backend is closed and every client is disconnected.
  Status ApplyAuthConfig(const authn::Config& c) override;
  // Closes the backend in use, if any, and forgets it.
  Status closeBackend();

 private:
  App& app_;
  std::mutex mu_;
};

}  // namespace qyl::app
