/*
 * Moves the running broker from one MQTT authentication backend to another. A candidate passes
 * through build, probe and the config store before the broker sees it, so an error up to then
 * leaves the current backend in service. The mutex keeps a switch and the close at stop from
 * working on the shared backend pointer together.
 */
#include "app/authadmin.hpp"

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace qyl::app {

authn::Config authAdmin::AuthConfig() const {
  const Config cfg = app_.config_->Snapshot();
  if (!cfg.MQTTAuth) return {};
  // What is stored was checked when it was loaded or applied.
  auto parsed = authn::ConfigFromJSON(*cfg.MQTTAuth);
  return parsed ? std::move(*parsed) : authn::Config{};
}

Status authAdmin::TestAuthConfig(const authn::Config& c) {
  auto backend = authn::Build(&c, app_.store_);
  if (!backend) return Fail(backend.error());
  Status probed = authn::Probe(**backend);
  (void)(*backend)->Close();
  return probed;
}

Status authAdmin::ApplyAuthConfig(const authn::Config& c) {
  std::lock_guard lk(mu_);
  auto built = authn::Build(&c, app_.store_);
  if (!built) return Fail(built.error());
  std::shared_ptr<authn::Backend> next = std::move(*built);
  if (auto st = authn::Probe(*next); !st) {
    (void)next->Close();
    return st;
  }
  auto saved = app_.config_->Update([&](Config& cfg) {
    cfg.MQTTAuth = std::make_shared<const nlohmann::ordered_json>(authn::ConfigToJSON(c));
  });
  if (!saved) {
    (void)next->Close();
    return Fail(Error::Wrap(saved.error(), "app: saving the configuration: " + saved.error().Text()));
  }
  app_.broker_->SetAuthenticator(app_.makeAuthenticator(next));
  // Runs after SetAuthenticator, so the broker has its new authenticator before the old backend
  // closes; a failed close is only logged, as the switch has already taken effect.
  std::shared_ptr<authn::Backend> previous = std::exchange(app_.authBackend_, next);
  if (previous) {
    if (auto st = previous->Close(); !st)
      app_.log_->Error("closing the previous auth backend", {{"err", st.error().Text()}});
  }
  int kicked = 0;
  for (const auto& s : app_.broker_->Sessions()) {
    if (s->Online() && app_.broker_->KickClient(s->ClientID, 0x98, "authentication backend changed")) ++kicked;
  }
  app_.log_->Info("mqtt auth backend switched", {{"backend", next->Name()}, {"clients_disconnected", kicked}});
  return {};
}

Status authAdmin::closeBackend() {
  std::lock_guard lk(mu_);
  // Leaves the shared pointer null, so a second call returns success without closing again.
  std::shared_ptr<authn::Backend> b = std::move(app_.authBackend_);
  if (!b) return {};
  return b->Close();
}

}  // namespace qyl::app
