#include "store/brokersettings.hpp"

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

}  // namespace qyl::store
