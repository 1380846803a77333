// The broker settings endpoints through Server::Handle over a real store and broker: every
// route's guard, success and validation texts, and that what is stored is what the broker runs.
#include <thread>

#include <fmt/format.h>

#include "broker/broker.hpp"
#include "broker/delayed.hpp"
#include "web/adminfixture.hpp"
#include "web/mail.hpp"

namespace qyl::web::testing {
namespace {

using namespace std::chrono_literals;

// Sends JSON to the settings routes and checks the answer against two other witnesses, the store
// behind store_ and the running broker behind broker_. The fixture tests call server() before the
// first request. Most then put one good document, vary a copy of it field by field, and read the
// state back to show what was kept. The last test needs no server: it calls the mail helpers
// directly and takes the finished message apart as text.
TEST_F(AdminTest, EveryRouteNeedsASignIn) {
  Server& s = server();
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/settings"},           {"PUT", "/api/settings/broker"}, {"PUT", "/api/settings/web"},
      {"PUT", "/api/settings/smtp"},      {"POST", "/api/settings/smtp/test"}, {"GET", "/api/bridges"},
      {"PUT", "/api/bridges"},            {"GET", "/api/bridges/status"},  {"GET", "/api/rewrites"},
      {"PUT", "/api/rewrites"},           {"POST", "/api/rewrites/test"},  {"GET", "/api/autosubs"},
      {"PUT", "/api/autosubs"},           {"GET", "/api/limits"},          {"PUT", "/api/limits"},
      {"POST", "/api/limits/reset"},      {"GET", "/api/delayed"},         {"DELETE", "/api/delayed"},
      {"DELETE", "/api/delayed/1"},       {"POST", "/api/export"},         {"POST", "/api/import"},
  };
  // The body is a bare {} and message 1 was never scheduled, so a 401 also shows that the sign-in
  // check answers before the body is read. A signed-in PUT of an incomplete broker document gets
  // 400 instead.
  for (const auto& [m, path] : routes) {
    SCOPED_TRACE(std::string(m) + " " + path);
    Response r = s.Handle(req(m, path, "{}", false));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(body(r)["error"]["code"], "unauthorized");
  }
}

TEST_F(AdminTest, BrokerSettingsAreStoredWholeAndApplied) {
  server();
  json all = body(call("GET", "/api/settings"));
  ASSERT_TRUE(all.contains("broker") && all.contains("web") && all.contains("smtp"));
  // Starting from the GET reply gives a document with every field in it, which the PUT route
  // insists on.
  json b = all["broker"];
  b["maxQoS"] = 1;
  b["aclDenyAction"] = "";
  Response r = call("PUT", "/api/settings/broker", b);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["broker"]["maxQoS"], 1);
  EXPECT_EQ(body(r)["broker"]["aclDenyAction"], "");
  EXPECT_EQ(broker_->GetOptions().MaxQoS, 1);
  // An empty action is stored and shown as empty; the default "ignore" is filled in only in the
  // options the broker runs with.
  EXPECT_EQ(broker_->GetOptions().ACLDenyAction, "ignore");

  // A partial body would zero the 24 fields it leaves out.
  r = call("PUT", "/api/settings/broker", json{{"maxQoS", 2}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "missing broker setting: maxPacketSize");
  EXPECT_TRUE(broker_->GetOptions().RetainAvailable);
  EXPECT_EQ(broker_->GetOptions().MaxQoS, 1);
  // Checks the behaviour as well as the option: a retained message is still kept after the refused
  // request, so no field fell back to false on the way.
  broker::Message m;
  m.Topic = "keep/me";
  m.Payload = mqtt::Bytes::Copy(std::string("x"));
  m.Retain = true;
  broker_->Inject(m);
  EXPECT_EQ(broker_->retained().All().size(), 1u);

  struct tc {
    const char* key;
    json value;
    int status;
    std::string text;
  } cases[] = {
      {"maxQoS", 3, 400, "maximum QoS must be 0, 1 or 2"},
      {"aclDenyAction", "drop", 400, "ACL deny action must be ignore or disconnect"},
      {"maxQoS", "2", 400, "malformed JSON body: json: cannot unmarshal string into maxQoS of type uint"},
      {"extra", 1, 400, "malformed JSON body: json: unknown field \"extra\""},
      {"aclDenyAction", "disconnect", 200, ""},
  };
  // Each case changes one key of the accepted document b, so a refusal can only come from that
  // key. The string "2" would be in range as a number, but fails on its type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    json body2 = b;
    body2[c.key] = c.value;
    r = call("PUT", "/api/settings/broker", body2);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty text marks the accepted case, whose reply has no error message to compare.
    if (!c.text.empty()) {
      EXPECT_EQ(message(r), c.text);
    }
  }
  // Only the last case was accepted, so the broker has moved from "ignore" to "disconnect".
  EXPECT_EQ(broker_->GetOptions().ACLDenyAction, "disconnect");
}

