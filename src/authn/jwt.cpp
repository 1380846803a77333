/*
 * Turns a signed token, taken from the password or user-name field of a login, into a verdict with
 * identity, superuser flag and topic rules. NewJWTBackend normalises the settings and loads any
 * RSA key once, so Verify can rely on a supported algorithm and a usable key. Verify works in a
 * fixed order: split the token, check the header, check the signature, and only then decode and
 * judge the claims. It stores the resulting rules in the rule cache, and ACL does no more than
 * read them back, so it has rules to give only after a login.
 */
#include "authn/jwt.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cmath>
#include <limits>

#include "authn/text.hpp"
#include "store/document.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace qyl::authn {

using ojson = nlohmann::ordered_json;

// Owns one reference to the OpenSSL key. It stays null until NewJWTBackend fills it in, which
// EVP_PKEY_free accepts. A copy would free the same key twice, so it is held through a unique_ptr.
struct JWTBackend::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

constexpr auto kRuleTTL = std::chrono::seconds(3600);
// A PEM key or certificate file is a few KiB; anything far larger is not one.
constexpr std::size_t kMaxKeyFile = 1u << 20;

// Reports the earliest error in this thread's OpenSSL queue and drops the rest, so that a later
// failure is not explained by a stale entry.
std::string opensslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Picks the digest by the last three characters, so "HS384" and "RS384" both give SHA-384. The
// name must have at least three, or substr throws; NewJWTBackend lets only the six supported names
// through.
const EVP_MD* digestFor(std::string_view alg) {
  const std::string_view bits = alg.substr(alg.size() - 3);
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  return EVP_sha512();
}

// False means RSA here, since NewJWTBackend accepts no third family.
bool isHMAC(std::string_view alg) { return alg.starts_with("HS"); }

// Accepts a PEM public key (SubjectPublicKeyInfo) or an X.509 certificate, told apart by trying to
// parse the bytes and not by the PEM label. On success the caller owns the returned key and must
// free it.
Result<EVP_PKEY*> loadRSAPublicKey(const std::string& path) {
  std::string text;
  if (int e = ReadFileLimited(path, kMaxKeyFile, text); e != 0)
    return Fail("authn: reading jwt public key: open " + path + ": " + ErrnoText(e));
  // The BIO reads the text in place, so the string has to outlive it.
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  if (!bio) return Fail("authn: reading jwt public key: out of memory");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Takes the first PEM block of the file; later blocks, such as the rest of a certificate chain,
  // are not looked at.
  const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (!ok) {
    ERR_clear_error();
    return Fail("authn: " + path + " is not PEM encoded");
  }
  // The d2i functions advance the pointer they are given. Parsing through a copy keeps the start
  // of the buffer for the second attempt and for the free.
  const unsigned char* p = data;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, len);
  if (key) {
    OPENSSL_free(data);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
      EVP_PKEY_free(key);
      return Fail("authn: " + path + " is not an RSA public key");
    }
    return key;
  }
  // The failed first attempt left its errors queued; without this the message below would describe
  // that attempt and not the certificate.
  ERR_clear_error();
  p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  OPENSSL_free(data);
  if (!cert) return Fail("authn: parsing jwt public key " + path + ": " + opensslError());
  // X509_get_pubkey returns a reference of its own, so the key survives the freeing of the
  // certificate.
  key = X509_get_pubkey(cert);
  X509_free(cert);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    // The key may be null here, when the certificate's key could not be extracted; the free then
    // does nothing.
    EVP_PKEY_free(key);
    ERR_clear_error();
    return Fail("authn: certificate " + path + " does not carry an RSA key");
  }
  return key;
}

// Base64url with the trailing "=" padding tolerated.
Result<std::string> decodePart(std::string_view part) {
  while (!part.empty() && part.back() == '=') part.remove_suffix(1);
  return DecodeBase64(part, kBase64RawURL);
}

// A numeric time claim: nullopt when absent; an error when present but not a number. Whole
// seconds, fraction dropped, clamped into the 64-bit range.
Result<std::optional<std::int64_t>> timeClaim(const ojson& claims, const char* name) {
  // The outer Result carries a claim of the wrong type, the inner optional an absent one, so
  // callers have to test both.
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<std::int64_t>();
  // Unsigned comes first because the library also reports unsigned numbers as integers, and
  // reading one above the signed maximum as int64 would wrap to a negative time.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return std::optional<std::int64_t>(u > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                                           ? std::numeric_limits<std::int64_t>::max()
                                           : std::int64_t(u));
  }
  if (it->is_number_integer()) return std::optional<std::int64_t>(it->get<std::int64_t>());
  if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    // 2^63 is exactly representable; anything at or past it is out of range.
    constexpr double kLimit = 9223372036854775808.0;
    // Converting an out-of-range double to an integer is undefined, so the limits are tested
    // first, in a negated form that would catch NaN too. 1e30 becomes the maximum, while
    // 1700000000.9 passes through as 1700000000.
    if (!(d > -kLimit)) return std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::min());
    if (!(d < kLimit)) return std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max());
    return std::optional<std::int64_t>(std::int64_t(d));
  }
  return Fail(std::string("authn: jwt ") + name + " is not a number");
}

