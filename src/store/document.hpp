// The settings document in memory: one immutable snapshot whose sections are shared between
// snapshots, so a change copies only the section it touches. Decoding, defaults and migrations,
// and the exact bytes of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/models.hpp"
#include "util/error.hpp"

namespace qyl::store {

using UserPtr = std::shared_ptr<const MQTTUser>;
using SessionPtr = std::shared_ptr<const WebSession>;
using TokenPtr = std::shared_ptr<const APIToken>;

template <class T>
std::shared_ptr<const T> share(T v) {
  return std::make_shared<const T>(std::move(v));
}

// An immutable list shared with the snapshot it came from. It owns its share, so iterating a
// returned list directly (for (auto& u : store.Users())) is safe.
template <class T>
class SharedList {
 public:
  SharedList() = default;
  explicit SharedList(std::shared_ptr<const std::vector<T>> p) : p_(std::move(p)) {}
  auto begin() const { return items().begin(); }
  auto end() const { return items().end(); }
  std::size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const T& operator[](std::size_t i) const { return items()[i]; }
  const T& at(std::size_t i) const { return items().at(i); }
  const std::vector<T>& items() const {
    static const std::vector<T> none;
    return p_ ? *p_ : none;
  }

 private:
  std::shared_ptr<const std::vector<T>> p_;
};

// The text without blanks (space, tab, line ends, form feed) at either end.
std::string_view trimBlanks(std::string_view s);
// ASCII letters lowered; other bytes as they are (user names are ASCII).
std::string lowerASCII(std::string_view s);
// The key of user and token look-ups: the name trimmed and lowered.
inline std::string lookupKey(std::string_view name) { return lowerASCII(trimBlanks(name)); }

// The users in stored order and an index from lookupKey to the first user with that key.
struct UserTable {
  using Index = std::unordered_map<std::string, std::size_t>;
  std::vector<UserPtr> list;
  std::shared_ptr<const Index> index;

  // The user whose key is `key` (already lower-cased and trimmed), or null.
  UserPtr find(const std::string& key) const;
  std::ptrdiff_t position(const std::string& key) const;
};

// A table over `list`; `index` is reused when given (the names and their order are unchanged).
std::shared_ptr<const UserTable> makeUserTable(std::vector<UserPtr> list,
                                               std::shared_ptr<const UserTable::Index> index = nullptr);

struct DB {
  std::uint64_t gen = 0;  // not stored: one more for every change, so writes can tell what they cover
  std::int64_t Version = 0;
  std::shared_ptr<const UserTable> Users;
  std::shared_ptr<const std::vector<SessionPtr>> Sessions;
  std::shared_ptr<const BrokerSettings> Broker;
  std::shared_ptr<const WebSettings> Web;
  std::shared_ptr<const SMTPSettings> SMTP;
  std::shared_ptr<const std::vector<BridgeConfig>> Bridges;  // null: written as null
  std::shared_ptr<const std::vector<RewriteRule>> Rewrites;
  std::shared_ptr<const std::vector<AutoSubRule>> AutoSubs;
  std::shared_ptr<const std::vector<TopicLimitRule>> TopicLimits;
  std::shared_ptr<const std::vector<TokenPtr>> APITokens;
  std::shared_ptr<const JournalSettings> Journal;
  std::shared_ptr<const AccessSettings> Access;
};

// The fresh document: version 4, the defaults, empty lists and null bridges.
DB defaultDB();

// Settings files larger than this are refused rather than read into memory.
inline constexpr std::size_t kMaxDocumentBytes = 64u << 20;

// Decodes a document read from disk: a missing "broker" key or missing keys inside it take the
// defaults, everything else starts from zero values; unknown keys are ignored. The error is the
// decoder's complaint.
Result<DB> decodeDB(std::string_view text);

// Repairs and migrates a decoded document; true when it changed the version (the caller then
// schedules a write).
bool applyDefaults(DB& db);

// The broker section as the setters store it: QoS at most 2, a queue and in-flight window of at
// least 1, a receive maximum that is never 0.
void clampBroker(BrokerSettings& b);

// The file's bytes: two-blank indents, keys in order, <, > and & escaped, no final line end.
Result<std::string> encodeDB(const DB& db);

}  // namespace qyl::store
