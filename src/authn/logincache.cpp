/*
 * Remembers one keyed digest per user for a limited time. The caller builds a digest of the
 * presented login, asks hit, and after a full password check that succeeded calls put with the
 * same digest. A mutex guards the map, while digest works without the lock.
 */
#include "authn/logincache.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>

namespace qyl::authn {

namespace {

// Made on first use; initialisation of a local static is thread-safe.
const std::array<unsigned char, 32>& processKey() {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    // Without a random key the digests would be a fast, unsalted hash of the password.
    if (RAND_bytes(k.data(), int(k.size())) != 1) std::abort();
    return k;
  }();
  return key;
}

// Four bytes, lowest first: 300 becomes 2c 01 00 00.
void putLength(std::string& s, std::size_t n) {
  for (int i = 0; i < 4; ++i) s.push_back(char((n >> (8 * i)) & 0xff));
}

}  // namespace

LoginCache::LoginCache(Options o) : opts_(std::move(o)) {}

LoginCache::Digest LoginCache::digest(std::string_view user, std::string_view stored, std::string_view password) {
  // Length-prefixed, so that no two different triples give the same input.
  std::string in;
  // Twelve is three prefixes of four bytes. Reserving the full size avoids a regrowth that would
  // leave parts of the input in freed memory, out of reach of the wipe below.
  in.reserve(12 + user.size() + stored.size() + password.size());
  putLength(in, user.size());
  in.append(user);
  putLength(in, stored.size());
  in.append(stored);
  putLength(in, password.size());
  in.append(password);
  Digest d{};
  unsigned int len = 0;
  const auto& key = processKey();
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(in.data()), in.size(),
       d.data(), &len);
  OPENSSL_cleanse(in.data(), in.size());
  return d;
}

bool LoginCache::hit(std::string_view user, const Digest& d) {
  const Clock::time_point t = now();
  std::lock_guard lk(mu_);
  auto it = entries_.find(std::string(user));
  if (it == entries_.end()) return false;
  // An entry is already expired at its exact expiry time. A hit does not extend it.
  if (it->second.expires <= t) {
    entries_.erase(it);
    return false;
  }
  return CRYPTO_memcmp(it->second.digest.data(), d.data(), d.size()) == 0;
}

void LoginCache::put(std::string_view user, const Digest& d) {
  if (opts_.maxEntries == 0) return;
  const Clock::time_point t = now();
  std::lock_guard lk(mu_);
  auto it = entries_.find(std::string(user));
  // Only a new user needs room; a known one has its entry replaced.
  if (it == entries_.end() && entries_.size() >= opts_.maxEntries) {
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires <= t; });
    // Still full: the entry that expires first makes room.
    if (entries_.size() >= opts_.maxEntries) {
      auto oldest = entries_.begin();
      for (auto i = entries_.begin(); i != entries_.end(); ++i)
        if (i->second.expires < oldest->second.expires) oldest = i;
      entries_.erase(oldest);
    }
  }
  entries_[std::string(user)] = Entry{d, t + opts_.ttl};
}

std::size_t LoginCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace qyl::authn