// Addition that stops at the ends of the range. An "exp" at the 64-bit maximum plus a skew of 60
// stays at the maximum, where a wrapped sum would be negative and make the token look expired.
// Overflow needs both operands of one sign, so the sign of b tells which end was passed.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// A claim of another type counts as absent: "sub": 42 gives an empty string, and Verify goes on to
// its next source of a name.
std::string stringClaim(const ojson& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts the boolean true or the string "true" in any letter case. A number does not count, so 1
// is false.
bool trueClaim(const ojson& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_string() && store::lowerASCII(it->get_ref<const std::string&>()) == "true";
}

// The configured value with "%u"/"$u" and "%c" filled in, as plain text (a claim is compared for
// equality, never matched as a filter).
std::string expandClaim(std::string_view v, std::string_view username, std::string_view clientID) {
  // One pass from left to right that never rescans inserted text: a user name of "%c" stays as it
  // is. "dev-%c" with client "a1" gives "dev-a1". "$c" is no placeholder, and a "%" at the very
  // end is copied.
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i + 1 < v.size() && (v[i] == '%' || v[i] == '$') && v[i + 1] == 'u') {
      out += username;
      ++i;
    } else if (i + 1 < v.size() && v[i] == '%' && v[i + 1] == 'c') {
      out += clientID;
      ++i;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// Tells whether some claim check involves the user name. Verify asks this after all those checks
// have passed, so true means the token was matched against the name presented with it.
bool bindsUsername(const JWTConfig& c) {
  for (const auto& [name, v] : c.VerifyClaims)
    if (v.find("%u") != std::string::npos || v.find("$u") != std::string::npos) return true;
  return false;
}

// Looks for "%c" alone, because expandClaim leaves "$c" as plain text.
bool bindsClientID(const JWTConfig& c) {
  for (const auto& [name, v] : c.VerifyClaims)
    if (v.find("%c") != std::string::npos) return true;
  return false;
}

// Appends one rule for each topic, given as a single string or as an array. Empty topics and
// values that are not strings are dropped without failing the login.
void addTopics(std::vector<Rule>& out, const ojson& topics, std::string_view action, bool allow) {
  const Action a = parseAction(action);
  auto add = [&](const ojson& t) {
    if (t.is_string() && !t.get_ref<const std::string&>().empty())
      out.push_back(Rule{t.get<std::string>(), a.read, a.write, allow});
  };
  if (topics.is_array()) {
    for (const ojson& t : topics) add(t);
  } else {
    add(topics);
  }
}

std::string memberText(const ojson& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The "acl" claim: an array of {topic, action, permission} in order, or an object of actions to
// topics with a "deny" member of the same shape. The object form's deny rules come first, so an
// overlapping allow never overrides them.
std::vector<Rule> aclRules(const ojson& claims) {
  std::vector<Rule> rules;
  auto it = claims.find("acl");
  if (it == claims.end()) return rules;
  // Array order is kept because decide stops at the first rule that matches. Entries that are not
  // objects or lack a topic are skipped; a missing action means read and write, and a missing
  // permission means allow.
  if (it->is_array()) {
    for (const ojson& e : *it) {
      if (!e.is_object()) continue;
      const std::string topic = memberText(e, "topic");
      if (topic.empty()) continue;
      const Action a = parseAction(memberText(e, "action"));
      rules.push_back(Rule{topic, a.read, a.write, parsePermission(memberText(e, "permission"))});
    }
  } else if (it->is_object()) {
    // Two passes over the members, so the place of "deny" in the token does not matter. {"sub":
    // ["a/#", "b"], "deny": {"pub": "a/x"}} gives deny write a/x, then allow read a/#, then allow
    // read b.
    for (const auto& [name, v] : it->items())
      if (store::lowerASCII(name) == "deny" && v.is_object())
        for (const auto& [action, topics] : v.items()) addTopics(rules, topics, action, false);
    for (const auto& [name, v] : it->items())
      if (store::lowerASCII(name) != "deny") addTopics(rules, v, name, true);
  }
  return rules;
}

}  // namespace

JWTBackend::JWTBackend(JWTConfig cfg, std::function<std::chrono::system_clock::time_point()> now,
                       std::function<ruleCache::Clock::time_point()> cacheNow)
    : cfg_(std::move(cfg)), now_(std::move(now)), cache_(kRuleTTL, std::move(cacheNow)) {
  // Token times count from the Unix epoch, so the default is the system clock and not a steady
  // one. Filling it in here lets Verify call now_ without a test.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

// Defined here because destroying the unique_ptr needs the full Key type, which the header only
// declares.
JWTBackend::~JWTBackend() = default;

Result<std::shared_ptr<JWTBackend>> NewJWTBackend(JWTConfig cfg,
                                                 std::function<std::chrono::system_clock::time_point()> now,
                                                 std::function<ruleCache::Clock::time_point()> cacheNow) {
  // Names are brought to one spelling before the backend is built, since Verify and
  // UsernameIsCredential compare them exactly.
  cfg.From = store::lowerASCII(store::trimBlanks(cfg.From));
  if (cfg.From.empty()) cfg.From = "password";
  if (cfg.From != "password" && cfg.From != "username")
    return Fail("authn: jwt.from must be password or username, got " + goQuoted(cfg.From));
  cfg.Algorithm = upperASCII(store::trimBlanks(cfg.Algorithm));
  if (cfg.Algorithm.empty()) cfg.Algorithm = "HS256";
  // A negative tolerance would refuse valid tokens; treat it as none.
  if (cfg.ClockSkewSeconds < 0) cfg.ClockSkewSeconds = 0;
  // The constructor is private, which rules out make_shared. From here on the settings are read
  // through b, because cfg has been moved from.
  std::shared_ptr<JWTBackend> b(new JWTBackend(std::move(cfg), std::move(now), std::move(cacheNow)));
  const std::string& alg = b->cfg_.Algorithm;
  if (alg == "RS256" || alg == "RS384" || alg == "RS512") {
    if (b->cfg_.PublicKeyFile.empty()) return Fail("authn: jwt.publicKeyFile is required for " + alg);
    auto key = loadRSAPublicKey(b->cfg_.PublicKeyFile);
    if (!key) return Fail(key.error());
    b->key_ = std::make_unique<JWTBackend::Key>();
    // The backend takes over the key; its Key frees it.
    b->key_->pkey = *key;
  } else if (alg == "HS256" || alg == "HS384" || alg == "HS512") {
    if (b->cfg_.Secret.empty()) return Fail("authn: jwt.secret is required for " + alg);
  } else {
    return Fail("authn: unsupported jwt algorithm " + goQuoted(alg));
  }
  return b;
}

// An unknown pair gives an empty list and not an error; decide refuses everything under an empty
// list.
Result<std::vector<Rule>> JWTBackend::ACL(std::string_view username, std::string_view clientID) {
  auto rules = cache_.get(username, clientID);
  return rules ? std::move(*rules) : std::vector<Rule>{};
}

// A blank token gives a default Verdict, while a token that is present but fails a check gives an
// error. OK is set only at the very end, after every check has passed.
Result<Verdict> JWTBackend::Verify(const Credentials& c) {
  const std::string& raw = cfg_.From == "username" ? c.Username : c.Password;
  const std::string_view token = store::trimBlanks(raw);
  if (token.empty()) return Verdict{};

  // Exactly two dots are required. With none, d2 takes over "not found" from d1, so one test
  // covers both cases. In "a.b.c" the dots are at 1 and 3, giving header "a", payload "b" and
  // signature "c".
  const std::size_t d1 = token.find('.');
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Fail("authn: malformed jwt");
  const std::string_view headerPart = token.substr(0, d1);
  const std::string_view payloadPart = token.substr(d1 + 1, d2 - d1 - 1);
  const std::string_view signaturePart = token.substr(d2 + 1);

  auto headerBytes = decodePart(headerPart);
  if (!headerBytes) return Fail("authn: malformed jwt header: " + headerBytes.error().Text());
  auto header = ParseJSON<ojson>(*headerBytes, 8);
  if (!header) return Fail("authn: malformed jwt header: " + header.error().Text());
  if (!header->is_object()) return Fail("authn: malformed jwt header: not a JSON object");
  // A token naming extensions that must be understood cannot be verified here: none are.
  if (header->contains("crit")) return Fail("authn: jwt header lists critical extensions (\"crit\"), none of which are supported");
  // A missing or non-string "alg" reads as empty, which never equals the configured name, as that
  // is never empty.
  const std::string alg = memberText(*header, "alg");
  // The configured algorithm alone decides how the token is checked: "none" or HMAC keyed with
  // the public key never get a say.
  if (upperASCII(alg) != cfg_.Algorithm)
    return Fail("authn: jwt algorithm " + goQuoted(alg) + " is not the configured " + cfg_.Algorithm);
  auto signature = decodePart(signaturePart);
  if (!signature) return Fail("authn: malformed jwt signature: " + signature.error().Text());

  // The signature covers the header and payload as they were sent, still encoded and with the dot
  // between them. Decoding and encoding again could give different bytes.
  const std::string_view signedPart = token.substr(0, d2);
  const EVP_MD* md = digestFor(cfg_.Algorithm);
  if (isHMAC(cfg_.Algorithm)) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (!HMAC(md, cfg_.Secret.data(), int(cfg_.Secret.size()), reinterpret_cast<const unsigned char*>(signedPart.data()),
              signedPart.size(), mac, &macLen))
      return Fail("authn: jwt signature does not verify");
    // The length test must come first, because CRYPTO_memcmp reads macLen bytes of both sides. The
    // comparison takes the same time wherever the bytes differ.
    if (signature->size() != macLen || CRYPTO_memcmp(mac, signature->data(), macLen) != 0)
      return Fail("authn: jwt signature does not verify");
  } else {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The padding is set explicitly because the RS algorithms mean PKCS #1 v1.5 and not PSS. pctx
    // belongs to ctx and is not freed on its own.
    int ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key_->pkey) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
    if (ok)
      ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                            reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return Fail("authn: jwt signature does not verify: " + opensslError());
  }

  auto payloadBytes = decodePart(payloadPart);
  if (!payloadBytes) return Fail("authn: malformed jwt payload: " + payloadBytes.error().Text());
  auto claims = ParseJSON<ojson>(*payloadBytes, 16);
  if (!claims) return Fail("authn: malformed jwt claims: " + claims.error().Text());
  if (!claims->is_object()) return Fail("authn: malformed jwt claims: not a JSON object");

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  const std::int64_t skew = cfg_.ClockSkewSeconds;
  auto exp = timeClaim(*claims, "exp");
  if (!exp) return Fail(exp.error());
  // The last accepted second is "exp" plus the skew: with 1000 and 30, 1030 passes and 1031 is
  // expired. An absent claim skips its check.
  if (*exp && now > saturatingAdd(**exp, skew)) return Fail("authn: jwt expired");
  auto nbf = timeClaim(*claims, "nbf");
  if (!nbf) return Fail(nbf.error());
  // The skew works the other way here: an "nbf" of 1000 with a skew of 30 is accepted from 970 on.
  if (*nbf && saturatingAdd(now, skew) < **nbf) return Fail("authn: jwt is not valid yet");
  if (!cfg_.Issuer.empty()) {
    auto iss = claims->find("iss");
    if (iss == claims->end() || !iss->is_string() || iss->get_ref<const std::string&>() != cfg_.Issuer)
      return Fail("authn: jwt issuer mismatch");
  }
  if (!cfg_.Audience.empty()) {
    bool found = false;
    // The standard allows a single string or an array for "aud"; in an array one equal entry is
    // enough, and entries of other types are passed over.
    if (auto aud = claims->find("aud"); aud != claims->end()) {
      if (aud->is_string()) found = aud->get_ref<const std::string&>() == cfg_.Audience;
      if (aud->is_array())
        for (const ojson& a : *aud) found = found || (a.is_string() && a.get_ref<const std::string&>() == cfg_.Audience);
    }
    if (!found) return Fail("authn: jwt audience mismatch");
  }
  // With the token in the user-name field, the user name is no name to bind or to show.
  const std::string_view username = cfg_.From == "username" ? std::string_view() : std::string_view(c.Username);
  // Each configured claim must be present, be a string and equal its expanded value; one mismatch
  // refuses the login.
  for (const auto& [name, want] : cfg_.VerifyClaims) {
    auto v = claims->find(name);
    if (v == claims->end() || !v->is_string() || v->get_ref<const std::string&>() != expandClaim(want, username, c.ClientID))
      return Fail("authn: jwt claim " + goQuoted(name) + " mismatch");
  }

  Verdict verdict;
  // The identity comes from "username", then "sub", and only then from what the client presented.
  verdict.Identity = stringClaim(*claims, "username");
  if (verdict.Identity.empty()) verdict.Identity = stringClaim(*claims, "sub");
  if (verdict.Identity.empty()) {
    // A token that names nobody is good for any name the client picks, unless a claim check
    // ties it to the name or client identifier presented with it.
    if (!username.empty() && bindsUsername(cfg_)) {
      verdict.Identity = std::string(username);
    } else if (!c.ClientID.empty() && bindsClientID(cfg_)) {
      verdict.Identity = c.ClientID;
    } else {
      return Fail("authn: jwt names no subject");
    }
  }
  verdict.Rules = aclRules(*claims);
  // Stored under the identity from the token, which may differ from the CONNECT user name. ACL
  // finds the rules only when asked with that identity and the same client identifier.
  cache_.put(verdict.Identity, c.ClientID, verdict.Rules);
  verdict.Superuser = trueClaim(*claims, "is_superuser") || trueClaim(*claims, "superuser");
  verdict.OK = true;
  return verdict;
}

}  // namespace qyl::authn
