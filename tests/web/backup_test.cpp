// Backup export and import through Server::Handle over a real store and broker, and the import's
// larger body over a real socket.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "auth/password.hpp"
#include "broker/broker.hpp"
#include "net/netpool.hpp"
#include "web/adminfixture.hpp"

namespace qyl::web::testing {
namespace {

using namespace std::chrono_literals;

// Checks that the state of a store and a broker survives the way out through /api/export and back
// in through /api/import, and that bad documents change nothing they should not. fill() puts known
// users, settings and retained messages in place, exportDoc() and import() make the signed-in
// requests, and the tests compare the answers with what the store and broker then hold.
// BackupSocketTest sends requests through a real listener instead, because the limit on body size
// depends on the route and the session. Both rely on server() having signed in first.
class BackupTest : public AdminTest {
 protected:
  // Goes straight to the broker without a client. The Retain flag makes the broker keep the
  // message, which is what an export collects.
  void retain(const std::string& topic, const std::string& payload, std::uint8_t qos = 1) {
    broker::Message m;
    m.Topic = topic;
    m.Payload = mqtt::Bytes::Copy(payload);
    m.QoS = qos;
    m.Retain = true;
    broker_->Inject(m);
  }
  // The tests count on these amounts: two users, one bridge, one rewrite rule and two retained
  // messages. A failed ASSERT here ends fill() alone, and the calling test goes on.
  void fill() {
    ASSERT_TRUE(store_->CreateUser("alice", "alice-password"));
    ASSERT_TRUE(store_->CreateUser("bob", "bob-password"));
    store::SMTPSettings m = store_->SMTP();
    m.Enabled = true;
    m.Host = "mail.example.com";
    m.Port = 587;
    m.Username = "u";
    m.Password = "mail-secret";
    m.From = "b@example.com";
    m.TLSMode = "starttls";
    ASSERT_TRUE(store_->SetSMTP(m));
    store::BridgeConfig b;
    b.Name = "up";
    b.Address = "remote:1883";
    b.Password = "bridge-secret";
    ASSERT_TRUE(store_->SetBridges({b}));
    ASSERT_TRUE(store_->SetRewrites({{"publish", "old/#", "^old/(.*)$", "new/$1"}}));
    retain("a/b", "hello");
    // The length is passed because the first byte is NUL: read as a C string the payload would be
    // empty. These bytes are also not valid UTF-8, so they cannot travel as plain JSON text.
    retain("bin", std::string("\x00\xff", 2), 2);
  }
  // Expects status 200, so requests meant to fail use call() directly. An empty object asks for
  // the default choice of parts.
  json exportDoc(const json& req = json::object()) {
    Response r = call("POST", "/api/export", req);
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r);
  }
  Response import(const json& doc) { return call("POST", "/api/import", doc); }
};

TEST_F(BackupTest, ExportChoosesItsParts) {
  server();
  // Nothing to export: neither users nor retained messages, but every settings section.
  json doc = exportDoc();
  EXPECT_EQ(doc["version"], 1);
  EXPECT_FALSE(doc.contains("users"));
  EXPECT_FALSE(doc.contains("retained"));
  for (const char* k : {"broker", "web", "smtp", "bridges", "rewrites", "autoSubs", "topicLimits"})
    EXPECT_TRUE(doc["settings"].contains(k)) << k;
  // Empty lists are written as [], not as null and not left out.
  EXPECT_EQ(doc["settings"]["bridges"], json::array());
  EXPECT_EQ(doc["settings"]["rewrites"], json::array());

  fill();
  doc = exportDoc();
  EXPECT_EQ(doc["users"].size(), 2u);
  // The hash is part of the export even when no administrator password is given.
  EXPECT_TRUE(doc["users"][0]["passwordHash"].get<std::string>().starts_with("pbkdf2-sha256$"));
  ASSERT_EQ(doc["retained"].size(), 2u);
  EXPECT_EQ(doc["settings"]["rewrites"].size(), 1u);
  // Without the administrator's password the mail and bridge passwords stay home.
  EXPECT_EQ(doc["settings"]["smtp"]["password"], "");
  EXPECT_EQ(doc["settings"]["bridges"][0]["password"], "");
  // A wrong password does not fail the export: exportDoc() still sees 200, and the secrets are
  // blank as if none had been sent.
  EXPECT_EQ(exportDoc({{"password", "wrong"}})["settings"]["smtp"]["password"], "");
  doc = exportDoc({{"password", "correct-horse"}});
  EXPECT_EQ(doc["settings"]["smtp"]["password"], "mail-secret");
  EXPECT_EQ(doc["settings"]["bridges"][0]["password"], "bridge-secret");

  // Naming one part leaves out the parts not named. The password alone, as above, is no such
  // choice and still yields the full document.
  doc = exportDoc({{"retained", true}});
  EXPECT_FALSE(doc.contains("users"));
  EXPECT_FALSE(doc.contains("settings"));
  EXPECT_EQ(doc["retained"].size(), 2u);
  // A string where a boolean belongs is an error and is not read as true.
  EXPECT_EQ(call("POST", "/api/export", json{{"users", "yes"}}).status, 400);
}

TEST_F(BackupTest, ARoundTripRestoresEverything) {
  server();
  fill();
  // Sent with the password, since the mail and bridge passwords could not be restored from a
  // document that has them blank.
  const json doc = exportDoc({{"password", "correct-horse"}});
  // A fresh installation.
  server_.reset();
  (void)store_->Close();
  // With the file gone, openStore() starts from an empty store, and the new broker below holds no
  // retained messages. What the checks find later must therefore have come from doc.
  std::filesystem::remove(dir_ + "/users.json");
  openStore();
  broker_ = broker::Broker::New(broker::DefaultOptions());
  // Builds a server over the new store and broker and signs in again, which replaces cookie_.
  server();
  Response r = import(doc);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r), (json{{"users", 2}, {"settings", true}, {"retained", 2}}));
  ASSERT_NE(store_->UserByName("alice"), nullptr);
  // The hash is carried over as it stands, so the old password still matches without having been
  // in the document.
  EXPECT_TRUE(auth::VerifyPassword(store_->UserByName("alice")->PasswordHash, "alice-password"));
  EXPECT_EQ(store_->SMTP().Password, "mail-secret");
  EXPECT_EQ(store_->Bridges().at(0).Password, "bridge-secret");
  // The pattern ^old/(.*)$ captures "x" from "old/x", and the destination new/$1 turns it into
  // "new/x". The restored rule is thus active in the broker, not just saved in the store.
  EXPECT_EQ(broker_->rewriter().Apply("old/x", "publish", "", "c").value_or(""), "new/x");
  auto all = broker_->retained().All();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& m : all) {
    if (m->Topic == "bin") {
      // Both bytes must come back exactly. The document carries them in base64, where 00 ff is
      // "AP8=".
      EXPECT_EQ(m->Payload.view(), std::string_view("\x00\xff", 2));
      EXPECT_EQ(m->QoS, 2);
    }
  }
  // And an export of the restored installation is the same document.
  json again = exportDoc({{"password", "correct-horse"}});
  EXPECT_EQ(again["settings"], doc["settings"]);
  EXPECT_EQ(again["users"], doc["users"]);
}

