#include "net/tlsrecords.hpp"

#include <atomic>
#include <cstring>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>

namespace qyl::net {

namespace {

constexpr std::uint8_t kAlert = 21, kHandshake = 22, kAppData = 23;
constexpr std::uint8_t kKeyUpdate = 24;
constexpr std::size_t kKeyUpdateRecord = Tls13Records::kHeader + 5 + 1 + Tls13Records::kTag;

boost::system::error_code sslReason(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), boost::asio::error::get_ssl_category()};
}

// Fetched once, like the ciphers below: OpenSSL's one-shot HMAC looks its algorithms up by name
// at every call, which cost more than the hashing here.
const EVP_MD* digestOf(Tls13Records::Suite s) {
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  return s == Tls13Records::Suite::Aes256Gcm ? sha384 : sha256;
}

// HMAC with a key no longer than the digest's block (a traffic secret is 32 or 48 bytes).
bool hmac(const EVP_MD* md, const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* data, std::size_t n,
          std::uint8_t* out, unsigned& outLen) {
  const int block = md ? EVP_MD_get_block_size(md) : 0;
  if (block <= 0 || block > 128 || keyLen > static_cast<std::size_t>(block)) return false;
  std::uint8_t pad[128];
  std::uint8_t inner[EVP_MAX_MD_SIZE];
  unsigned innerLen = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  auto keyed = [&](std::uint8_t x) {
    std::memset(pad, x, static_cast<std::size_t>(block));
    for (std::size_t i = 0; i < keyLen; ++i) pad[i] ^= key[i];
    return EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, static_cast<std::size_t>(block)) == 1;
  };
  const bool ok = keyed(0x36) && EVP_DigestUpdate(ctx, data, n) == 1 && EVP_DigestFinal_ex(ctx, inner, &innerLen) == 1 &&
                  keyed(0x5c) && EVP_DigestUpdate(ctx, inner, innerLen) == 1 && EVP_DigestFinal_ex(ctx, out, &outLen) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  return ok;
}
std::size_t keySize(Tls13Records::Suite s) { return s == Tls13Records::Suite::Aes128Gcm ? 16 : 32; }

// Fetched once: an implicit fetch at every initialisation would take OpenSSL's lock each time.
const EVP_CIPHER* cipherOf(Tls13Records::Suite s) {
  static const EVP_CIPHER* const ciphers[3] = {EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
                                               EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
                                               EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)};
  return ciphers[static_cast<int>(s)];
}

std::atomic<std::uint64_t> nextKeyId{1};

// One cipher context per suite and direction per thread, keyed for the connection that used it
// last: connections keep no context of their own, and a thread serving one busy connection
// re-keys nothing.
struct ThreadContext {
  EVP_CIPHER_CTX* ctx = nullptr;
  std::uint64_t keyId = 0;
  ~ThreadContext() { EVP_CIPHER_CTX_free(ctx); }
};
thread_local ThreadContext threadContexts[3][2];

EVP_CIPHER_CTX* contextFor(Tls13Records::Suite s, bool seal, std::uint64_t keyId, const std::uint8_t* key) {
  ThreadContext& t = threadContexts[static_cast<int>(s)][seal ? 1 : 0];
  if (!t.ctx) {
    const EVP_CIPHER* c = cipherOf(s);
    if (!c) return nullptr;
    t.ctx = EVP_CIPHER_CTX_new();
    if (!t.ctx) return nullptr;
    if (EVP_CipherInit_ex(t.ctx, c, nullptr, nullptr, nullptr, seal ? 1 : 0) != 1) {
      EVP_CIPHER_CTX_free(t.ctx);
      t.ctx = nullptr;
      return nullptr;
    }
  }
  if (t.keyId != keyId) {
    t.keyId = 0;
    if (EVP_CipherInit_ex(t.ctx, nullptr, nullptr, key, nullptr, seal ? 1 : 0) != 1) return nullptr;
    t.keyId = keyId;
  }
  return t.ctx;
}

// HKDF-Expand-Label with an empty context, for outputs no longer than one digest block.
bool expandLabel(const EVP_MD* md, const std::uint8_t* secret, std::size_t secretLen, std::string_view label,
                 std::uint8_t* out, std::size_t outLen) {
  std::uint8_t info[2 + 1 + 6 + 16 + 1 + 1];
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>(outLen >> 8);
  info[n++] = static_cast<std::uint8_t>(outLen);
  info[n++] = static_cast<std::uint8_t>(6 + label.size());
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // no context
  info[n++] = 1;  // the first (and only) block
  std::uint8_t block[EVP_MAX_MD_SIZE];
  unsigned blockLen = 0;
  if (!hmac(md, secret, secretLen, info, n, block, blockLen) || blockLen < outLen) return false;
  std::memcpy(out, block, outLen);
  OPENSSL_cleanse(block, sizeof block);
  return true;
}

