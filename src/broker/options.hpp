// The broker's options with their defaults and JSON keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "broker/limits.hpp"

namespace qyl::broker {

struct Options {
  std::uint32_t MaxPacketSize = 1048576;
  std::uint8_t MaxQoS = 2;
  std::uint16_t ReceiveMaximum = 256;
  std::uint16_t TopicAliasMaximum = 32;
  double MaxMessageRate = 0;
  std::int64_t MessageBurst = 0;
  double MaxByteRate = 0;
  std::int64_t ByteBurst = 0;
  bool SysAvailable = true;
  bool DelayedAvailable = true;
  std::int64_t MaxDelayed = 10000;
  bool RetainAvailable = true;
  bool WildcardSubAvailable = true;
  bool SubIDAvailable = true;
  bool SharedSubAvailable = true;
  std::int64_t MaxQueue = 4096;
  std::uint32_t MaxSessionExpiry = 86400;
  std::uint16_t ServerKeepAlive = 0;
  std::uint16_t MaxKeepAlive = 0;
  std::int64_t MaxClientIDLen = 128;
  std::int64_t MaxClients = 0;
  std::uint16_t MaxInflight = 64;
  std::string ACLDenyAction = "ignore";
  bool AllowAnonymous = false;
  bool AllowZeroLengthClientID = true;
  // Never serialised.
  std::chrono::nanoseconds ConnectTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds SysInterval = std::chrono::seconds(5);
  std::int64_t EventBuffer = 500;
  std::int64_t MessageLogSize = 300;
  std::int64_t HistorySize = 240;
  // Memory bounds of queued messages (payload and topic bytes). Set from config.json's "limits".
  std::int64_t MaxQueuedBytes = 64ll << 20;    // one session's queue; 0: no byte bound
  std::int64_t MaxOutgoingBytes = 16ll << 20;  // one connection's unsent packets; 0: no byte bound
  std::int64_t MemoryBudget = DefaultQueueBudget();  // every queue of the broker together; 0: none
  // Before a CONNECT is accepted: the largest CONNECT (and AUTH) read, never above MaxPacketSize
  // (0: MaxPacketSize alone); and the bytes all connections not yet logged in may hold together
  // while they wait for the rest of theirs (0: no bound).
  std::uint32_t MaxConnectBytes = 64 * 1024;
  std::int64_t PreLoginBudget = 16ll << 20;
};

Options DefaultOptions();

// The JSON form: the serialised fields only, in order. Reading keeps the given record's values for
// absent keys and fails (exception-free) on a value of the wrong type.
void to_json(nlohmann::json& j, const Options& o);
void from_json(const nlohmann::json& j, Options& o);

}  // namespace qyl::broker