TEST_F(BackupTest, ImportChecksWhatItStores) {
  server();
  fill();
  // A real hash borrowed from alice, so that an entry using it can fail only because of its name.
  const std::string hash = store_->UserByName("alice")->PasswordHash;
  auto user = [&](std::string name, std::string h) {
    return json{{"username", name}, {"passwordHash", h}, {"enabled", true}, {"acl", json::array()}, {"created", "2026-01-01T00:00:00Z"}};
  };
  // Each case is refused with the exact text given. The first puts a valid user before the bad
  // one, so an import that stored entries as it went would leave "ok" behind. In the second,
  // "Carol" and "carol " become the same name once blanks are trimmed and case is ignored.
  struct tc {
    json users;
    std::string text;
  } bad[] = {
      {{user("ok", hash), user("bad name", hash)}, "invalid user name: bad name"},
      {{user("Carol", hash), user("carol ", hash)}, "duplicate user name: carol"},
      {{user("ADMIN", hash)}, "this name is reserved for the administrator: ADMIN"},
      {{user("dave", "plain-text")}, "unknown password hash format for user dave"},
  };
  for (const auto& c : bad) {
    Response r = import(json{{"users", c.users}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(message(r), c.text);
  }
  EXPECT_EQ(store_->Users().size(), 2u);  // all or nothing

  // Entries that could not be published are skipped, not injected.
  json retained = json::array({
      {{"topic", "$SYS/x"}, {"payload", "eA=="}, {"qos", 0}},
      {{"topic", "a/+"}, {"payload", "eA=="}, {"qos", 0}},
      {{"topic", "c"}, {"payload", "not base64!"}, {"qos", 0}},
      {{"topic", "d"}, {"payload", "eA=="}, {"qos", 3}},
      {{"topic", "e"}, {"payload", "eA=="}, {"qos", 1}, {"properties", {{"subscriptionIds", {5}}}}},
      {{"topic", "f"}, {"payload", "eA=="}, {"qos", 1}, {"properties", {{"topicAlias", 3}}}},
      7,
  });
  // Each of the seven entries has one defect: a $SYS topic, a wildcard, a payload that is not
  // base64, QoS 3, a subscription identifier, a topic alias, and a number instead of an object.
  // "eA==" is base64 for "x", so the payload is fine in the others. Skipping them is no error: the
  // answer is 200 with a count of 0.
  Response r = import(json{{"retained", retained}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r), (json{{"retained", 0}}));
  // An entry with a permitted property is taken, so it was the kind of property that got the two
  // before it skipped.
  r = import(json{{"retained", {{{"topic", "g"}, {"payload", "eA=="}, {"qos", 1}, {"properties", {{"contentType", "text/plain"}}}}}}});
  EXPECT_EQ(body(r), (json{{"retained", 1}}));

  // A section left out stays; an invalid one is skipped and reported; the others are stored.
  const auto brokerBefore = store_->BrokerSettings();
  // "(" is an unclosed group and no valid regular expression, so the rewrites section fails while
  // web and autoSubs are good.
  r = import(json{{"settings", {{"web", {{"brokerName", "Restored"}}},
                                {"rewrites", {{{"action", "publish"}, {"filter", "a/#"}, {"pattern", "("}, {"dest", "x"}}}},
                                {"autoSubs", {{{"topic", "devices/%c/#"}}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // False as soon as one section fails, although the other two were stored and the status is 200.
  EXPECT_EQ(body(r)["settings"], false);
  ASSERT_EQ(body(r)["settingsErrors"].size(), 1u);
  EXPECT_TRUE(body(r)["settingsErrors"][0].get<std::string>().starts_with("rewrites: "));
  EXPECT_EQ(store_->WebSettings().BrokerName, "Restored");
  EXPECT_EQ(store_->BrokerSettings(), brokerBefore);
  EXPECT_EQ(store_->Rewrites().size(), 1u);
  // The rule from fill() is still there, so the failed section did not clear or replace it.
  EXPECT_EQ(store_->Rewrites()[0].Dest, "new/$1");
  EXPECT_EQ(store_->AutoSubs().size(), 1u);
  EXPECT_EQ(store_->SMTP().Host, "mail.example.com");

  // A mail password does not follow an imported section to another server.
  json smtp = json::parse(ojson(store_->SMTP()).dump());
  smtp["password"] = "";
  smtp["host"] = "elsewhere.example.com";
  ASSERT_EQ(import(json{{"settings", {{"smtp", smtp}}}}).status, 200);
  // The store held "mail-secret" for the old host. Keeping it beside the new host would send it to
  // a server it was not meant for.
  EXPECT_EQ(store_->SMTP().Password, "");

  // Unreadable documents.
  for (const std::string& text : {std::string("[]"), std::string("{\"users\": 5}"), std::string("{"), std::string("")}) {
    SCOPED_TRACE(text);
    // Sent as raw text, because call() takes a parsed value and could not send the broken or empty
    // documents.
    r = server_->Handle(req("POST", "/api/import", text));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(message(r).starts_with("could not read the backup file: ")) << r.body;
  }
  // 70u << 20 is 73,400,320 blanks with no JSON value among them. The answer is the same 400 as
  // for other unreadable documents, not a 413.
  r = server_->Handle(req("POST", "/api/import", std::string(70u << 20, ' ')));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(message(r).starts_with("could not read the backup file: "));
}

TEST_F(BackupTest, FailedWritesAreReported) {
  // Signs in before the folder blocks writing, since signing in has to save a session and would
  // fail too.
  server();
  // The document's temporary file name is taken by a folder: every write fails, even as root.
  std::filesystem::create_directories(dir_ + "/users.json.tmp/x");
  Response r = import(json{{"settings", {{"web", {{"brokerName", "X"}}}}}});
  // Removed before the checks, because a failing ASSERT leaves the test at once and TearDown
  // should close a store that can write again.
  std::filesystem::remove_all(dir_ + "/users.json.tmp");
  ASSERT_EQ(r.status, 200) << r.body;
  // The request itself succeeds with 200; the failed write shows up only in the body, under the
  // section's name.
  EXPECT_EQ(body(r)["settings"], false);
  EXPECT_EQ(body(r)["settingsErrors"][0], "web: could not save settings");
}

TEST_F(BackupTest, AnExportAnImportWouldRefuseIsRefused) {
  server();
  // 50 payloads of 1 MiB are 50 MiB, and more than 64 MiB in base64.
  const std::string mib(1u << 20, 'x');
  // Each message needs its own topic, because a broker keeps one retained message per topic.
  for (int i = 0; i < 50; ++i) retain("big/" + std::to_string(i), mib);
  // Base64 turns 3 bytes into 4, so 50 MiB grow to about 66.7 MiB. The export is refused rather
  // than giving out a file that could not be imported again.
  Response r = call("POST", "/api/export", json{{"retained", true}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(body(r)["error"]["code"], "backup_too_large");
}

// ---------------------------------------------------------------- over a socket

class BackupSocketTest : public AdminTest {
 protected:
  // The server shuts down while the pool can still run its connections, then the pool stops, and
  // only then does the base class release the server and close the store.
  void TearDown() override {
    if (server_) server_->Shutdown(2s);
    pool_.Stop();
    AdminTest::TearDown();
  }
  // The answer's status line and body to one request on a new connection.
  std::string exchange(const std::string& head, std::size_t bodySize) {
    boost::asio::ip::tcp::socket sock(io_);
    auto colon = addr_.rfind(':');
    sock.connect({boost::asio::ip::make_address(addr_.substr(0, colon)), static_cast<unsigned short>(std::stoi(addr_.substr(colon + 1)))});
    boost::system::error_code ec;
    // The error code keeps a failed write from throwing. A server that refuses the request may
    // close before the whole body is sent, and its answer must still be read.
    boost::asio::write(sock, boost::asio::buffer(head), ec);
    // A JSON object of bodySize bytes: {"retained": [], "pad": "xxxx"}.
    std::string body = R"({"retained":[],"pad":")";
    // The opening is 22 bytes and the closing 2, so 3 MiB need 3,145,704 x's. bodySize must be at
    // least 24, or the unsigned subtraction wraps round to a huge length.
    body += std::string(bodySize - body.size() - 2, 'x') + "\"}";
    boost::asio::write(sock, boost::asio::buffer(body), ec);
    std::string out;
    char buf[4096];
    // Ends on the first error, which includes the normal end of the stream, so the server has to
    // close the connection; the requests ask for that.
    for (;;) {
      std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }
  // Must be set from Listen's result before exchange() is called.
  std::string addr_;
  net::NetPool pool_{2};
  boost::asio::io_context io_;
};

TEST_F(BackupSocketTest, OnlyASignedInImportMaySendMore) {
  server();
  pool_.Start();
  // Port 0 lets the system choose a free port, and the returned address names the one it chose.
  auto a = server_->Listen(pool_, "127.0.0.1:0", nullptr);
  ASSERT_TRUE(a);
  addr_ = *a;
  // 3 MiB are more than an ordinary route accepts but fine for a signed-in import, so the answers
  // below differ only by route and session.
  const std::size_t size = 3u << 20;
  auto head = [&](const std::string& path, bool signedIn) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(size) +
           "\r\n" + (signedIn ? "Cookie: qyl_session=" + cookie_ + "\r\n" : "") + "\r\n";
  };
  std::string got = exchange(head("/api/import", true), size);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 300);
  // A count for the empty list shows that the whole body was read and parsed. The unknown "pad"
  // member does no harm.
  EXPECT_NE(got.find(R"({"retained":0})"), std::string::npos);
  // The same request without the cookie does not get the larger limit, and it fails with the
  // import's own 400 message.
  got = exchange(head("/api/import", false), size);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got.substr(0, 300);
  EXPECT_NE(got.find("could not read the backup file: "), std::string::npos);
  // A valid session is not enough: another route keeps its smaller limit and answers 413.
  got = exchange(head("/api/rewrites", true), size);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got.substr(0, 300);
}

}  // namespace
}  // namespace qyl::web::testing
