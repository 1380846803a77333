/*
 * Builds the server's TLS context from a certificate and key on disk, generating a self-signed
 * pair first if the configuration allows it. buildTLS calls ensureCertificate, loads the files,
 * then uses certificateNotAfter to warn about expiry. ensureCertificate has makeCertificate
 * assemble and sign the certificate in memory, and touches the disk only once both PEM texts
 * exist. OpenSSL reports errors through a per-thread queue, which is cleared before work starts
 * and read by sslText on failure.
 */
#include "app/tls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "util/files.hpp"
#include "util/timefmt.hpp"

namespace qyl::app {

namespace {

// The free function is a template argument, so the deleter has no state and the smart pointer
// stays the size of a raw one. F must return void, which is why BIO uses BIO_free_all and not
// BIO_free, which returns int.
template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;

std::string sslText() {
  unsigned long e = ERR_peek_last_error();
  // Emptying the queue keeps this failure from being reported again for a later, unrelated one.
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// One subject alternative name: an IP address when the text parses as one, else a DNS name.
bool addName(GENERAL_NAMES* names, const std::string& host) {
  // Ownership moves in two steps: g owns its value after GENERAL_NAME_set0_value, and names owns g
  // after a successful push. Each failure path frees just what has not been handed over yet.
  GENERAL_NAME* g = GENERAL_NAME_new();
  if (!g) return false;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    bool ok = os != nullptr;
    if (ip.is_v4()) {
      auto b = ip.to_v4().to_bytes();
      ok = ok && ASN1_OCTET_STRING_set(os, b.data(), static_cast<int>(b.size())) == 1;
    } else {
      auto b = ip.to_v6().to_bytes();
      ok = ok && ASN1_OCTET_STRING_set(os, b.data(), static_cast<int>(b.size())) == 1;
    }
    if (!ok) {
      ASN1_OCTET_STRING_free(os);
      GENERAL_NAME_free(g);
      return false;
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, os);
  } else {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!s || ASN1_STRING_set(s, host.data(), static_cast<int>(host.size())) != 1) {
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(g);
      return false;
    }
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
  }
  if (sk_GENERAL_NAME_push(names, g) == 0) {
    GENERAL_NAME_free(g);
    return false;
  }
  return true;
}

bool addExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) return false;
  // The certificate takes a copy, so ext is freed whether or not the call succeeds.
  const bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Now plus one calendar year (29 February moves to 1 March).
std::time_t oneYearFrom(std::time_t now) {
  std::tm tm{};
  // Both conversions work in UTC, so the local time zone and daylight saving cannot shift the
  // result.
  gmtime_r(&now, &tm);
  tm.tm_year += 1;
  return timegm(&tm);
}

// Fills in a certificate that is its own issuer and signs it with key. The order matters: the
// subject is complete before it is copied to the issuer, the public key is set before the key
// identifier is derived from it, and signing comes last because the signature covers everything
// else. The caller keeps ownership of key.
Result<X509Ptr> makeCertificate(EVP_PKEY* key, const std::vector<std::string>& hosts) {
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return Fail("app: creating certificate: " + sslText());

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail("app: generating serial number: " + sslText());
  BNPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())))
    return Fail("app: generating serial number: " + sslText());

  auto fail = [] { return Fail("app: creating certificate: " + sslText()); };
  // This points into the certificate itself, so entries added through it need no separate step to
  // store them.
  X509_NAME* name = X509_get_subject_name(x.get());
  auto entry = [&](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1,
                                      -1, 0) == 1;
  };
  if (!entry("O", "QYL MQTT Broker") || !entry("CN", "qyl-mqtt-broker")) return fail();
  if (X509_set_issuer_name(x.get(), name) != 1) return fail();

  const std::time_t now = std::time(nullptr);
  // Starting an hour in the past lets clients whose clocks run a little behind accept a new
  // certificate at once.
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), oneYearFrom(now)))
    return fail();
  if (X509_set_pubkey(x.get(), key) != 1) return fail();

  X509V3_CTX ctx;
  // The same certificate serves as issuer and subject; the "hash" identifier below reads its
  // public key through this context.
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  if (!addExt(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(x.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !addExt(x.get(), &ctx, NID_ext_key_usage, "serverAuth") ||
      !addExt(x.get(), &ctx, NID_subject_key_identifier, "hash"))
    return fail();

  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return fail();
  for (const auto& h : hosts) {
    if (h.empty()) continue;
    if (!addName(names.get(), h)) return fail();
  }
  // Empty entries do not count, so {"", ""} still gets the three loopback names, while
  // {"broker.lan"} gets that name alone.
  if (sk_GENERAL_NAME_num(names.get()) == 0) {
    for (const char* h : {"localhost", "127.0.0.1", "::1"})
      if (!addName(names.get(), h)) return fail();
  }
  if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) return fail();

  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return fail();
  return x;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The memory belongs to the BIO, so the text is copied out before the BIO is freed.
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Writes `content` to `tmp` with `mode`, flushed to disk. The open failure is "app: writing
// <target>"; a failed write is the encoding error the caller names.
Status writeTemp(const std::string& tmp, const std::string& target, const std::string& content, mode_t mode,
                 const char* encodeError) {
  bool opened = false;
  if (int e = WriteFileSynced(tmp, content, mode, &opened)) {
    if (!opened) return Fail("app: writing " + target + ": " + ErrnoText(e));
    return Fail(std::string(encodeError) + ErrnoText(e));
  }
  return {};
}

}  // namespace

