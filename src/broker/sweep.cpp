#include "broker/sweep.hpp"

#include "broker/client.hpp"

namespace qyl::broker {

asio::execution_context::id DeadlineSweep::id;

// The timer is made here, so the timer service it uses is registered before this one: services
// end newest first, and this one must end while the timer's service still exists.
DeadlineSweep::DeadlineSweep(asio::execution_context& ctx)
    : asio::execution_context::service(ctx),
      ctx_(static_cast<asio::io_context&>(ctx)),
      timer_(std::make_unique<Timer>(ctx_.get_executor())) {}

DeadlineSweep::~DeadlineSweep() = default;

DeadlineSweep& DeadlineSweep::Of(const asio::io_context::executor_type& ex) {
  return asio::use_service<DeadlineSweep>(ex.context());
}

void DeadlineSweep::Add(Client& c) {
  if (c.sweepIndex_ != kNotListed || stopped_) return;
  c.sweepIndex_ = static_cast<std::uint32_t>(clients_.size());
  clients_.push_back(&c);
  if (!armed_) arm();
}

void DeadlineSweep::Remove(Client& c) {
  const std::uint32_t i = c.sweepIndex_;
  if (i == kNotListed || i >= clients_.size() || clients_[i] != &c) return;
  clients_[i] = clients_.back();
  clients_[i]->sweepIndex_ = i;
  clients_.pop_back();
  c.sweepIndex_ = kNotListed;
  if (clients_.empty()) {
    clients_.shrink_to_fit();
  } else if (clients_.capacity() > 64 && clients_.size() < clients_.capacity() / 4) {
    clients_.shrink_to_fit();
  }
}

void DeadlineSweep::arm() {
  if (stopped_) return;
  armed_ = true;
  timer_->expires_after(kTick);
  timer_->async_wait([this](boost::system::error_code ec) {
    armed_ = false;
    if (ec || stopped_) return;
    tick();
  });
}

void DeadlineSweep::tick() {
  const auto now = std::chrono::steady_clock::now();
  // Collected first: acting on a deadline may end a connection, which changes the list.
  for (Client* c : clients_) {
    if (!c->deadlinePassed(now)) continue;
    if (auto sp = c->weak_from_this().lock()) due_.push_back(std::move(sp));
  }
  for (auto& c : due_) c->onDeadline(now);
  due_.clear();
  if (!clients_.empty()) arm();
}

void DeadlineSweep::shutdown() {
  stopped_ = true;
  clients_.clear();
  due_.clear();
  timer_->cancel();
}

}  // namespace qyl::broker
