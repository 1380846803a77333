/*
 * Carries the stored settings and rules over to the broker. Plain settings are copied field by
 * field into the options, while each rule list is read from the store, converted to the broker's
 * own rule type and handed over whole to the component that applies it.
 */
#include "store/brokersettings.hpp"

#include "broker/broker.hpp"
#include "store/store.hpp"

namespace qyl::store {

void ApplyBrokerSettings(broker::Options& o, const BrokerSettings& s) {
  o.MaxPacketSize = s.MaxPacketSize;
  o.MaxQoS = s.MaxQoS;
  o.ReceiveMaximum = s.ReceiveMaximum;
  o.TopicAliasMaximum = s.TopicAliasMaximum;
  o.MaxMessageRate = s.MaxMessageRate;
  o.MessageBurst = s.MessageBurst;
  o.MaxByteRate = s.MaxByteRate;
  o.ByteBurst = s.ByteBurst;
  o.SysAvailable = s.SysAvailable;
  o.DelayedAvailable = s.DelayedAvailable;
  o.MaxDelayed = s.MaxDelayed;
  o.RetainAvailable = s.RetainAvailable;
  o.WildcardSubAvailable = s.WildcardSubAvailable;
  o.SubIDAvailable = s.SubIDAvailable;
  o.SharedSubAvailable = s.SharedSubAvailable;
  o.MaxQueue = s.MaxQueue;
  o.MaxSessionExpiry = s.MaxSessionExpiry;
  o.ServerKeepAlive = s.ServerKeepAlive;
  o.MaxKeepAlive = s.MaxKeepAlive;
  o.MaxClientIDLen = s.MaxClientIDLen;
  o.MaxClients = s.MaxClients;
  o.MaxInflight = s.MaxInflight;
  o.ACLDenyAction = s.ACLDenyAction.empty() ? "ignore" : s.ACLDenyAction;
  o.AllowAnonymous = s.AllowAnonymous;
  o.AllowZeroLengthClientID = s.AllowZeroLengthClientID;
}

// Each list is read from the store by a separate call. A rejected rewrite rule does not stop the
// lists after it from being installed.
RuleErrors ApplyRules(broker::Broker& b, const Store& s) {
  RuleErrors out;
  std::vector<broker::RewriteRule> rewrites;
  // The braces fill the broker's rule by position, so the order here must follow its members; the
  // same holds for the two lists below.
  for (const RewriteRule& r : s.Rewrites()) rewrites.push_back({r.Action, r.Filter, r.Pattern, r.Dest});
  out.rewrites = b.rewriter().Set(rewrites);

  std::vector<broker::AutoSubRule> autoSubs;
  for (const AutoSubRule& r : s.AutoSubs())
    autoSubs.push_back({r.Topic, r.QoS, r.NoLocal, r.RetainAsPublished, r.RetainHandling});
  b.autoSubs().Set(std::move(autoSubs));

  std::vector<broker::TopicLimitRule> limits;
  for (const TopicLimitRule& r : s.TopicLimits()) limits.push_back({r.Filter, r.Action, r.Rate, r.Scope, r.Enabled});
  out.limits = b.topicLimits().Set(limits);
  return out;
}

}  // namespace qyl::store
