// The certificate provisioning and the MQTT TLS listener of the application.
#include "app/tls.hpp"

#include <arpa/inet.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "app/app.hpp"
#include "net/serverfixture.hpp"
#include "net/tlsclient.hpp"
#include "testdir.hpp"

namespace qyl::app {
namespace {

using namespace std::chrono_literals;
using TlsClient = ::qyl::testing::TlsClient;

struct CertInfo {
  std::string cn, org;
  bool selfIssued = false;
  int ca = 0;
  std::uint32_t keyUsage = 0, extKeyUsage = 0;
  std::set<std::string> names;  // "DNS:x", "IP:x"
  int days = 0, secs = 0;       // validity span
  std::time_t notBefore = 0;
  std::string curve;
};

CertInfo inspect(const std::string& path) {
  CertInfo ci;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return ci;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return ci;
  char buf[256];
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf) > 0) ci.cn = buf;
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_organizationName, buf, sizeof buf) > 0) ci.org = buf;
  ci.selfIssued = X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0;
  ci.ca = X509_check_ca(x);
  ci.keyUsage = X509_get_key_usage(x);
  ci.extKeyUsage = X509_get_extended_key_usage(x);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      ci.names.insert("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                           ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      char ip[INET6_ADDRSTRLEN];
      const int len = ASN1_STRING_length(g->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), ip, sizeof ip);
      ci.names.insert("IP:" + std::string(ip));
    }
  }
  GENERAL_NAMES_free(names);
  ASN1_TIME_diff(&ci.days, &ci.secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  std::tm tm{};
  ASN1_TIME_to_tm(X509_get0_notBefore(x), &tm);
  ci.notBefore = timegm(&tm);
  EVP_PKEY* pk = X509_get0_pubkey(x);
  if (EVP_PKEY_get_group_name(pk, buf, sizeof buf, nullptr) == 1) ci.curve = buf;
  X509_free(x);
  return ci;
}

// Runs a shell command; its exit status and what it printed.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  int st = p ? ::pclose(p) : -1;
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

class TlsCertTest : public testing::TempDirTest {};

