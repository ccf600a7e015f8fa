// The bridge's messages from the page and its answers back, and which links may leave the window.
#include "platform/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include "platform/link_rule.hpp"

namespace quarvel {
namespace {

const std::string kToken = std::string(64, 'c');

Result<BridgeMessage> read(std::string_view json) { return read_bridge_message(kToken + std::string(json), kToken); }

TEST(BridgeProtocol, ReadsEachKindOfMessage) {
  auto call = read(R"({"kind":"invoke","cmd":"bootstrap","args":{"accessId":"a"}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->kind, BridgeMessageKind::invoke);
  EXPECT_EQ(call->command, "bootstrap");
  EXPECT_EQ(call->args, (Json{{"accessId", "a"}}));

  auto bare = read(R"({"kind":"invoke","cmd":"mark_ready"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, Json::object()) << "absent arguments are an empty object";
  auto odd = read(R"({"kind":"invoke","cmd":"x","args":[1]})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->args, Json::array({1})) << "arguments are passed on as sent; the command decides";

  auto confirm = read(R"({"kind":"confirm","text":"确定？"})");
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->kind, BridgeMessageKind::confirm);
  EXPECT_EQ(confirm->text, "确定？");
  auto open = read(R"({"kind":"open","url":"https://example.com/"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, BridgeMessageKind::open);
  EXPECT_EQ(open->text, "https://example.com/");
}

TEST(BridgeProtocol, RefusesWhatIsNotABridgeMessage) {
  for (const char* bad : {"", "bootstrap", "[]", R"({"cmd":"x"})", R"({"kind":1,"cmd":"x"})",
                          R"({"kind":"invoke"})", R"({"kind":"emit","cmd":"x"})", R"({"kind":"alert"})",
                          R"({"kind":"open","url":5})", " {\"kind\":\"invoke\",\"cmd\":\"x\"} x"}) {
    auto parsed = read(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), "malformed bridge message") << bad;
  }
  // Only white space may follow the JSON, and a NUL character is not white space.
  auto after_nul = read(std::string(R"({"kind":"invoke","cmd":"mark_ready"})") + std::string("\0 junk {{{", 10));
  ASSERT_FALSE(after_nul);
  EXPECT_EQ(after_nul.error(), "malformed bridge message");
}

TEST(BridgeProtocol, TheTokenAndTheSizeAreCheckedBeforeAnyJsonIsRead) {
  const std::string call = R"({"kind":"invoke","cmd":"mark_ready","args":{}})";
  const std::string refused = "refused: only the local page of window \"main\" may ask for this";
  struct Case {
    std::string name;
    std::string text;
  };
  const Case strangers[] = {
      {"no token", call},
      {"a guessed token", std::string(64, 'a') + call},
      {"the token cut short", kToken.substr(1) + call},
      {"the token after the JSON", call + kToken},
      {"the token inside the JSON", R"({"token":")" + kToken + R"(","kind":"invoke","cmd":"mark_ready"})"},
      {"nothing", ""},
      // What a frame of another origin posted to flood the core: never parsed.
      {"20 MB of brackets", std::string(20'000'000, '[')},
  };
  for (const auto& c : strangers) {
    auto refusal = read_bridge_message(c.text, kToken);
    ASSERT_FALSE(refusal) << c.name;
    EXPECT_EQ(refusal.error(), refused) << c.name;
  }
  auto without_any_token = read_bridge_message(call, "");
  ASSERT_FALSE(without_any_token) << "no token was ever handed out";
  EXPECT_EQ(without_any_token.error(), refused);

  // The largest argument of any command (45 MiB of Base64 for workspace_export, with a
  // file name of 100 characters each escaped to six bytes) passes the size check: this
  // one is refused only for the comma its JSON lacks, found before the data is read.
  const std::string largest = kToken + R"({"kind":"invoke","cmd":"workspace_export","args":{"accessId":")" +
                              std::string(36, 'a') + R"(" "filename":")" + std::string(600, 'n') + R"(","data":")" +
                              std::string(47'185'920, 'A') + R"("}})";
  auto read = read_bridge_message(largest, kToken);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "malformed bridge message");
  // A message of exactly the cap is read (and, all brackets, refused at its 128th
  // level); one byte more is not read at all.
  const std::size_t cap = 47'185'920 + 65'536;
  auto at_cap = read_bridge_message(kToken + std::string(cap - kToken.size(), '['), kToken);
  ASSERT_FALSE(at_cap);
  EXPECT_EQ(at_cap.error(), "malformed bridge message");
  auto over_cap = read_bridge_message(kToken + std::string(cap - kToken.size() + 1, '['), kToken);
  ASSERT_FALSE(over_cap);
  EXPECT_EQ(over_cap.error(), "bridge message too large");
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