TEST_F(AdminTest, WebSettings) {
  server();
  // Values out of range are corrected here, not refused: 0 hours becomes 1, and the unknown locale
  // "xx" becomes "ru".
  Response r = call("PUT", "/api/settings/web", json{{"sessionTtlHours", 0}, {"defaultLocale", "xx"}, {"brokerName", "Lab"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["web"]["sessionTtlHours"], 1);
  EXPECT_EQ(body(r)["web"]["defaultLocale"], "ru");
  EXPECT_EQ(store_->WebSettings().BrokerName, "Lab");
}

TEST_F(AdminTest, SMTPSettingsAreCheckedAndThePasswordNeverShown) {
  server();
  json smtp{{"enabled", true}, {"host", "mail.example.com"}, {"port", 587}, {"username", "u"}, {"password", "secret1"},
            {"from", "broker@example.com"}, {"fromName", "Broker"}, {"tlsMode", "starttls"}, {"skipVerify", false},
            {"baseUrl", "http://localhost:8567"}};
  Response r = call("PUT", "/api/settings/smtp", smtp);
  ASSERT_EQ(r.status, 200) << r.body;
  // The password is blanked in the reply to the PUT as well as in the later GET, while the store
  // keeps the real one for sending.
  EXPECT_EQ(body(r)["smtp"]["password"], "");
  EXPECT_EQ(store_->SMTP().Password, "secret1");
  EXPECT_EQ(body(call("GET", "/api/settings"))["smtp"]["password"], "");

  struct tc {
    const char* key;
    json value;
    std::string text;
  } bad[] = {
      {"tlsMode", "", "TLS mode must be none, starttls or tls"},
      {"tlsMode", "STARTTLS", "TLS mode must be none, starttls or tls"},
      {"host", "", "host and sender address are required"},
      {"from", "", "host and sender address are required"},
      {"from", "a@example.com\r\nBcc: victim@example.com", "mail settings must not contain line breaks"},
      {"fromName", "Broker\nBcc: x", "mail settings must not contain line breaks"},
      {"host", "mail.example.com\r\nRSET", "mail settings must not contain line breaks"},
      {"username", "u\r\n", "mail settings must not contain line breaks"},
      {"password", "p\rq", "mail settings must not contain line breaks"},
      {"from", "not-an-address", "enter a valid sender address"},
      {"port", 70000, "port must be between 0 and 65535"},
  };
  // Every case is the accepted document with one field spoiled. Line breaks are refused because
  // mail headers and SMTP commands end at one: a sender holding "\r\nBcc: ..." would add a header
  // of its own. A lone \r or \n is refused too.
  for (const auto& c : bad) {
    // The parentheses matter: key and ": " are both plain C strings and cannot be added, so the
    // std::string from dump() has to join first.
    SCOPED_TRACE(c.key + (": " + c.value.dump()));
    json b = smtp;
    b[c.key] = c.value;
    r = call("PUT", "/api/settings/smtp", b);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(message(r), c.text);
  }
  // None of the refused documents reached the store.
  EXPECT_EQ(store_->SMTP().Host, "mail.example.com");

  // An empty password keeps the stored one for the same server only.
  json same = smtp;
  same["password"] = "";
  // Another field changes along with the blank password, so this is a real update and not a repeat
  // of the first request.
  same["fromName"] = "Renamed";
  ASSERT_EQ(call("PUT", "/api/settings/smtp", same).status, 200);
  EXPECT_EQ(store_->SMTP().Password, "secret1");
  // Host, port and user name together decide whether it is the same server; changing one of them
  // with a blank password is refused. Spelling out the first pair's type fixes the element type
  // for the two braced pairs after it.
  for (const auto& [key, value] : {std::pair<const char*, json>{"host", "other.example.com"}, {"port", 25}, {"username", "v"}}) {
    SCOPED_TRACE(key);
    json moved = same;
    moved[key] = value;
    r = call("PUT", "/api/settings/smtp", moved);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(message(r), "enter the password again for the new server");
  }
  EXPECT_EQ(store_->SMTP().Password, "secret1");
  // Without an account the old password is not carried to the new server either.
  json anonymous = same;
  // The same move to another host was refused above. It passes now because the user name is empty,
  // and the stored password is cleared.
  anonymous["host"] = "other.example.com";
  anonymous["username"] = "";
  ASSERT_EQ(call("PUT", "/api/settings/smtp", anonymous).status, 200);
  EXPECT_EQ(store_->SMTP().Password, "");

  // Disabled mail needs no server.
  r = call("PUT", "/api/settings/smtp", json{{"enabled", false}, {"host", ""}, {"tlsMode", "none"}});
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(AdminTest, TestMail) {
  server();
  // The recipient is checked before the mail settings: nothing is configured in this test, yet a
  // bad address gets 400 and only a good one gets as far as the 502.
  Response r = call("POST", "/api/settings/smtp/test", json{{"to", "nobody"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "enter a valid recipient address");
  r = call("POST", "/api/settings/smtp/test", json{{"to", "admin@example.com"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(body(r)["error"]["code"], "smtp_failed");
  EXPECT_EQ(message(r), "web: SMTP is not configured");
}

TEST_F(AdminTest, Bridges) {
  server();
  // Builds a valid bridge that is switched off, so no remote host has to exist. The status list
  // further down is expected to be empty although such a bridge is stored.
  auto bridge = [](std::string name, std::string addr) {
    return json{{"name", name}, {"enabled", false}, {"address", addr}, {"username", "u"}, {"password", "pw"},
                {"rules", json::array({json{{"pattern", "a/#"}, {"direction", "both"}, {"qos", 1}}})}};
  };
  struct tc {
    json bridges;
    std::string text;
  } bad[] = {
      {json::array({bridge("a", "h:1"), bridge("a ", "h:2")}), "duplicate bridge name: a"},
      {json::array({bridge("  ", "h:1")}), "each bridge needs a name"},
      {json::array({bridge("b", "")}), "bridge b needs a remote address"},
  };
  // Names are trimmed before they are compared: "a " collides with "a" in spite of the different
  // address, and two blanks count as no name.
  for (const auto& c : bad) {
    Response r = call("PUT", "/api/bridges", json{{"bridges", c.bridges}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(message(r), c.text);
  }
  json b = bridge(" one ", "remote:1883");
  // In MQTT a # may only stand as the last level of a filter, so a/#/b is invalid.
  b["rules"][0]["pattern"] = "a/#/b";
  EXPECT_EQ(message(call("PUT", "/api/bridges", json{{"bridges", {b}}})), "invalid bridge topic pattern: a/#/b");
  // Put right first, so that the direction is the only thing wrong in the next request.
  b["rules"][0]["pattern"] = "a/#";
  b["rules"][0]["direction"] = "up";
  EXPECT_EQ(message(call("PUT", "/api/bridges", json{{"bridges", {b}}})), "bridge direction must be in, out or both");
  b["rules"][0]["direction"] = "in";
  Response r = call("PUT", "/api/bridges", json{{"bridges", {b}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The name went in as " one " and is stored trimmed.
  EXPECT_EQ(body(r)["bridges"][0]["name"], "one");
  EXPECT_EQ(body(r)["bridges"][0]["password"], "");
  EXPECT_EQ(store_->Bridges().at(0).Password, "pw");
  EXPECT_EQ(body(call("GET", "/api/bridges"))["bridges"][0]["password"], "");
  EXPECT_EQ(body(call("GET", "/api/bridges/status"))["status"], json::array());

  // Bridges treat a blank password as the mail settings do: it stands for the stored one, but not
  // once the address has changed.
  b["name"] = "one";
  b["password"] = "";
  b["address"] = "elsewhere:1883";
  r = call("PUT", "/api/bridges", json{{"bridges", {b}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "enter the password again for the new server");
  b["address"] = "remote:1883";
  // Other fields may change while the password stays blank; only the address has to be the stored
  // one.
  b["keepAlive"] = 30;
  ASSERT_EQ(call("PUT", "/api/bridges", json{{"bridges", {b}}}).status, 200);
  EXPECT_EQ(store_->Bridges().at(0).Password, "pw");
  // The empty list is written as json::array() because an empty pair of braces would not make a
  // JSON array. The PUT replaces the whole list, so this removes the bridge.
  EXPECT_EQ(body(call("PUT", "/api/bridges", json{{"bridges", json::array()}}))["bridges"], json::array());
}

TEST_F(AdminTest, RewritesAreCheckedAppliedAndTested) {
  server();
  // The innermost pairs form one rule object, and the braces around them make it the single
  // element of an array. Its pattern "(" is no valid regular expression.
  Response r = call("PUT", "/api/rewrites", json{{"rewrites", {{{"action", "publish"}, {"filter", "a/#"}, {"pattern", "("}, {"dest", "x"}}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body(r)["error"]["code"], "invalid_input");
  r = call("PUT", "/api/rewrites",
           json{{"rewrites", {{{"action", "publish"}, {"filter", "old/#"}, {"pattern", "^old/(.*)$"}, {"dest", "new/$1"}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["rewrites"].size(), 1u);
  // Asks the running broker and not the reply: ^old/(.*)$ captures "x" from old/x, and new/$1
  // becomes new/x. If no rule applied, value_or would give an empty string and the comparison
  // would fail.
  EXPECT_EQ(broker_->rewriter().Apply("old/x", "publish", "", "c").value_or(""), "new/x");

  r = call("POST", "/api/rewrites/test", json{{"topic", "old/y"}, {"action", "Subscribe"}});
  ASSERT_EQ(r.status, 200);
  // The extra parentheses keep the macro from splitting the braced object at its commas.
  EXPECT_EQ(body(r), (json{{"topic", "old/y"}, {"result", "new/y"}, {"changed", true}}));  // run as publish
  // Case counts in the action name. In lower case it is taken as a subscription, which the publish
  // rule leaves alone, so the topic comes back unchanged.
  r = call("POST", "/api/rewrites/test", json{{"topic", "old/y"}, {"action", "subscribe"}});
  EXPECT_EQ(body(r)["changed"], false);
  EXPECT_EQ(message(call("POST", "/api/rewrites/test", json{{"topic", ""}})), "enter a topic to test");
}

TEST_F(AdminTest, AutoSubscriptions) {
  server();
  struct tc {
    json rule;
    std::string text;
  } bad[] = {
      {{{"topic", "devices/#/x"}}, "invalid auto-subscribe filter: devices/#/x"},
      {{{"topic", ""}}, "invalid auto-subscribe filter: "},
      {{{"topic", "a"}, {"qos", 3}}, "QoS must be 0, 1 or 2"},
      {{{"topic", "a"}, {"retainHandling", 3}}, "retain handling must be 0, 1 or 2"},
  };
  // The filter is quoted at the end of its message, so the empty filter gives a text that ends in
  // a colon and a space.
  for (const auto& c : bad) {
    Response r = call("PUT", "/api/autosubs", json{{"autoSubs", {c.rule}}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(message(r), c.text);
  }
  Response r = call("PUT", "/api/autosubs", json{{"autoSubs", {{{"topic", "devices/%c/#"}, {"qos", 1}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The placeholder %c is stored as written; it is filled in only when the broker asks for the
  // subscriptions of one client.
  EXPECT_EQ(body(call("GET", "/api/autosubs"))["autoSubs"][0]["topic"], "devices/%c/#");
  auto subs = broker_->autoSubs().For("user", "dev1");
  ASSERT_EQ(subs.size(), 1u);
  // Here %c has become the client "dev1", giving devices/dev1/#.
  EXPECT_EQ(subs[0].Topic, "devices/dev1/#");
}

TEST_F(AdminTest, TopicLimitsCountAndReset) {
  server();
  // A thinning rule with a rate of 0 is refused, while 0.5 is accepted below.
  Response r = call("PUT", "/api/limits", json{{"limits", {{{"filter", "a/#"}, {"action", "thin"}, {"rate", 0}, {"scope", "topic"}, {"enabled", true}}}}});
  EXPECT_EQ(r.status, 400);
  // A view sent back as shown, counters included.
  json view{{"filter", "s/#"}, {"action", "thin"}, {"rate", 0.5}, {"scope", "topic"}, {"enabled", true},
            {"matched", 9}, {"passed", 9}, {"dropped", 0}, {"pending", 0}};
  r = call("PUT", "/api/limits", json{{"limits", {view}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The counters in the request are accepted but not taken over: 9 was sent, and the rule starts
  // at 0.
  EXPECT_EQ(body(r)["limits"][0]["matched"], 0);
  broker::Message m;
  m.Topic = "s/1";
  m.Payload = mqtt::Bytes::Copy(std::string("x"));
  // Three messages on one topic in quick succession are too many for a rate of 0.5, so at least
  // one is held back. What Admit returns is ignored; the counters are the subject.
  for (int i = 0; i < 3; ++i) (void)broker_->topicLimits().Admit(m, "c", Clock::now());
  json got = body(call("GET", "/api/limits"));
  EXPECT_EQ(got["limits"][0]["matched"], 3);
  // With a single rule, its pending count has to equal the total held.
  EXPECT_EQ(got["limits"][0]["pending"], got["held"]);
  // Saved now, because got is overwritten by the reply to the reset.
  const int held = got["held"];
  EXPECT_GT(held, 0);
  got = body(call("POST", "/api/limits/reset"));
  EXPECT_EQ(got["limits"][0]["matched"], 0);
  EXPECT_EQ(got["limits"][0]["passed"], 0);
  EXPECT_EQ(got["limits"][0]["dropped"], 0);
  // A reset clears the history but not pending, which counts messages that are still waiting.
  EXPECT_EQ(got["limits"][0]["pending"], held);
}

TEST_F(AdminTest, DelayedMessages) {
  server();
  broker::Message m;
  m.Topic = "later";
  m.Payload = mqtt::Bytes::Copy(std::string("hello"));
  // The message due later is scheduled first, so the order of the list below shows sorting by due
  // time and not by insertion.
  auto a = broker_->ScheduleDelayed(m, "$delayed/60/later", 60s);
  auto b = broker_->ScheduleDelayed(m, "$delayed/30/later", 30s);
  // Both results are dereferenced below for their IDs, so the test has to stop here if either is
  // missing.
  ASSERT_TRUE(a && b);
  json list = body(call("GET", "/api/delayed"));
  ASSERT_EQ(list["count"], 2);
  EXPECT_EQ(list["delayed"][0]["id"], b->ID);  // due first
  EXPECT_EQ(list["delayed"][0]["payload"], "hello");
  EXPECT_EQ(list["delayed"][0]["size"], 5);
  EXPECT_LE(list["delayed"][0]["seconds"].get<int>(), 30);
  // The remaining time counts down while the test runs; the lower bound leaves two seconds for a
  // slow machine.
  EXPECT_GE(list["delayed"][0]["seconds"].get<int>(), 28);

  Response r = call("DELETE", "/api/delayed/abc");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "malformed message identifier");
  // A negative number is malformed, like "abc". The 99 below is well formed but names no message,
  // hence 404 and not 400.
  EXPECT_EQ(call("DELETE", "/api/delayed/-1").status, 400);
  r = call("DELETE", "/api/delayed/99");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(message(r), "no such delayed message");
  EXPECT_EQ(call("DELETE", "/api/delayed/" + std::to_string(a->ID)).status, 200);
  // One of the two messages was deleted by its ID just before, so clearing the list removes only
  // the other.
  EXPECT_EQ(body(call("DELETE", "/api/delayed"))["removed"], 1);
  EXPECT_EQ(body(call("GET", "/api/delayed"))["count"], 0);
}

// Two administrators replacing the same rules at once: whichever store came last is what the
// broker runs, never the other one's.
TEST_F(AdminTest, ConcurrentReplacesLeaveBrokerAndStoreAlike) {
  server();
  auto rule = [](const std::string& dest) {
    return json{{"rewrites", {{{"action", "publish"}, {"filter", "r/#"}, {"pattern", "^r/(.*)$"}, {"dest", dest + "/$1"}}}}};
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    ts.emplace_back([&, t] {
      const json body = rule(fmt::format("d{}", t));
      // Four threads with 15 requests each give 60 replacements. Their replies are ignored, since
      // only the state after the last one counts.
      for (int i = 0; i < 15; ++i) (void)call("PUT", "/api/rewrites", body);
    });
  }
  for (auto& t : ts) t.join();
  // Any thread may have come last, so the expected topic is derived from the store: "d2/$1" cut to
  // its first two characters is "d2", and r/x must become d2/x. The cut relies on one-digit thread
  // numbers.
  const std::string stored = store_->Rewrites().at(0).Dest;
  EXPECT_EQ(broker_->rewriter().Apply("r/x", "publish", "", "c").value_or(""), stored.substr(0, 2) + "/x");
}

// ---------------------------------------------------------------- the message

TEST(Mail, AddressesAndMessages) {
  // An IPv6 address needs brackets, or its own colons would run into the one before the port.
  EXPECT_EQ(smtpAddress("2001:db8::25", 587), "[2001:db8::25]:587");
  EXPECT_EQ(smtpAddress("mail.example.com", 25), "mail.example.com:25");
  EXPECT_EQ(encodeHeaderWord("Plain Name"), "Plain Name");
  // ü is the two bytes C3 BC in UTF-8, and each is written as = and two hex digits; plain letters
  // stay as they are.
  EXPECT_EQ(encodeHeaderWord("Jürgen"), "=?utf-8?q?J=C3=BCrgen?=");
  // Long texts are split into words of at most 75 characters, never inside a character.
  const std::string longWord = encodeHeaderWord(std::string(40, 'a') + "ü" + std::string(40, 'b'));
  // Walks from word to word; the 3 skips the CR, LF and space that fold the header between two
  // words.
  for (std::size_t p = 0, q; p < longWord.size(); p = q + 3) {
    q = longWord.find("\r\n ", p);
    if (q == std::string::npos) q = longWord.size();
    EXPECT_LE(q - p, 75u);
    if (q == longWord.size()) break;
  }
  // Both kinds of quote are escaped along with the brackets, so the text also fits inside an
  // attribute value.
  EXPECT_EQ(HTMLEscape("\"><b>&'"), "&#34;&gt;&lt;b&gt;&amp;&#39;");

  store::SMTPSettings s;
  s.From = "broker@example.com";
  s.FromName = "Брокер";
  // The body holds a line that looks like a multipart delimiter. If the real boundary occurred in
  // the text, a mail reader would end the part there.
  const std::string body = "line\r\n--qyl-boundary-7f3a91c2\r\n";
  const std::string a = buildMessage(s, "to@example.com", "QYL MQTT: test message", body, "<p>x</p>");
  // Built from the same input as the first message, so that the two Message-IDs can be compared.
  const std::string b = buildMessage(s, "to@example.com", "QYL MQTT: test message", body, "<p>x</p>");
  EXPECT_TRUE(a.starts_with("From: =?utf-8?q?"));
  EXPECT_NE(a.find(" <broker@example.com>\r\n"), std::string::npos);
  EXPECT_NE(a.find("\r\nTo: to@example.com\r\nSubject: QYL MQTT: test message\r\nDate: "), std::string::npos);
  // Returns the value between "\r\nName: " and the next line end, or an empty string if the header
  // is absent. The 4 covers the leading CRLF and the ": ", and searching from p + 2 steps over
  // that same CRLF. The very first header has no CRLF before it and cannot be found this way.
  auto header = [](const std::string& m, const std::string& name) {
    auto p = m.find("\r\n" + name + ": ");
    return p == std::string::npos ? std::string() : m.substr(p + name.size() + 4, m.find("\r\n", p + 2) - p - name.size() - 4);
  };
  EXPECT_TRUE(header(a, "Message-ID").starts_with("<"));
  EXPECT_TRUE(header(a, "Message-ID").ends_with("@example.com>"));
  EXPECT_NE(header(a, "Message-ID"), header(b, "Message-ID"));
  const std::string ct = header(a, "Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/alternative; boundary=\""));
  // Cuts out what stands between the first and the last quote of the header value.
  const std::string boundary = ct.substr(ct.find('"') + 1, ct.rfind('"') - ct.find('"') - 1);
  EXPECT_EQ(body.find(boundary), std::string::npos);
  // The text part is compared as a whole: its headers, the blank line that ends them, and the body
  // unaltered.
  EXPECT_NE(a.find("--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body + "\r\n"),
            std::string::npos);
  // Two dashes after the boundary mark the end of the last part.
  EXPECT_TRUE(a.ends_with("--" + boundary + "--\r\n"));
  s.FromName.clear();
  // Without a display name the address stands alone, with no angle brackets.
  EXPECT_TRUE(buildMessage(s, "t@example.com", "s", "", "").starts_with("From: broker@example.com\r\n"));
}

}  // namespace
}  // namespace qyl::web::testing