TEST_F(TlsCertTest, NewPairHasTheNamesValidityAndModes) {
  struct Case {
    std::vector<std::string> hosts;
    std::set<std::string> names;
  };
  const std::vector<Case> cases = {
      {{"localhost", "127.0.0.1", "::1"}, {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}},
      {{"broker.example.org", "10.0.0.7"}, {"DNS:broker.example.org", "IP:10.0.0.7"}},
      {{}, {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}},  // no names at all: the local ones
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string d = path("c" + std::to_string(n++) + "/sub");
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(ensureCertificate(d + "/cert.pem", d + "/key.pem", c.hosts));
    CertInfo ci = inspect(d + "/cert.pem");
    EXPECT_EQ(ci.names, c.names);
    EXPECT_EQ(ci.cn, "qyl-mqtt-broker");
    EXPECT_EQ(ci.org, "QYL MQTT Broker");
    EXPECT_TRUE(ci.selfIssued);
    EXPECT_GE(ci.ca, 1) << "a certificate authority";
    EXPECT_EQ(ci.keyUsage, static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
    EXPECT_EQ(ci.extKeyUsage, static_cast<std::uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(ci.curve, "prime256v1");
    EXPECT_TRUE(ci.days == 365 || ci.days == 366) << ci.days;
    EXPECT_EQ(ci.secs, 3600) << "one year and the hour before now";
    EXPECT_NEAR(static_cast<double>(ci.notBefore), static_cast<double>(before - 3600), 5.0);
    EXPECT_EQ(modeOf(d + "/cert.pem"), 0644);
    EXPECT_EQ(modeOf(d + "/key.pem"), 0600);
    EXPECT_EQ(modeOf(d), 0700);
    EXPECT_EQ(readAll(d + "/key.pem").rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
    EXPECT_FALSE(exists(d + "/cert.pem.tmp") || exists(d + "/key.pem.tmp"));
  }
  // The pair works: a server configuration loads it (the key matches the certificate).
  std::ostringstream logs;
  Logger log(LogLevel::Info, false, &logs);
  TLSSection t;
  t.Cert = path("c0/sub/cert.pem");
  t.Key = path("c0/sub/key.pem");
  EXPECT_TRUE(buildTLS(t, log));
  EXPECT_EQ(logs.str(), "") << "a new certificate is not reported";
}

TEST_F(TlsCertTest, ExistingFilesAreKeptAndHalfPairsRefused) {
  writeAll(path("cert.pem"), "old cert");
  writeAll(path("key.pem"), "old key");
  ASSERT_TRUE(ensureCertificate(path("cert.pem"), path("key.pem"), {"localhost"}));
  EXPECT_EQ(readAll(path("cert.pem")), "old cert");
  EXPECT_EQ(readAll(path("key.pem")), "old key");

  for (const char* present : {"cert.pem", "key.pem"}) {
    const std::string d = path(std::string("only-") + present);
    std::filesystem::create_directories(d);
    writeAll(d + "/" + present, "x");
    auto st = ensureCertificate(d + "/cert.pem", d + "/key.pem", {"localhost"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "app: found only one of " + d + "/cert.pem and " + d + "/key.pem; provide both or neither");
    EXPECT_EQ(readAll(d + "/" + present), "x");
  }
}

TEST_F(TlsCertTest, LoadingErrorsAndExpiryWarnings) {
  std::ostringstream logs;
  Logger log(LogLevel::Info, false, &logs);
  TLSSection t;
  t.Cert = path("none/cert.pem");
  t.Key = path("none/key.pem");
  t.SelfSigned = false;
  auto r = buildTLS(t, log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("app: loading TLS certificate: ", 0), 0u) << r.error().Text();
  EXPECT_FALSE(exists(t.Cert)) << "self-signing is off";

  // A certificate that ends in 10 days is reported; it is still used.
  t.Cert = path("soon.pem");
  t.Key = path("soon.key");
  auto [st, out] = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 10 -subj /CN=x "
                       "-keyout " + t.Key + " -out " + t.Cert);
  ASSERT_EQ(st, 0) << out;
  t.SelfSigned = true;
  EXPECT_TRUE(buildTLS(t, log));
  EXPECT_NE(logs.str().find("TLS certificate expires soon"), std::string::npos) << logs.str();
}

// The application's TLS listener: the certificate made at start, protocol versions, ALPN and MQTT.
class TlsListenerTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(path("data"));
    writeAll(path("data/users.json"), R"({"version": 4, "broker": {"maxQoS": 2, "allowAnonymous": true}})");
    Config cfg;
    cfg.DataDir = path("data");
    cfg.MQTT.TCP.clear();
    port_ = ::qyl::testing::FreePort();
    cfg.MQTT.TLS = "127.0.0.1:" + std::to_string(port_);
    cfg.Web.Addr.clear();
    cfg.TLS.Cert = path("data/cert.pem");
    cfg.TLS.Key = path("data/key.pem");
    cfg.Persistence = false;
    cfg.LogLevel = "error";
    auto a = App::New(cfg);
    ASSERT_TRUE(a) << a.error().Text();
    app_ = std::move(*a);
    runner_ = std::thread([this] { ran_ = app_->Run(stop_); });
    for (int i = 0; i < 500 && !exists(path("data/cert.pem")); ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 500; ++i) {
      TlsClient probe;
      if (probe.DialPlain(port_)) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  void TearDown() override {
    stop_.Fire();
    if (runner_.joinable()) runner_.join();
    EXPECT_TRUE(ran_) << ran_.error().Text();
    app_.reset();
    TempDirTest::TearDown();
  }
  std::string sClient(const std::string& opts) {
    return "openssl s_client -connect 127.0.0.1:" + std::to_string(port_) + " " + opts + " </dev/null";
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<App> app_;
  StopSignal stop_;
  Status ran_;
  std::thread runner_;
};

TEST_F(TlsListenerTest, ProtocolVersions) {
  struct Case {
    const char* opts;
    bool accepted;
    const char* protocol;
  };
  // Security level 0 lets the client offer TLS 1.1 at all: the refusal must come from the server.
  const Case cases[] = {{"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, "TLSv1.1"},
                        {"-tls1_2", true, "TLSv1.2"},
                        {"-tls1_3", true, "TLSv1.3"}};
  for (const auto& c : cases) {
    auto [st, out] = run(sClient(c.opts));
    EXPECT_EQ(st == 0, c.accepted) << c.opts << "\n" << out;
    if (c.accepted) {
      EXPECT_NE(out.find(std::string("New, ") + c.protocol), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("no protocols available"), std::string::npos) << "the client refused itself:\n" << out;
      EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
    }
  }
}

TEST_F(TlsListenerTest, AlpnOnlyWhatIsServedAndMqttOverVerifiedTls) {
  const std::string ca = path("data/cert.pem");
  struct Case {
    std::string offered, chosen;
  };
  for (const Case& c : {Case{"", ""}, Case{"h2", ""}, Case{"http/1.1", "http/1.1"}, Case{"mqtt", ""}}) {
    TlsClient cl(mqtt::Level311);
    ASSERT_TRUE(cl.Dial(port_, ca, "127.0.0.1", c.offered)) << "offered " << c.offered;
    EXPECT_EQ(cl.Alpn(), c.chosen) << "offered " << c.offered;
    EXPECT_TRUE(cl.Connect("alpn")) << "offered " << c.offered;
  }

  // Subscriber and publisher over TLS; a 512 KiB payload spans many records, and a burst of QoS 1
  // messages many packets per record.
  TlsClient sub, pub;
  ASSERT_TRUE(sub.Dial(port_, ca));
  ASSERT_TRUE(pub.Dial(port_, ca));
  ASSERT_TRUE(sub.Connect("sub"));
  ASSERT_TRUE(pub.Connect("pub"));
  mqtt::Subscribe s;
  s.PacketID = 1;
  s.Subscriptions.push_back(mqtt::Subscription{.Filter = "t/#", .QoS = 1, .NoLocal = false, .RetainAsPublished = false,
                                               .RetainHandling = 0, .Identifier = 0});
  ASSERT_TRUE(sub.Send(s));
  auto suback = sub.Next();
  ASSERT_TRUE(suback && std::holds_alternative<mqtt::Suback>(*suback));

  std::string big(512 << 10, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  constexpr int kBurst = 500;
  for (int i = 0; i <= kBurst; ++i) {
    mqtt::Publish p;
    p.Topic = "t/" + std::to_string(i);
    p.QoS = 1;
    p.PacketID = static_cast<std::uint16_t>(i + 1);
    p.Payload = mqtt::Bytes::Copy(i == 0 ? std::string_view(big) : std::string_view(p.Topic));
    ASSERT_TRUE(pub.Send(p));
  }
  // The subscriber reads meanwhile, as a live client would: one that stops reading is cut.
  std::vector<std::string> topics;
  bool bigIntact = false;
  std::string subErr;
  std::thread reader([&] {
    for (int i = 0; i <= kBurst; ++i) {
      auto r = sub.Next(10s);
      auto* p = r ? std::get_if<mqtt::Publish>(&*r) : nullptr;
      if (!p) {
        subErr = r ? "not a PUBLISH" : r.error().Text();
        return;
      }
      topics.push_back(p->Topic);
      if (i == 0) bigIntact = p->Payload.view() == big;
      if (!sub.Send(mqtt::Ack{.Kind = mqtt::PUBACK, .PacketID = p->PacketID, .ReasonCode = 0, .Props = {}})) return;
    }
  });
  int pubacks = 0;
  while (pubacks <= kBurst) {
    auto r = pub.Next(10s);
    if (!r) break;
    if (std::holds_alternative<mqtt::Ack>(*r)) ++pubacks;
  }
  reader.join();
  EXPECT_EQ(pubacks, kBurst + 1);
  ASSERT_EQ(subErr, "");
  ASSERT_EQ(topics.size(), std::size_t(kBurst + 1));
  for (int i = 0; i <= kBurst; ++i) EXPECT_EQ(topics[i], "t/" + std::to_string(i));
  EXPECT_TRUE(bigIntact) << "the large payload arrived changed";
}

// The handshake is covered by the connect deadline: a peer that opens TCP and says nothing, or
// stalls in the middle of the handshake, is cut.
TEST(TlsHandshake, SilentPeersAreCutByTheConnectDeadline) {
  char tmpl[] = "/tmp/qyl-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string d = tmpl;
  ASSERT_TRUE(ensureCertificate(d + "/cert.pem", d + "/key.pem", {"127.0.0.1"}));
  auto ctx = net::TlsContext::Server(d + "/cert.pem", d + "/key.pem", {"http/1.1"});
  ASSERT_TRUE(ctx) << ctx.error().Text();
  auto o = ::qyl::testing::ServerFixture::Options();
  o.ConnectTimeout = 1s;
  ::qyl::testing::ServerFixture srv(o, *ctx);

  TlsClient silent;
  ASSERT_TRUE(silent.DialPlain(srv.Port()));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.ClosedWithin(30s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);

  // Half a ClientHello: the server waits for the rest, then gives up at the deadline.
  TlsClient half;
  ASSERT_TRUE(half.DialPlain(srv.Port()));
  const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  ASSERT_EQ(::send(half.fd(), hello, sizeof hello, 0), static_cast<ssize_t>(sizeof hello));
  EXPECT_TRUE(half.ClosedWithin(30s));

  // A plain MQTT client on the TLS port is refused without crashing anything; TLS clients go on.
  TlsClient plain;
  ASSERT_TRUE(plain.DialPlain(srv.Port()));
  const unsigned char connect[] = {0x10, 13, 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 30, 0, 1, 'c'};
  ASSERT_EQ(::send(plain.fd(), connect, sizeof connect, 0), static_cast<ssize_t>(sizeof connect));
  EXPECT_TRUE(plain.ClosedWithin(30s));
  TlsClient ok;
  ASSERT_TRUE(ok.Dial(srv.Port(), d + "/cert.pem"));
  EXPECT_TRUE(ok.Connect("after"));
  std::filesystem::remove_all(d);
}

}  // namespace
}  // namespace qyl::app
