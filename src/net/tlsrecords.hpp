// The TLS 1.3 record layer of a connection whose handshake is over: application data sealed and
// opened with the negotiated AEAD, key updates, alerts. A server connection hands its records to
// this once OpenSSL has finished the handshake and then frees OpenSSL's per-connection state
// (about 13 KiB), so an idle TLS connection keeps only its traffic secrets, keys and sequence
// numbers. The cipher contexts are per thread and re-keyed when another connection uses them.
// See docs/perf/tls-records.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/system/error_code.hpp>

namespace qyl::net {

class Tls13Records {
 public:
  enum class Suite : std::uint8_t { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };
  static constexpr std::size_t kMaxSecret = 48;
  static constexpr std::size_t kHeader = 5;
  static constexpr std::size_t kTag = 16;
  static constexpr std::size_t kMaxPlain = 16384;
  // A received record's protected part may carry up to 256 bytes of padding and tag beyond that.
  static constexpr std::size_t kMaxCipher = kMaxPlain + 256;
  // Keys are renewed after this many records sent under one key, well inside AES-GCM's limit.
  static constexpr std::uint64_t kRekeyAfter = std::uint64_t(1) << 24;

  // The suite of an OpenSSL cipher id (SSL_CIPHER_get_id); false for any other.
  static bool SuiteOf(std::uint32_t cipherId, Suite& out);
  static std::size_t SecretSize(Suite s) { return s == Suite::Aes256Gcm ? 48 : 32; }

  // `readSecret` is the peer's application traffic secret, `writeSecret` ours; `writeSeq` counts
  // the records already sent under it.
  Tls13Records(Suite suite, const std::uint8_t* readSecret, const std::uint8_t* writeSecret, std::uint64_t writeSeq);
  ~Tls13Records();
  Tls13Records(const Tls13Records&) = delete;
  Tls13Records& operator=(const Tls13Records&) = delete;

  // What one received record held.
  enum class Kind : std::uint8_t {
    Data,        // application data: `plain` is its bytes (may be empty)
    KeyUpdated,  // the peer renewed its key (when it asked us to renew ours, the next Seal does)
    Closed,      // close_notify
  };
  // Opens the record at `rec` (header included, `len` bytes in all; RecordSize said that much is
  // there) in place. The plaintext is left inside `rec`. An error for a forged or malformed
  // record, a fatal alert or an unexpected message; the connection must then end.
  Kind Open(std::uint8_t* rec, std::size_t len, std::uint8_t*& plain, std::size_t& plainLen,
            boost::system::error_code& ec);
  // The size of the record starting at `p` (header included) when its header is there; 0 when
  // fewer than kHeader bytes are; an error for a header no peer may send.
  static std::size_t RecordSize(const std::uint8_t* p, std::size_t avail, boost::system::error_code& ec);

  // The most bytes Seal writes for `n` plaintext bytes: its records and a key update, when one is
  // due (the peer asked for one, or the key has sealed kRekeyAfter records).
  static std::size_t SealedSize(std::size_t n);
  // Seals `data` as application data records into `out`, which has room for SealedSize(n);
  // returns the bytes written (an error only if the cipher itself failed).
  std::size_t Seal(const std::uint8_t* data, std::size_t n, std::uint8_t* out, boost::system::error_code& ec);
  // A close_notify alert; `out` has room for SealedSize(2).
  std::size_t SealCloseNotify(std::uint8_t* out);

 private:
  struct Direction {
    std::uint8_t secret[kMaxSecret];
    std::uint8_t key[32];
    std::uint8_t iv[12];
    std::uint64_t seq = 0;
    std::uint64_t keyId = 0;  // tells a thread's cipher context whose key it holds
  };
  void setKeys(Direction& d);
  void nextKey(Direction& d);
  std::size_t sealRecord(std::uint8_t type, const std::uint8_t* data, std::size_t n, std::uint8_t* out);
  // A KeyUpdate (ours, not asking the peer for one) when one is due, then the new key.
  std::size_t keyUpdateIfDue(std::uint8_t* out);

  static constexpr std::uint8_t kMaxUpdatesInARow = 32;

  Suite suite_;
  bool updateDue_ = false;  // the peer asked us to renew our key
  std::uint8_t updatesInARow_ = 0;  // key updates received with no data between them
  Direction rd_, wr_;
};

}  // namespace qyl::net
