/*
 * Checks when a broker message expires and how it converts to JSON and back. The expiry test
 * compares both queries at their boundaries against a fixed time. The JSON tests turn a Message
 * into JSON, rebuild it with MessageFromJSON and compare the two, then feed in values that must be
 * refused with a prefixed error.
 */
#include "broker/message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker/message_json.hpp"

namespace qyl::broker {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Message, ExpiryChecks) {
  Time now = Time{} + seconds(1700000000);
  struct Case {
    Time expires;
    bool expired;
    std::optional<std::uint32_t> remaining;
  };
  // A zero Expires means no expiry, so there is no remaining time to report, while Expires equal
  // to now is still live with 0 seconds left. The last row leaves 4294967301 seconds, more than 32
  // bits hold.
  const Case cases[] = {
      {Time{}, false, std::nullopt},
      {now, false, 0},
      {now - milliseconds(1), true, 0},
      {now + seconds(60), false, 60},
      {now + seconds(59) + milliseconds(999), false, 59},  // truncated toward zero
      {now + seconds((1LL << 32) + 5), false, 4294967295u},  // capped to what the property can carry
  };
  for (const auto& c : cases) {
    Message m;
    m.Expires = c.expires;
    EXPECT_EQ(m.Expired(now), c.expired);
    EXPECT_EQ(m.RemainingExpiry(now), c.remaining);
  }
}

TEST(MessageJSON, MinimalForm) {
  Message m;
  m.Topic = "a/b";
  m.Payload = mqtt::Bytes::Copy(std::string_view("hi"));
  m.Created = Time{} + seconds(1700000000) + milliseconds(250);
  // ordered_json keeps fields in the order they were written, so the exact text can be compared;
  // plain json sorts its keys. Trailing zeros of the fraction are dropped: 250 ms prints as .25.
  EXPECT_EQ(nlohmann::ordered_json(m).dump(),
            R"({"topic":"a/b","payload":"aGk=","qos":0,"retain":false,"created":"2023-11-14T22:13:20.25Z",)"
            R"("expires":"0001-01-01T00:00:00Z"})");
  auto back = MessageFromJSON(nlohmann::json(m));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(IsZero(back->Expires));
}

TEST(MessageJSON, FullRoundTrip) {
  Message m;
  m.Topic = "x";
  // The explicit length keeps the leading NUL byte, where a plain C string would end.
  std::string bin("\x00\xff\x10 binary", 10);
  m.Payload = mqtt::Bytes::Copy(bin);
  m.QoS = 2;
  m.Retain = true;
  m.Props.emplace();
  m.Props->MessageExpiry = 100;
  m.Props->CorrelationData = mqtt::Bytes::Copy(std::string_view("cid"));
  // Both entries share a key, so storing them by key name would lose one.
  m.Props->User = {{"k", "v"}, {"k", "w"}};
  m.Props->SubscriptionIDs = {3, 4};
  m.Created = Time{} + seconds(1700000000) + std::chrono::nanoseconds(123456789);
  m.Expires = m.Created + seconds(100);
  m.Origin = "client-1";
  auto j = nlohmann::json(m);
  EXPECT_EQ(j["origin"], "client-1");
  EXPECT_EQ(j["expires"], "2023-11-14T22:15:00.123456789Z");
  EXPECT_TRUE(j["properties"].is_object());
  auto back = MessageFromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, m);
}

TEST(MessageJSON, Base64Payloads) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},    {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, enc] : vectors) {
    Message m;
    m.Topic = "t";
    m.Payload = mqtt::Bytes::Copy(std::string_view(plain));
    EXPECT_EQ(nlohmann::json(m)["payload"], enc);
    auto back = MessageFromJSON(nlohmann::json{{"topic", "t"}, {"payload", enc}});
    ASSERT_TRUE(back) << enc;
    EXPECT_EQ(back->Payload.view(), plain);
  }
}

TEST(MessageJSON, RefusesBadInput) {
  // Each entry is valid JSON, so the refusal comes from MessageFromJSON and not from parse. In a
  // raw string \n stays an escape, which the JSON parser turns into a real newline inside the
  // payload.
  const char* bad[] = {
      R"("text")",
      R"({})",
      R"({"topic":""})",
      R"({"topic":"a/#"})",
      R"({"topic":7})",
      R"({"topic":"t","payload":"Zg="})",
      R"({"topic":"t","payload":"Z==="})",
      R"({"topic":"t","payload":"Zm9v YmFy"})",
      R"({"topic":"t","payload":"Zm=v"})",
      R"({"topic":"t","payload":"Zm9v\n"})",
      R"({"topic":"t","payload":[1,2]})",
      R"({"topic":"t","qos":3})",
      R"({"topic":"t","qos":-1})",
      R"({"topic":"t","qos":1.5})",
      R"({"topic":"t","qos":18446744073709551615})",
      R"({"topic":"t","retain":"yes"})",
      R"({"topic":"t","created":"yesterday"})",
      R"({"topic":"t","created":"9999-01-01T00:00:00Z"})",
      R"({"topic":"t","expires":"0001-01-02T00:00:00Z"})",
      R"({"topic":"t","expires":12})",
      R"({"topic":"t","origin":5})",
      R"({"topic":"t","properties":{"messageExpiry":"soon"}})",
  };
  for (auto text : bad) {
    auto r = MessageFromJSON(nlohmann::json::parse(text));
    EXPECT_FALSE(r) << text;
    // EXPECT_FALSE does not stop the test, so error() is read only when there is one.
    if (!r) {
      EXPECT_TRUE(r.error().Text().starts_with("message: ")) << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace qyl::broker
