// The bridge's messages from the page and its answers back, and which links may leave the window.
#include "platform/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include "platform/link_rule.hpp"

namespace quarvel {
namespace {

TEST(BridgeProtocol, ReadsEachKindOfMessage) {
  auto call = parse_bridge_message(R"({"token":"t","kind":"invoke","cmd":"bootstrap","args":{"accessId":"a"}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->kind, BridgeMessageKind::invoke);
  EXPECT_EQ(call->token, "t");
  EXPECT_EQ(call->command, "bootstrap");
  EXPECT_EQ(call->args, (Json{{"accessId", "a"}}));

  auto bare = parse_bridge_message(R"({"token":"t","kind":"invoke","cmd":"mark_ready"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, Json::object()) << "absent arguments are an empty object";
  auto odd = parse_bridge_message(R"({"token":"t","kind":"invoke","cmd":"x","args":[1]})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->args, Json::array({1})) << "arguments are passed on as sent; the command decides";

  auto confirm = parse_bridge_message(R"({"token":"t","kind":"confirm","text":"确定？"})");
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->kind, BridgeMessageKind::confirm);
  EXPECT_EQ(confirm->text, "确定？");
  auto open = parse_bridge_message(R"({"token":"t","kind":"open","url":"https://example.com/"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, BridgeMessageKind::open);
  EXPECT_EQ(open->text, "https://example.com/");
}

TEST(BridgeProtocol, RefusesWhatIsNotABridgeMessage) {
  for (const char* bad : {"", "bootstrap", "[]", R"({"kind":"invoke","cmd":"x"})", R"({"token":1,"kind":"invoke","cmd":"x"})",
                          R"({"token":"t","cmd":"x"})", R"({"token":"t","kind":"invoke"})",
                          R"({"token":"t","kind":"emit","cmd":"x"})", R"({"token":"t","kind":"alert"})",
                          R"({"token":"t","kind":"open","url":5})"}) {
    auto parsed = parse_bridge_message(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), kMalformedBridgeMessage) << bad;
  }
}

TEST(BridgeProtocol, TokensAreFreshAndMatchOnlyExactly) {
  const auto token = new_bridge_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, new_bridge_token());
  EXPECT_TRUE(token_matches(token, token));
  EXPECT_FALSE(token_matches(token, token.substr(1)));
  EXPECT_FALSE(token_matches(token, token + "0"));
  EXPECT_FALSE(token_matches(token, std::string(64, '0')));
  EXPECT_FALSE(token_matches("", "")) << "no token was ever handed out";
}

TEST(BridgeProtocol, AnswersAreOneEnvelopePerOutcome) {
  EXPECT_EQ(reply_envelope(Answer(Json{{"b", 1}, {"a", "中"}})), R"({"ok":{"a":"中","b":1}})");
  EXPECT_EQ(reply_envelope(Answer(Json(nullptr))), R"({"ok":null})");
  EXPECT_EQ(reply_envelope(Answer(RawBytes{{0x00, 0xff, 0x10}})), R"({"okBytes":"AP8Q"})");
  EXPECT_EQ(reply_envelope(Rejection{Json("AUTH_REQUIRED: 请先登录Quarvel")}), R"({"err":"AUTH_REQUIRED: 请先登录Quarvel"})");
}

TEST(LinkRule, OpensOnlyWebMailAndPhoneAddresses) {
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.com/docs?a=1#x", true}, {"http://127.0.0.1:8080/", true}, {"HTTPS://EXAMPLE.COM/", true},
      {"mailto:someone@example.com", true},      {"tel:+86-10-1234", true},         {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},            {"quarvel://localhost/", false},   {"ftp://example.com/", false},
      {"https://", false},                       {"mailto:", false},                {"https://a b.com/", false},
      {"https://example.com/\n--arg", false},    {"example.com", false},            {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_link(c.url), c.opens) << c.url;
}

}  // namespace
}  // namespace quarvel