// Seals (or opens) one record in place: the header is the additional data, `n` bytes of body
// follow it, then the tag, which sealing writes and opening checks.
bool aead(EVP_CIPHER_CTX* ctx, bool seal, const std::uint8_t iv[12], std::uint64_t seq, std::uint8_t* rec,
          std::size_t n) {
  std::uint8_t nonce[12];
  std::memcpy(nonce, iv, 12);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  std::uint8_t* body = rec + Tls13Records::kHeader;
  std::uint8_t* tag = body + n;
  const int tagCtrl = seal ? EVP_CTRL_AEAD_GET_TAG : EVP_CTRL_AEAD_SET_TAG;
  int outl = 0, finl = 0;
  if (!ctx || EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, seal ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx, nullptr, &outl, rec, Tls13Records::kHeader) != 1 ||
      EVP_CipherUpdate(ctx, body, &outl, body, static_cast<int>(n)) != 1) {
    return false;
  }
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx, tagCtrl, Tls13Records::kTag, tag) != 1) return false;
  if (EVP_CipherFinal_ex(ctx, body + outl, &finl) != 1) return false;
  return !seal || EVP_CIPHER_CTX_ctrl(ctx, tagCtrl, Tls13Records::kTag, tag) == 1;
}

}  // namespace

bool Tls13Records::SuiteOf(std::uint32_t cipherId, Suite& out) {
  switch (cipherId) {
    case 0x03001301: out = Suite::Aes128Gcm; return true;
    case 0x03001302: out = Suite::Aes256Gcm; return true;
    case 0x03001303: out = Suite::Chacha20Poly1305; return true;
    default: return false;
  }
}

Tls13Records::Tls13Records(Suite suite, const std::uint8_t* readSecret, const std::uint8_t* writeSecret,
                           std::uint64_t writeSeq)
    : suite_(suite) {
  std::memcpy(rd_.secret, readSecret, SecretSize(suite));
  std::memcpy(wr_.secret, writeSecret, SecretSize(suite));
  setKeys(rd_);
  setKeys(wr_);
  wr_.seq = writeSeq;
}

Tls13Records::~Tls13Records() {
  OPENSSL_cleanse(&rd_, sizeof rd_);
  OPENSSL_cleanse(&wr_, sizeof wr_);
}

void Tls13Records::setKeys(Direction& d) {
  const EVP_MD* md = digestOf(suite_);
  const std::size_t sl = SecretSize(suite_);
  // A failed derivation leaves a key no peer shares: the next record fails to open, or the peer
  // fails to open ours, and the connection ends.
  if (!expandLabel(md, d.secret, sl, "key", d.key, keySize(suite_)) || !expandLabel(md, d.secret, sl, "iv", d.iv, 12)) {
    OPENSSL_cleanse(d.key, sizeof d.key);
  }
  d.seq = 0;
  d.keyId = nextKeyId.fetch_add(1, std::memory_order_relaxed);
}

void Tls13Records::nextKey(Direction& d) {
  std::uint8_t next[kMaxSecret];
  const std::size_t sl = SecretSize(suite_);
  if (!expandLabel(digestOf(suite_), d.secret, sl, "traffic upd", next, sl)) OPENSSL_cleanse(next, sl);
  std::memcpy(d.secret, next, sl);
  OPENSSL_cleanse(next, sizeof next);
  setKeys(d);
}

std::size_t Tls13Records::RecordSize(const std::uint8_t* p, std::size_t avail, boost::system::error_code& ec) {
  ec = {};
  if (avail < kHeader) return 0;
  // Once keys are in place every record is protected and says so.
  if (p[0] != kAppData) {
    ec = sslReason(SSL_R_UNEXPECTED_RECORD);
    return 0;
  }
  if (p[1] != 3 || p[2] != 3) {
    ec = sslReason(SSL_R_WRONG_VERSION_NUMBER);
    return 0;
  }
  const std::size_t len = (std::size_t(p[3]) << 8) | p[4];
  if (len > kMaxCipher) {
    ec = sslReason(SSL_R_PACKET_LENGTH_TOO_LONG);
    return 0;
  }
  if (len < kTag + 1) {
    ec = sslReason(SSL_R_BAD_LENGTH);
    return 0;
  }
  return kHeader + len;
}

