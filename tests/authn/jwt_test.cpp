/*
 * Tests the login backend that takes a signed JSON Web Token from the password or the user-name
 * field, checks its signature and claims, and derives the identity, the superuser flag and the
 * topic rules from it. Keys and certificates are made once for the suite with openssl. A test
 * lists the tokens it needs, mint returns them in the same order, and the test then picks them by
 * index. The backend's clock is fixed, so expiry checks do not depend on the day of the run. The
 * last test goes through Authenticator and also moves the clock of the rule cache.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "authn/authenticator.hpp"
#include "authn/jwt.hpp"
#include "authn/tools.hpp"
#include "ok.hpp"

namespace qyl::authn {
namespace {

using nlohmann::json;
using testing::mint;
using testing::run;

// In seconds since 1970, the unit of exp and nbf, so the cases can write their times as offsets
// from it.
constexpr std::int64_t kNow = 1800000000;  // the backend's clock in these tests

class JWTTest : public ::testing::Test {
 protected:
  // Keys and certificates made once with the openssl command.
  static void SetUpTestSuite() {
    dir_ = testing::tempDir("qyl-jwt");
    ASSERT_FALSE(dir_.empty());
    const std::string d = "'" + dir_ + "'";
    // rsa.pub and rsa.crt carry the same key, so a token signed with rsa.key verifies against
    // either. rsa2.key is an unrelated key for signatures that must fail. The EC files and
    // junk.txt are inputs for the key-file errors.
    ASSERT_EQ(run("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.crt -subj /CN=idp"
                  " -days 2 2>/dev/null && openssl pkey -in rsa.key -pubout -out rsa.pub 2>/dev/null &&"
                  " openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ec.key"
                  " -out ec.crt -subj /CN=ec -days 2 2>/dev/null && openssl pkey -in ec.key -pubout -out ec.pub 2>/dev/null &&"
                  " openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2.key 2>/dev/null &&"
                  " echo 'not a key' > junk.txt"),
              0);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The overload with an error code reports a failed removal through ec instead of throwing, so
    // clean-up trouble does not fail the suite.
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string file(const std::string& name) { return dir_ + "/" + name; }

  // Fixes only the time against which exp and nbf are checked. The clock of the rule cache is a
  // separate, third argument.
  static std::shared_ptr<JWTBackend> backend(JWTConfig c) {
    auto b = NewJWTBackend(std::move(c), [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : nullptr;
  }
  // The secret has to equal the key the tests mint their valid HMAC tokens with.
  static JWTConfig hs(std::string alg = "HS256") {
    JWTConfig c;
    c.Algorithm = std::move(alg);
    c.Secret = "s3cret-key";
    return c;
  }
  // Verify with the token as password; the error text or "ok <identity>".
  static std::string verify(JWTBackend& b, const std::string& token, std::string user = "", std::string client = "c1") {
    auto v = b.Verify(Credentials{std::move(user), token, std::move(client), "127.0.0.1:1"});
    if (!v) return v.error().Text();
    return v->OK ? "ok " + v->Identity : "refused";
  }

  // Static because the suite's set-up runs before any fixture object exists and all tests share
  // the one directory.
  static std::string dir_;
};

std::string JWTTest::dir_;

TEST_F(JWTTest, EachAlgorithmWithSecretKeyAndCertificate) {
  struct Case {
    // A mintKey that starts with @ names a private key file; otherwise the text itself is the HMAC
    // key. configKey is used for the RS algorithms only.
    std::string alg, configKey, mintKey;
  };
  const std::vector<Case> cases{
      {"HS256", "", "s3cret-key"},          {"HS384", "", "s3cret-key"},         {"HS512", "", "s3cret-key"},
      {"RS256", "rsa.pub", "@" + file("rsa.key")}, {"RS384", "rsa.crt", "@" + file("rsa.key")},
      {"RS512", "rsa.pub", "@" + file("rsa.key")},
  };
  // Each case adds two tokens, so case i owns index 2i, signed with the right key, and 2i + 1,
  // signed with a wrong one. RS256 is case 3 and has tokens 6 and 7.
  json entries = json::array();
  for (const Case& c : cases) {
    entries.push_back({{"alg", c.alg}, {"key", c.mintKey}, {"claims", {{"sub", "dev-" + c.alg}}}});
    // The same claims under a different key must not pass.
    entries.push_back({{"alg", c.alg}, {"key", c.alg[0] == 'H' ? "other-key" : std::string("@").append(file("rsa2.key"))},
                       {"claims", {{"sub", "x"}}}});
  }
  auto tokens = mint(dir_, entries);
  ASSERT_EQ(tokens.size(), entries.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].alg);
    JWTConfig c = hs(cases[i].alg);
    if (cases[i].alg[0] == 'R') c.PublicKeyFile = file(cases[i].configKey);
    auto b = backend(c);
    ASSERT_TRUE(b);
    EXPECT_EQ(verify(*b, tokens[2 * i]), "ok dev-" + cases[i].alg);
    EXPECT_TRUE(verify(*b, tokens[2 * i + 1]).starts_with("authn: jwt signature does not verify"));
    // A token cut or tampered with.
    std::string tampered = tokens[2 * i];
    // Changes the second character of the claims part, two places after the first dot. Encoded
    // claims begin with "ey", so flipping the lowest bit makes the y an x, which is still a valid
    // character but no longer what was signed.
    tampered[tampered.find('.') + 2] ^= 1;
    EXPECT_TRUE(verify(*b, tampered).starts_with("authn: "));
    // Cutting at the last dot removes the signature and its separator. Two parts remain where
    // three are needed, so the token fails before any key is used.
    EXPECT_EQ(verify(*b, tokens[2 * i].substr(0, tokens[2 * i].rfind('.'))), "authn: malformed jwt");
  }
}

TEST_F(JWTTest, OnlyTheConfiguredAlgorithmIsAccepted) {
  // A forge entry writes its alg into the header as given, which allows spellings and values that
  // ordinary signing would not produce. keyFile makes the content of a file the HMAC key.
  auto tokens = mint(dir_, json::array({
                               {{"forge", {{"alg", "hs256"}, {"key", "s3cret-key"}}}, {"claims", {{"sub", "a"}}}},
                               {{"forge", {{"alg", "none"}}}, {"claims", {{"sub", "a"}}}},
                               {{"forge", {{"alg", "HS256"}, {"keyFile", file("rsa.pub")}}}, {"claims", {{"sub", "a"}}}},
                               {{"alg", "HS512"}, {"key", "s3cret-key"}, {"claims", {{"sub", "a"}}}},
                           }));
  ASSERT_EQ(tokens.size(), 4u);
  auto h = backend(hs());
  EXPECT_EQ(verify(*h, tokens[0]), "ok a");  // the header's name in lower case
  EXPECT_EQ(verify(*h, tokens[1]), R"(authn: jwt algorithm "none" is not the configured HS256)");
  EXPECT_EQ(verify(*h, tokens[3]), R"(authn: jwt algorithm "HS512" is not the configured HS256)");
  JWTConfig rc;
  // The setting may be in lower case too; the message below names it RS256.
  rc.Algorithm = "rs256";
  rc.PublicKeyFile = file("rsa.pub");
  auto r = backend(rc);
  // HMAC keyed with the public key, the classic confusion attack.
  EXPECT_EQ(verify(*r, tokens[2]), R"(authn: jwt algorithm "HS256" is not the configured RS256)");
  // A header with "crit" names extensions that must be understood; none are, so it is refused
  // even with a valid signature.
  auto crit = mint(dir_, json::array({{{"alg", "HS256"}, {"key", "s3cret-key"}, {"headers", {{"crit", {"exp"}}}},
                                       {"claims", {{"sub", "a"}, {"exp", 4102444800}}}}}));
  // The exp value lies far beyond kNow, so expiry cannot be the reason for the refusal.
  ASSERT_EQ(crit.size(), 1u);
  EXPECT_EQ(verify(*h, crit[0]), R"(authn: jwt header lists critical extensions ("crit"), none of which are supported)");
  // Blank tokens are a plain refusal; garbage is an error.
  EXPECT_EQ(verify(*h, "  "), "refused");
  // Three parts pass the count and the text then fails as a header, while four parts are already
  // refused by their number.
  EXPECT_TRUE(verify(*h, "a.b.c").starts_with("authn: malformed jwt header: "));
  EXPECT_EQ(verify(*h, "a.b.c.d"), "authn: malformed jwt");
}

TEST_F(JWTTest, ClaimChecks) {
  struct Case {
    const char* what;
    json claims;
    // Applied to a fresh configuration for each case, so no setting leaks from one case to the
    // next.
    std::function<void(JWTConfig&)> cfg;
    std::string want;
  };
  auto none = [](JWTConfig&) {};
  // Also used with the extreme values, where plain 64-bit arithmetic would go wrong:
  // 18446744073709551615 cast to a signed number is -1 and would look expired, and taking 30 from
  // the smallest 64-bit nbf would overflow. Such values must act as very late or very early times.
  auto skew30 = [](JWTConfig& c) { c.ClockSkewSeconds = 30; };
  auto issuer = [](JWTConfig& c) { c.Issuer = "https://idp"; };
  // The aud claim may be one string or a list. In a list one match is enough and entries that are
  // not strings are passed over, as the 7 is.
  auto audience = [](JWTConfig& c) { c.Audience = "broker"; };
  // %c stands for the client id, which is c1 in these cases, and other values are compared as they
  // are. The claim has to be a string: the number 1 fails.
  auto clientClaim = [](JWTConfig& c) { c.VerifyClaims = {{"client", "%c"}, {"tenant", "t1"}}; };
  // A token holds while exp plus skew is not before now, and from the moment nbf minus skew is
  // reached. With exp at kNow - 20, a skew of 0 fails and a skew of 30 moves the limit to kNow +
  // 10. An exp equal to now still passes.
  const std::vector<Case> cases{
      {"exp 20 s ago, no skew", {{"sub", "a"}, {"exp", kNow - 20}}, none, "authn: jwt expired"},
      {"exp 20 s ago, skew 30", {{"sub", "a"}, {"exp", kNow - 20}}, skew30, "ok a"},
      {"exp now", {{"sub", "a"}, {"exp", kNow}}, none, "ok a"},
      {"exp with a fraction", {{"sub", "a"}, {"exp", double(kNow) + 0.9}}, none, "ok a"},
      {"nbf 20 s ahead, no skew", {{"sub", "a"}, {"nbf", kNow + 20}}, none, "authn: jwt is not valid yet"},
      {"nbf 20 s ahead, skew 30", {{"sub", "a"}, {"nbf", kNow + 20}}, skew30, "ok a"},
      {"exp a string", {{"sub", "a"}, {"exp", "2099-01-01"}}, none, "authn: jwt exp is not a number"},
      {"nbf a bool", {{"sub", "a"}, {"nbf", true}}, none, "authn: jwt nbf is not a number"},
      {"exp null", {{"sub", "a"}, {"exp", nullptr}}, none, "authn: jwt exp is not a number"},
      {"exp huge float", {{"sub", "a"}, {"exp", 1e300}}, skew30, "ok a"},
      {"exp huge negative", {{"sub", "a"}, {"exp", -1e300}}, skew30, "authn: jwt expired"},
      {"exp beyond 64 bits", {{"sub", "a"}, {"exp", 18446744073709551615ull}}, skew30, "ok a"},
      {"nbf huge negative", {{"sub", "a"}, {"nbf", -9223372036854775807ll - 1}}, skew30, "ok a"},
      {"issuer matches", {{"sub", "a"}, {"iss", "https://idp"}}, issuer, "ok a"},
      {"issuer differs", {{"sub", "a"}, {"iss", "https://evil"}}, issuer, "authn: jwt issuer mismatch"},
      {"issuer missing", {{"sub", "a"}}, issuer, "authn: jwt issuer mismatch"},
      {"audience string", {{"sub", "a"}, {"aud", "broker"}}, audience, "ok a"},
      {"audience list", {{"sub", "a"}, {"aud", {"web", 7, "broker"}}}, audience, "ok a"},
      {"audience list without it", {{"sub", "a"}, {"aud", {"web", "api"}}}, audience, "authn: jwt audience mismatch"},
      {"audience a number", {{"sub", "a"}, {"aud", 5}}, audience, "authn: jwt audience mismatch"},
      {"client claim equals %c", {{"sub", "a"}, {"client", "c1"}, {"tenant", "t1"}}, clientClaim, "ok a"},
      {"client claim differs", {{"sub", "a"}, {"client", "c2"}, {"tenant", "t1"}}, clientClaim,
       R"(authn: jwt claim "client" mismatch)"},
      {"tenant not a string", {{"sub", "a"}, {"client", "c1"}, {"tenant", 1}}, clientClaim,
       R"(authn: jwt claim "tenant" mismatch)"},
  };
  json entries = json::array();
  for (const Case& c : cases) entries.push_back({{"alg", "HS256"}, {"key", "s3cret-key"}, {"claims", c.claims}});
  auto tokens = mint(dir_, entries);
  ASSERT_EQ(tokens.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    JWTConfig c = hs();
    cases[i].cfg(c);
    auto b = backend(c);
    EXPECT_EQ(verify(*b, tokens[i], "", "c1"), cases[i].want);
  }
}

TEST_F(JWTTest, IdentityComesFromTheTokenOrABoundName) {
  auto tokens = mint(dir_, json::array({
                               {{"alg", "HS256"}, {"key", "s3cret-key"}, {"claims", {{"username", "u1"}, {"sub", "s1"}}}},
                               {{"alg", "HS256"}, {"key", "s3cret-key"}, {"claims", {{"username", ""}, {"sub", "s1"}}}},
                               {{"alg", "HS256"}, {"key", "s3cret-key"}, {"claims", {{"role", "device"}}}},
                               {{"alg", "HS256"}, {"key", "s3cret-key"}, {"claims", {{"dev", "sensor7"}}}},
                               {{"alg", "HS256"}, {"key", "s3cret-key"}, {"claims", {{"cid", "pump-1"}}}},
                           }));
  ASSERT_EQ(tokens.size(), 5u);
  auto plain = backend(hs());
  // The username claim comes before sub, and an empty one counts as missing. The name the client
  // sent, "someone", has no influence.
  EXPECT_EQ(verify(*plain, tokens[0], "someone"), "ok u1");
  EXPECT_EQ(verify(*plain, tokens[1], "someone"), "ok s1");
  // Nothing ties a subject-less token to a name: the client may not pick one.
  EXPECT_EQ(verify(*plain, tokens[2], "admin"), "authn: jwt names no subject");
  EXPECT_EQ(verify(*plain, tokens[2], ""), "authn: jwt names no subject");

  JWTConfig bound = hs();
  // %u stands for the user name the client sent. Once a signed claim confirms that name, it can
  // serve as the identity although the token has neither username nor sub.
  bound.VerifyClaims = {{"dev", "%u"}};
  auto byName = backend(bound);
  EXPECT_EQ(verify(*byName, tokens[3], "sensor7"), "ok sensor7");
  EXPECT_EQ(verify(*byName, tokens[3], "sensor8"), R"(authn: jwt claim "dev" mismatch)");

  JWTConfig byClient = hs();
  // The same binding through the client id: the token vouches for pump-1, so that becomes the
  // identity.
  byClient.VerifyClaims = {{"cid", "%c"}};
  auto bc = backend(byClient);
  EXPECT_EQ(verify(*bc, tokens[4], "", "pump-1"), "ok pump-1");

  // With the token in the user-name field, that field is never taken as a name.
  JWTConfig fromUser = hs();
  // The setting is trimmed and matched without regard to case.
  fromUser.From = " UserName ";
  auto fu = backend(fromUser);
  auto v = fu->Verify(Credentials{tokens[0], "", "c1", ""});
  ASSERT_OK(v);
  EXPECT_EQ(v->Identity, "u1");
  EXPECT_TRUE(fu->UsernameIsCredential());
  EXPECT_FALSE(plain->UsernameIsCredential());
  EXPECT_EQ(fu->Verify(Credentials{tokens[3], "", "c1", ""}).error().Text(), "authn: jwt names no subject");
  // With the token in the user-name field there is no name left for %u to match, so this check
  // fails even for a token that has the dev claim.
  fromUser.VerifyClaims = {{"dev", "%u"}};
  EXPECT_EQ(backend(fromUser)->Verify(Credentials{tokens[3], "", "c1", ""}).error().Text(),
            R"(authn: jwt claim "dev" mismatch)");
}

TEST_F(JWTTest, RulesAndSuperuserFromClaims) {
  auto tokens = mint(dir_, json::array({
      {{"alg", "HS256"}, {"key", "s3cret-key"},
       {"claims", {{"sub", "a"}, {"acl", {{{"topic", "t/#"}, {"action", "pub"}, {"permission", "allow"}},
                                          {{"topic", ""}, {"action", "sub"}},
                                          {{"topic", "x/#"}, {"action", 3}, {"permission", "deny"}},
                                          {{"topic", "y/#"}}}}}}},
      {{"alg", "HS256"}, {"key", "s3cret-key"},
       {"claims", {{"sub", "b"}, {"is_superuser", "TRUE"},
                   {"acl", {{"sub", {"a/#", 5}}, {"pub", "a/x"}, {"Deny", {{"pub", "a/x"}, {"sub", {"a/secret"}}}}}}}}},
      {{"alg", "HS256"}, {"key", "s3cret-key"}, {"claims", {{"sub", "c"}, {"is_superuser", 1}, {"superuser", true}, {"acl", "t/#"}}}},
      {{"alg", "HS256"}, {"key", "s3cret-key"}, {"claims", {{"sub", "d"}, {"is_superuser", 1}}}},
  }));
  ASSERT_EQ(tokens.size(), 4u);
  auto b = backend(hs());
  auto v = b->Verify(Credentials{"", tokens[0], "c1", ""});
  ASSERT_OK(v);
  EXPECT_FALSE(v->Superuser);
  // The entry with an empty topic is dropped. An action that is missing or not text covers both
  // directions, and a missing permission allows: x/# denies both and y/# allows both.
  EXPECT_EQ(v->Rules, (std::vector<Rule>{{"t/#", false, true, true}, {"x/#", true, true, false}, {"y/#", true, true, true}}));
  EXPECT_TRUE(decide(v->Rules, "a", "c1", "t/1", true));
  // The rule for t/# covers publishing only. Nothing matches a subscription to t/1, and what no
  // rule matches is denied.
  EXPECT_FALSE(decide(v->Rules, "a", "c1", "t/1", false));
  EXPECT_FALSE(decide(v->Rules, "a", "c1", "x/1", true));
  // The rules wait in the cache for the same identity and client only.
  EXPECT_EQ(*b->ACL("a", "c1"), v->Rules);
  // The client id is part of the cache key, so another client with the same identity gets no rules
  // from this login.
  EXPECT_TRUE(b->ACL("a", "c2")->empty());

  v = b->Verify(Credentials{"", tokens[1], "c1", ""});
  ASSERT_OK(v);
  // The text "TRUE" counts as true, whereas the number 1 does not, as the last token shows.
  EXPECT_TRUE(v->Superuser);
  // Object form: deny rules first, so an overlapping allow never overrides them.
  ASSERT_EQ(v->Rules.size(), 4u);
  EXPECT_EQ(std::vector<Rule>(v->Rules.begin(), v->Rules.begin() + 2),
            (std::vector<Rule>{{"a/x", false, true, false}, {"a/secret", true, false, false}}));
  EXPECT_FALSE(decide(v->Rules, "b", "c1", "a/x", true));
  EXPECT_TRUE(decide(v->Rules, "b", "c1", "a/y", false));
  EXPECT_FALSE(decide(v->Rules, "b", "c1", "a/secret", false));
  v = b->Verify(Credentials{"", tokens[2], "c1", ""});
  ASSERT_OK(v);
  EXPECT_TRUE(v->Superuser);  // "superuser" true after a non-boolean "is_superuser"
  // An acl claim that is neither a list nor an object gives no rules and does not fail the login.
  EXPECT_TRUE(v->Rules.empty());
  v = b->Verify(Credentials{"", tokens[3], "c1", ""});
  ASSERT_OK(v);
  EXPECT_FALSE(v->Superuser);
}

TEST_F(JWTTest, KeyFilesAndSettings) {
  // Only construction is tried here, so no token is needed and the clock can be left at its
  // default.
  auto err = [](JWTConfig c) {
    auto b = NewJWTBackend(std::move(c));
    return b ? std::string("ok") : b.error().Text();
  };
  auto rs = [](std::string path, std::string alg = "RS256") {
    JWTConfig c;
    c.Algorithm = std::move(alg);
    c.PublicKeyFile = std::move(path);
    return c;
  };
  EXPECT_EQ(err(rs(file("rsa.crt"))), "ok");
  EXPECT_EQ(err(rs(file("rsa.pub"), "RS512")), "ok");
  // A certificate and a bare public key that hold the wrong kind of key are told apart in the
  // message.
  EXPECT_EQ(err(rs(file("ec.crt"))), "authn: certificate " + file("ec.crt") + " does not carry an RSA key");
  EXPECT_EQ(err(rs(file("ec.pub"))), "authn: " + file("ec.pub") + " is not an RSA public key");
  EXPECT_EQ(err(rs(file("junk.txt"))), "authn: " + file("junk.txt") + " is not PEM encoded");
  EXPECT_TRUE(err(rs(file("missing.pem"))).starts_with("authn: reading jwt public key: "));
  EXPECT_EQ(err(rs("")), "authn: jwt.publicKeyFile is required for RS256");
  // An untouched configuration means HS256, which cannot work without a secret.
  EXPECT_EQ(err(JWTConfig{}), "authn: jwt.secret is required for HS256");
  JWTConfig c = hs("ES256");
  EXPECT_EQ(err(c), R"(authn: unsupported jwt algorithm "ES256")");
  c = hs("none");
  // The algorithm is put in upper case before the check, so "none" is reported as NONE.
  EXPECT_EQ(err(c), R"(authn: unsupported jwt algorithm "NONE")");
  c = hs();
  c.From = "header";
  EXPECT_EQ(err(c), R"(authn: jwt.from must be password or username, got "header")");
}

// The rules that came with a login belong to that connection for its whole life; only look-ups
// by name expire with the cache.
TEST_F(JWTTest, LoginRulesOutliveTheCache) {
  auto tokens = mint(dir_, json::array({{{"alg", "HS256"}, {"key", "s3cret-key"},
                                         {"claims", {{"sub", "dev"}, {"acl", {{"pub", "dev/#"}}}}}}}));
  ASSERT_EQ(tokens.size(), 1u);
  // Two clocks are in play: token times are checked against the fixed kNow, while the age of
  // cached rules follows t, which the test moves.
  ruleCache::Clock::time_point t = ruleCache::Clock::now();
  JWTConfig c = hs();
  c.From = "username";
  auto b = NewJWTBackend(c, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); },
                         [&t] { return t; });
  ASSERT_OK(b);
  auto a = Authenticator::New(*b, [] { return false; });
  broker::AuthRequest r;
  // The token takes the place of the user name and the password stays empty.
  r.Username = tokens[0];
  r.ClientID = "c1";
  broker::AuthResult res = a->Authenticate(r);
  ASSERT_EQ(res.Reason, 0);
  EXPECT_EQ(res.Identity, "dev");
  // The user name was a credential here, so the result tells the broker not to show it.
  EXPECT_TRUE(res.HideUsername);
  ASSERT_TRUE(res.Access);
  // Long enough for the cached entry to lapse. The Access object still allows dev/1 from its own
  // copy of the rules and still denies other topics, while Authorize, which goes by name, finds
  // nothing.
  t += std::chrono::hours(2);
  EXPECT_TRUE(res.Access->Allows("dev/1", true, "c1"));
  EXPECT_FALSE(res.Access->Allows("other", true, "c1"));
  EXPECT_FALSE(a->Authorize("dev", "c1", "dev/1", true));  // the cache entry is gone
  // A refusal is marked too, so the broker shows no user name for it.
  r.Username = tokens[0] + "x";
  res = a->Authenticate(r);
  EXPECT_EQ(res.Reason, kBadCredentials);
  EXPECT_TRUE(res.HideUsername);
  a->Stop();
}

}  // namespace
}  // namespace qyl::authn