Status ensureCertificate(const std::string& certPath, const std::string& keyPath,
                         const std::vector<std::string>& hosts) {
  const bool haveCert = exists(certPath), haveKey = exists(keyPath);
  // An existing pair is left alone, whatever its hosts or expiry date.
  if (haveCert && haveKey) return {};
  if (haveCert || haveKey)
    return Fail("app: found only one of " + certPath + " and " + keyPath + "; provide both or neither");

  ERR_clear_error();
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return Fail("app: generating key: " + sslText());
  auto cert = makeCertificate(key.get(), hosts);
  if (!cert) return Fail(cert.error());

  BIOPtr certPem(BIO_new(BIO_s_mem()));
  if (!certPem || PEM_write_bio_X509(certPem.get(), cert->get()) != 1)
    return Fail("app: encoding certificate: " + sslText());
  // The traditional form of an EC key is SEC 1: "EC PRIVATE KEY".
  BIOPtr keyPem(BIO_new(BIO_s_mem()));
  if (!keyPem || PEM_write_bio_PrivateKey_traditional(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail("app: encoding key: " + sslText());

  if (int e = MkdirAll(DirOf(certPath), 0700)) return Fail("app: creating certificate directory: " + ErrnoText(e));
  const std::string keyTmp = keyPath + ".tmp", certTmp = certPath + ".tmp";
  // The private key is readable by its owner only, from the temporary file onwards; the
  // certificate is public and gets 0644.
  if (auto st = writeTemp(keyTmp, keyPath, bioText(keyPem.get()), 0600, "app: encoding key: "); !st) return st;
  if (auto st = writeTemp(certTmp, certPath, bioText(certPem.get()), 0644, "app: encoding certificate: "); !st) {
    ::unlink(keyTmp.c_str());
    return st;
  }
  for (const auto& [tmp, target] : {std::pair{keyTmp, keyPath}, std::pair{certTmp, certPath}}) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      // Saved first because the unlink calls may overwrite errno.
      const int e = errno;
      ::unlink(keyTmp.c_str());
      ::unlink(certTmp.c_str());
      return Fail("app: replacing " + target + ": " + ErrnoText(e));
    }
  }
  // The renames reach the disk with their directories.
  for (const auto& dir : {DirOf(keyPath), DirOf(certPath)}) {
    // Best effort: both files are already in place, so a directory that cannot be opened or synced
    // does not fail the call.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
  }
  return {};
}

Result<std::chrono::system_clock::time_point> certificateNotAfter(const std::string& certPath) {
  ERR_clear_error();
  BIOPtr in(BIO_new_file(certPath.c_str(), "r"));
  if (!in) return Fail(certPath + ": " + sslText());
  // Reads the first certificate in the file; in a chain file that is the server's own, which comes
  // before its issuers.
  X509Ptr x(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!x) return Fail(certPath + ": " + sslText());
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &tm) != 1) return Fail(certPath + ": unreadable expiry time");
  // The broken-down time is in UTC, hence timegm and not mktime.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Result<std::shared_ptr<net::TlsContext>> buildTLS(const TLSSection& tls, Logger& log) {
  if (tls.SelfSigned) {
    if (auto st = ensureCertificate(tls.Cert, tls.Key, tls.Hosts); !st) return Fail(st.error());
  }
  auto ctx = net::TlsContext::Server(tls.Cert, tls.Key, {"http/1.1"});
  if (!ctx) return Fail("app: loading TLS certificate: " + ctx.error().Text());
  // Expiry only produces warnings. The context is returned even for an expired certificate, or
  // when the end date cannot be read.
  if (auto end = certificateNotAfter(tls.Cert)) {
    const auto now = std::chrono::system_clock::now();
    const std::string at = FormatRFC3339(*end);
    if (*end <= now) {
      log.Warn("TLS certificate has expired", {{"file", tls.Cert}, {"notAfter", at}});
    } else if (*end - now < std::chrono::hours(24 * 30)) {
      log.Warn("TLS certificate expires soon", {{"file", tls.Cert}, {"notAfter", at}});
    }
  }
  return ctx;
}

}  // namespace qyl::app