Tls13Records::Kind Tls13Records::Open(std::uint8_t* rec, std::size_t len, std::uint8_t*& plain, std::size_t& plainLen,
                                      boost::system::error_code& ec) {
  ec = {};
  plain = rec + kHeader;
  plainLen = 0;
  if (rd_.seq == std::numeric_limits<std::uint64_t>::max()) {
    ec = sslReason(SSL_R_TOO_MANY_KEY_UPDATES);
    return Kind::Closed;
  }
  std::uint8_t* body = rec + kHeader;
  const std::size_t ctLen = len - kHeader - kTag;
  if (!aead(contextFor(suite_, false, rd_.keyId, rd_.key), false, rd_.iv, rd_.seq, rec, ctLen)) {
    ec = sslReason(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
    return Kind::Closed;
  }
  ++rd_.seq;
  // The content type is the last byte that is not padding.
  std::size_t i = ctLen;
  while (i > 0 && body[i - 1] == 0) --i;
  if (i == 0) {
    ec = sslReason(SSL_R_UNEXPECTED_MESSAGE);
    return Kind::Closed;
  }
  const std::uint8_t type = body[i - 1];
  const std::size_t contentLen = i - 1;
  if (contentLen > kMaxPlain) {
    ec = sslReason(SSL_R_DATA_LENGTH_TOO_LONG);
    return Kind::Closed;
  }
  switch (type) {
    case kAppData:
      plainLen = contentLen;
      updatesInARow_ = 0;
      return Kind::Data;
    case kAlert:
      if (contentLen != 2) {
        ec = sslReason(SSL_R_BAD_LENGTH);
        return Kind::Closed;
      }
      if (body[1] == SSL_AD_CLOSE_NOTIFY) return Kind::Closed;
      // A cancel announces the close_notify that follows; every other alert ends the connection.
      if (body[1] == SSL_AD_USER_CANCELLED) return Kind::Data;
      ec = sslReason(SSL_AD_REASON_OFFSET + body[1]);
      return Kind::Closed;
    case kHandshake:
      // After the handshake a client may only renew its key, and a KeyUpdate ends its record.
      if (contentLen != 5 || body[0] != kKeyUpdate || body[1] != 0 || body[2] != 0 || body[3] != 1) {
        ec = sslReason(SSL_R_UNEXPECTED_MESSAGE);
        return Kind::Closed;
      }
      if (body[4] > 1) {
        ec = sslReason(SSL_R_BAD_KEY_UPDATE);
        return Kind::Closed;
      }
      // Renewing keys costs a little each time: a peer that does nothing else is cut.
      if (++updatesInARow_ > kMaxUpdatesInARow) {
        ec = sslReason(SSL_R_TOO_MANY_KEY_UPDATES);
        return Kind::Closed;
      }
      nextKey(rd_);
      if (body[4] == 1) updateDue_ = true;
      return Kind::KeyUpdated;
    default:
      ec = sslReason(SSL_R_UNEXPECTED_RECORD);
      return Kind::Closed;
  }
}

std::size_t Tls13Records::SealedSize(std::size_t n) {
  const std::size_t records = (n + kMaxPlain - 1) / kMaxPlain;
  return n + records * (kHeader + 1 + kTag) + kKeyUpdateRecord;
}

std::size_t Tls13Records::sealRecord(std::uint8_t type, const std::uint8_t* data, std::size_t n, std::uint8_t* out) {
  const std::size_t len = n + 1 + kTag;
  out[0] = kAppData;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<std::uint8_t>(len >> 8);
  out[4] = static_cast<std::uint8_t>(len);
  std::uint8_t* body = out + kHeader;
  if (data != body) std::memmove(body, data, n);
  body[n] = type;
  if (!aead(contextFor(suite_, true, wr_.keyId, wr_.key), true, wr_.iv, wr_.seq, out, n + 1)) return 0;
  ++wr_.seq;
  return kHeader + len;
}

std::size_t Tls13Records::keyUpdateIfDue(std::uint8_t* out) {
  if (!updateDue_ && wr_.seq < kRekeyAfter) return 0;
  const std::uint8_t msg[5] = {kKeyUpdate, 0, 0, 1, 0};
  const std::size_t w = sealRecord(kHandshake, msg, sizeof msg, out);
  if (w == 0) return 0;
  nextKey(wr_);
  updateDue_ = false;
  return w;
}

std::size_t Tls13Records::Seal(const std::uint8_t* data, std::size_t n, std::uint8_t* out,
                               boost::system::error_code& ec) {
  ec = {};
  std::size_t w = keyUpdateIfDue(out);
  if (updateDue_) {
    ec = sslReason(ERR_R_INTERNAL_ERROR);
    return 0;
  }
  while (n > 0) {
    const std::size_t chunk = n < kMaxPlain ? n : kMaxPlain;
    const std::size_t r = sealRecord(kAppData, data, chunk, out + w);
    if (r == 0) {
      ec = sslReason(ERR_R_INTERNAL_ERROR);
      return 0;
    }
    w += r;
    data += chunk;
    n -= chunk;
  }
  return w;
}

std::size_t Tls13Records::SealCloseNotify(std::uint8_t* out) {
  const std::uint8_t alert[2] = {1, SSL_AD_CLOSE_NOTIFY};
  return sealRecord(kAlert, alert, sizeof alert, out);
}

}  // namespace qyl::net
