// What one login costs against each external backend (cold, and answered by the verified-login
// cache where it applies), and what the rights check of one PUBLISH costs with rules that came
// from an SQL database against those of the internal users. Keys come from the openssl command;
// the MariaDB server and the HTTP service are the tests' own (a private mariadbd, http_stub.py),
// and the benchmarks that need one are skipped with a message when it cannot be started.
#include <openssl/hmac.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "auth/backendpassword.hpp"
#include "auth/password.hpp"
#include "authn/authenticator.hpp"
#include "authn/http.hpp"
#include "authn/internal.hpp"
#include "authn/jwt.hpp"
#include "authn/mariadb_server.hpp"
#include "authn/sql.hpp"
#include "authn/tools.hpp"
#include "store/store.hpp"
#include "util/base64.hpp"

namespace qyl::authn {
namespace {

const std::string& workDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qyl-authn-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

std::string hs256Token(const std::string& secret, const std::string& claims) {
  const std::string signing = EncodeBase64(std::string_view(R"({"alg":"HS256","typ":"JWT"})"), kBase64RawURL) + "." +
                              EncodeBase64(std::string_view(claims), kBase64RawURL);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &len);
  return signing + "." + EncodeBase64(std::string_view(reinterpret_cast<const char*>(mac), len), kBase64RawURL);
}

broker::AuthRequest request(std::string user, std::string password) {
  broker::AuthRequest r;
  r.Username = std::move(user);
  r.Password = std::move(password);
  r.ClientID = "bench-1";
  return r;
}

void login(benchmark::State& state, const std::shared_ptr<Backend>& b, const broker::AuthRequest& r, bool cached) {
  AuthenticatorOptions o;
  if (!cached) o.cache.ttl = std::chrono::nanoseconds(0);
  auto a = Authenticator::New(b, [] { return false; }, nullptr, o);
  // Cached: the first login, which fills the cache, is not one of the measured ones.
  if (cached && a->Authenticate(r).Reason != 0) state.SkipWithError("login refused");
  for (auto _ : state) {
    auto res = a->Authenticate(r);
    if (res.Reason != 0) state.SkipWithError("login refused");
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
  a->Stop();
}

void BM_JWT_HS256(benchmark::State& state) {
  JWTConfig c;
  c.Secret = "bench-secret";
  auto b = NewJWTBackend(c);
  login(state, *b, request("", hs256Token("bench-secret", R"({"sub":"dev","acl":{"pub":"dev/#"}})")), false);
}
BENCHMARK(BM_JWT_HS256);

void BM_JWT_RS256(benchmark::State& state) {
  const std::string d = workDir();
  if (std::system(("cd '" + d + "' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem 2>/dev/null"
                   " && openssl pkey -in k.pem -pubout -out pub.pem && printf '%s' '{\"alg\":\"RS256\"}' | basenc --base64url"
                   " | tr -d '=\\n' > h && printf '%s' '{\"sub\":\"dev\"}' | basenc --base64url | tr -d '=\\n' > p &&"
                   " printf '%s.%s' $(cat h) $(cat p) > signing && openssl dgst -sha256 -sign k.pem signing | basenc"
                   " --base64url | tr -d '=\\n' > sig").c_str()) != 0) {
    state.SkipWithError("openssl failed");
    return;
  }
  auto slurp = [&](const char* name) {
    std::ifstream in(d + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  JWTConfig c;
  c.Algorithm = "RS256";
  c.PublicKeyFile = d + "/pub.pem";
  auto b = NewJWTBackend(c);
  if (!b) {
    state.SkipWithError(b.error().Text().c_str());
    return;
  }
  login(state, *b, request("", slurp("signing") + "." + slurp("sig")), false);
}
BENCHMARK(BM_JWT_RS256);

// One user "alice" with the stored password and one rule, in the default queries' tables.
std::string userTables(const std::string& stored) {
  return "CREATE TABLE IF NOT EXISTS mqtt_user (username TEXT, password TEXT);"
         "CREATE TABLE IF NOT EXISTS mqtt_acl (username TEXT, action TEXT, permission TEXT, topic TEXT);"
         "DELETE FROM mqtt_user; INSERT INTO mqtt_user VALUES ('alice', '" + stored + "');"
         "DELETE FROM mqtt_acl; INSERT INTO mqtt_acl VALUES ('alice', 'rw', 'allow', 'alice/#');";
}

std::shared_ptr<Backend> sqliteBackend(const std::string& format, const std::string& stored) {
  const std::string path = workDir() + "/" + format + ".db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, userTables(stored).c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto b = NewSQLBackend("sqlite", path, "", "", format);
  if (!b) std::abort();
  return *b;
}

// Started at the first benchmark that needs it, stopped before the program ends.
std::unique_ptr<testing::MariaDBServer> mariadbServer;
std::string mariadbMissing;  // why there is none

testing::MariaDBServer* mariadb() {
  if (mariadbServer || !mariadbMissing.empty()) return mariadbServer.get();
  if (!testing::MariaDBServer::installed()) {
    mariadbMissing = std::string("skipped: ") + testing::MariaDBServer::kServer +
                     " is not installed (Debian package mariadb-server, scripts/setup.sh)";
    return nullptr;
  }
  auto s = std::make_unique<testing::MariaDBServer>();
  if (!s->start()) {
    mariadbMissing = "skipped: the benchmark's MariaDB server did not start";
    return nullptr;
  }
  mariadbServer = std::move(s);
  return mariadbServer.get();
}

// Logins against the MariaDB server; their time is the server's round trips, hence wall time.
void mariadbLogin(benchmark::State& state, const std::string& format, const std::string& stored) {
  auto* server = mariadb();
  if (!server) {
    state.SkipWithError(mariadbMissing.c_str());
    return;
  }
  if (!server->exec(userTables(stored))) {
    state.SkipWithError("filling the MariaDB tables failed");
    return;
  }
  auto b = NewSQLBackend("mysql", server->dsn(""), "", "", format);
  if (!b) {
    state.SkipWithError(b.error().Text().c_str());
    return;
  }
  login(state, *b, request("alice", "alice-pw"), state.range(0) != 0);
}

void BM_SQLite_SHA256(benchmark::State& state) {
  login(state, sqliteBackend("sha256", auth::sha256Sum("alice-pw")), request("alice", "alice-pw"), state.range(0) != 0);
}
BENCHMARK(BM_SQLite_SHA256)->Arg(0)->Arg(1)->ArgName("cached");

void BM_SQLite_PBKDF2(benchmark::State& state) {
  auto h = auth::HashPassword("alice-pw");
  login(state, sqliteBackend("pbkdf2", *h), request("alice", "alice-pw"), state.range(0) != 0);
}
BENCHMARK(BM_SQLite_PBKDF2)->Arg(0)->Arg(1)->ArgName("cached");

void BM_MariaDB_SHA256(benchmark::State& state) { mariadbLogin(state, "sha256", auth::sha256Sum("alice-pw")); }
BENCHMARK(BM_MariaDB_SHA256)->Arg(0)->Arg(1)->ArgName("cached")->UseRealTime();

void BM_MariaDB_PBKDF2(benchmark::State& state) { mariadbLogin(state, "pbkdf2", *auth::HashPassword("alice-pw")); }
BENCHMARK(BM_MariaDB_PBKDF2)->Arg(0)->Arg(1)->ArgName("cached")->UseRealTime();

// An HTTP service answering every login with allow: http_stub.py, started at the first use.
std::unique_ptr<testing::Child> httpStub;
std::string httpURL, httpMissing;

void BM_HTTP(benchmark::State& state) {
  if (httpURL.empty() && httpMissing.empty()) {
    const std::string script = workDir() + "/http-script.json";
    std::ofstream(script) << R"({"/auth": {"status": 200, "body": {"result": "allow"}}})";
    if (!std::filesystem::exists("/usr/bin/python3")) {
      httpMissing = "skipped: /usr/bin/python3 is not installed";
    } else {
      httpStub = std::make_unique<testing::Child>(
          std::vector<std::string>{"/usr/bin/python3", QYL_TESTS_DIR "/authn/http_stub.py", script, "/dev/null"});
      const std::string port = httpStub->firstLine();
      if (port.empty()) {
        httpStub.reset();
        httpMissing = "skipped: the stub HTTP service (" QYL_TESTS_DIR "/authn/http_stub.py) did not start";
      } else {
        httpURL = "http://127.0.0.1:" + port + "/auth";
      }
    }
  }
  if (!httpMissing.empty()) {
    state.SkipWithError(httpMissing.c_str());
    return;
  }
  HTTPConfig c;
  c.URL = httpURL;
  auto b = NewHTTPBackend(c);
  if (!b) {
    state.SkipWithError(b.error().Text().c_str());
    return;
  }
  login(state, *b, request("alice", "alice-pw"), false);
}
// Each login is a request to the service (no verified-login cache for a service that decides
// itself); wall time, as the work is the service's.
BENCHMARK(BM_HTTP)->UseRealTime();

// The rights check of one PUBLISH: the grant a login left on the connection.
void grantCheck(benchmark::State& state, const std::shared_ptr<Backend>& b, const broker::AuthRequest& r) {
  auto a = Authenticator::New(b, [] { return false; });
  auto res = a->Authenticate(r);
  if (res.Reason != 0 || !res.Access) {
    state.SkipWithError("login refused");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(res.Access->Allows("alice/sensors/temp", true, r.ClientID));
  state.SetItemsProcessed(state.iterations());
  a->Stop();
}

void BM_PublishCheck_SQL(benchmark::State& state) {
  grantCheck(state, sqliteBackend("plain", "alice-pw"), request("alice", "alice-pw"));
}
BENCHMARK(BM_PublishCheck_SQL);

void BM_PublishCheck_Internal(benchmark::State& state) {
  store::OpenOptions o;
  o.hashIterations = auth::kMinHashIterations;
  auto s = store::Store::Open(workDir() + "/users.json", o);
  if (!s) std::abort();
  (void)(*s)->CreateUser("alice", "alice-pw");
  (void)(*s)->UpdateUser("alice", [](store::MQTTUser& u) {
    u.ACL = {{"alice/#", "readwrite", true}};
    return Status{};
  });
  grantCheck(state, NewInternalBackend(*s), request("alice", "alice-pw"));
  (void)(*s)->Close();
}
BENCHMARK(BM_PublishCheck_Internal);

}  // namespace
}  // namespace qyl::authn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qyl::authn::mariadbServer.reset();
  qyl::authn::httpStub.reset();
  std::error_code ec;
  std::filesystem::remove_all(qyl::authn::workDir(), ec);
  return 0;
}
