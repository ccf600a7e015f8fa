// Image requests against the stand-in gateway: what is sent, the status table, the
// service's own messages, the 32 MiB cap, the replies whose outcome nobody can know, and
// the session checked again once the picture has arrived.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "common/hashes.hpp"
#include "common/ids.hpp"
#include "local_agent/gateway_fixture.hpp"
#include "local_agent/gateway/image_request.hpp"
#include "local_agent/image/image_texts.hpp"
#include "support/closed_port.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/raw_http_listener.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using fake::GatewayReply;
namespace texts = test::texts;

// Cap on a reply body, 32 × 1024 × 1024 bytes. The cap cases below build bodies of exactly this
// length and of one byte more, so they test whether the limit is inclusive.
constexpr std::size_t kCap = 33'554'432;

// Every scripted reply claims a JSON content type whatever its body holds, so the "not json" cases
// test how the body is read, not the header.
GatewayReply json_reply(int status, std::string body) {
  GatewayReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = std::move(body);
  return reply;
}
// A JSON body made exactly `size` bytes long by white space after the value.
std::string padded(std::string json, std::size_t size) {
  // A body already at or above size comes back unchanged. Otherwise, for example, a 30-byte
  // message padded to kCap gets kCap − 30 trailing spaces, which a JSON parser skips.
  if (json.size() < size) json.append(size - json.size(), ' ');
  return json;
}
// The text is spliced in without escaping, so callers pass only Base64-like text with no quotes or
// backslashes.
std::string image_json(std::string_view base64) { return R"({"image":")" + std::string(base64) + R"("})"; }
// Unlike image_json, this goes through write_json, so any message text is escaped by the JSON
// writer.
std::string message_json(std::string_view message) { return write_json(Json{{"message", message}}); }

class ImageRequest : public test::GatewayTest {
 protected:
  // Defaults to the prompt 橘猫 with no size and a fresh operation id on each call. Passing an
  // operation explicitly reuses one idempotency key across calls.
  Result<std::string> request(const Json& arguments = Json{{"prompt", "橘猫"}}, const std::string& operation = {}) {
    return request_image(auth(), access_id_, operation.empty() ? new_uuid_text() : operation, arguments);
  }
  // Scripts exactly one reply and flattens the result to one string, either a byte count or the
  // error text, so each table case needs only one comparison.
  std::string outcome(GatewayReply reply) {
    gateway_->script_image(std::move(reply));
    auto png = request();
    return png ? "picture of " + std::to_string(png->size()) + " bytes" : png.error();
  }
  // The picture expected for the default prompt at the default size, compared byte for byte with
  // what request returns.
  const std::string png_ = fake::stand_in_png("橘猫");
};

TEST_F(ImageRequest, TheStandInDrawsThePrompt) {
  // Spaces and a newline surround the prompt. The recorded body below shows that only the trimmed
  // prompt is sent.
  auto png = request(Json{{"prompt", "  橘猫\n"}});
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ(*png, png_) << "the prompt is trimmed before it is sent";
  // The result must begin with the eight-byte PNG signature.
  EXPECT_TRUE(png->starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)));
  // A wide size gives a picture of 96 by 64, the same 3:2 ratio as 1536x1024.
  auto wide = request(Json{{"prompt", "橘猫"}, {"size", "1536x1024"}});
  ASSERT_TRUE(wide.has_value()) << wide.error();
  EXPECT_EQ(*wide, fake::stand_in_png("橘猫", 96, 64));

  const auto seen = gateway_->image_requests();
  ASSERT_EQ(seen.size(), 2u);
  // With no size in the arguments, the body carries 1024x1024, and prompt is written before size.
  EXPECT_EQ(seen[0].body, R"({"prompt":"橘猫","size":"1024x1024"})");
  EXPECT_EQ(seen[1].body, R"({"prompt":"橘猫","size":"1536x1024"})");
  EXPECT_EQ(seen[0].cookie, "sessionId=test-session");
  EXPECT_EQ(seen[0].account_id, "user-1");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // requests() records every call to the gateway, so a total of two means nothing was sent besides
  // the two image requests.
  EXPECT_TRUE(gateway_->requests().size() == 2u) << "no chat call";
}

TEST_F(ImageRequest, SendsTheHeadersInTheirOrder) {
  // The raw listener answers with a fixed HTTP reply and keeps the request bytes as sent, so
  // header order and spelling are checked before any parsing.
  test::RawHttpListener raw(test::raw_http_answer("application/json", image_json(base64_encode(png_))));
  point_gateway_at(raw.base_url());
  const std::string operation = new_uuid_text();
  auto png = request(Json{{"prompt", "橘猫"}}, operation);
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ(*png, png_);

  const auto requests = raw.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0];
  EXPECT_TRUE(head.starts_with("POST /derudav/agent/v1/images HTTP/1.1\r\n")) << head;
  // Each expected line carries its leading CRLF, so a match is a whole header line and not part of
  // another value.
  const std::vector<std::string> in_order = {
      "\r\nCookie: sessionId=test-session\r\n", "\r\nAccept: application/json\r\n",
      "\r\nX-Quarvel-Account-Id: user-1\r\n", "\r\nIdempotency-Key: " + operation + "\r\n",
      "\r\nContent-Type: application/json\r\n"};
  // Each field must come after the one before it. Starting at 0 also puts the first field after
  // the request line.
  std::size_t last = 0;
  for (const auto& field : in_order) {
    const auto at = head.find(field);
    ASSERT_NE(at, std::string::npos) << field << " in\n" << head;
    EXPECT_GT(at, last) << field << " out of order in\n" << head;
    last = at;
  }
  // The JSON body comes last, after the headers.
  EXPECT_TRUE(head.ends_with(R"({"prompt":"橘猫","size":"1024x1024"})")) << head;
}

TEST_F(ImageRequest, OneOperationSendsOneKeyAndGetsOneAnswer) {
  // Two replies are queued in order. If the repeated key fetched a new reply, the second call
  // would get the "second" picture.
  gateway_->script_image(fake::image_reply(fake::stand_in_png("first")));
  gateway_->script_image(fake::image_reply(fake::stand_in_png("second")));
  const std::string operation = new_uuid_text();
  EXPECT_EQ(request(Json{{"prompt", "橘猫"}}, operation), fake::stand_in_png("first"));
  // The same operation again: the answer is the first picture, so the second scripted reply is
  // left for the next, different key.
  EXPECT_EQ(request(Json{{"prompt", "橘猫"}}, operation), fake::stand_in_png("first"));
  EXPECT_EQ(request(Json{{"prompt", "橘猫"}}), fake::stand_in_png("second"));
  const auto seen = gateway_->image_requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].idempotency_key, operation);
  EXPECT_EQ(seen[1].idempotency_key, operation);
  EXPECT_NE(seen[2].idempotency_key, operation);
}

TEST_F(ImageRequest, StatusesTheServiceAnswers) {
  const std::string image = image_json(base64_encode(png_));
  struct Case {
    const char* name;
    GatewayReply reply;
    std::string expected;
  };
  // 200 and 201 are success. A 202 is unconfirmed even with a picture in its body. 400 and 422
  // both give the one refusal text, whether or not the body holds a readable message.
  const std::vector<Case> cases = {
      {"200", json_reply(200, image), "picture of " + std::to_string(png_.size()) + " bytes"},
      {"201", json_reply(201, image), "picture of " + std::to_string(png_.size()) + " bytes"},
      {"202 with a picture", json_reply(202, image), std::string(texts::kImageUnconfirmed)},
      {"400", json_reply(400, message_json("图片生成参数有误，请修改")), std::string(texts::kImageInputRefused)},
      {"422", json_reply(422, "not json"), std::string(texts::kImageInputRefused)},
      {"401", json_reply(401, "{}"), std::string(texts::kImageSignInAgain)},
      {"402", json_reply(402, "{}"), std::string(texts::kImageQuotaExhausted)},
      {"403", json_reply(403, "{}"), std::string(texts::kImageNotAllowed)},
      {"404", json_reply(404, "{}"), std::string(texts::kImageNotOffered)},
      {"429", json_reply(429, "{}"), std::string(texts::kImageTooFrequent)},
  };
  // The case name is printed on failure, so it shows which row broke.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.reply), c.expected) << c.name;
}

TEST_F(ImageRequest, OtherStatusesPassOnlyTheServicesOwnMessage) {
  // Four characters of three UTF-8 bytes each. This prefix alone is the shortest message the table
  // passes on.
  const std::string shortest = "图片生成";  // 12 bytes
  // 12 + 588 = 600 bytes, the longest message passed on. The 601-byte case adds one more "a".
  const std::string longest = "图片生成" + std::string(588, 'a');
  ASSERT_EQ(shortest.size(), 12u);
  ASSERT_EQ(longest.size(), 600u);
  struct Case {
    const char* name;
    GatewayReply reply;
    std::string expected;
  };
  const std::string unknown(texts::kImageUnconfirmed);
  // For any other status, the message is passed on only if it is text, starts with 图片生成 and is 12
  // to 600 bytes long. The cap rows show that the padding counts too: kCap bytes still pass and
  // kCap + 1 does not, with the same message.
  const std::vector<Case> cases = {
      {"12 bytes", json_reply(500, message_json(shortest)), shortest},
      {"600 bytes", json_reply(500, message_json(longest)), longest},
      {"601 bytes", json_reply(500, message_json(longest + "a")), unknown},
      {"another beginning", json_reply(500, message_json("服务繁忙，图片生成稍后再试")), unknown},
      {"a 503", json_reply(503, message_json("图片生成队列已满，请稍后")), "图片生成队列已满，请稍后"},
      {"no message", json_reply(500, R"({"error":"图片生成失败了"})"), unknown},
      {"message not text", json_reply(500, R"({"message":12})"), unknown},
      {"not JSON", json_reply(500, "图片生成失败"), unknown},
      {"a JSON array", json_reply(500, R"(["图片生成失败了"])"), unknown},
      {"the cap exactly", json_reply(500, padded(message_json("图片生成失败了"), kCap)), "图片生成失败了"},
      {"one byte past the cap", json_reply(500, padded(message_json("图片生成失败了"), kCap + 1)), unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.reply), c.expected) << c.name;
}

TEST_F(ImageRequest, UnusableSuccessfulRepliesAreUnknown) {
  const std::string base64 = base64_encode(png_);
  // The start of a JFIF file: the image marker, then APP0 up to its densities.
  const std::string jpeg = "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01"s;
  // A raw line break eight characters into the Base64 text.
  std::string spaced = base64;
  spaced.insert(8, "\n");
  // The PNG has 8 + 2 bytes here: its last group has unused bits, which are set.
  const std::string short_png = "\x89PNG\r\n\x1a\n\x01\x02"s;
  std::string non_canonical = base64_encode(short_png);
  ASSERT_TRUE(non_canonical.ends_with("="));
  non_canonical[non_canonical.size() - 2] = 'J';  // "I" -> "J": a low bit that is not part of any byte
  // The altered text must fail to decode on its own, so the case below tests how the reply is
  // handled, not how the encoder behaves.
  ASSERT_FALSE(base64_decode(non_canonical).has_value());
  // The same bytes with their "=" padding removed.
  std::string unpadded = base64_encode(short_png);
  while (unpadded.ends_with("=")) unpadded.pop_back();

  GatewayReply dropped = json_reply(200, image_json(base64));
  // The connection is closed after 40 bytes of the reply, so the picture never arrives in full.
  dropped.drop_after_bytes = 40;
  const std::string unknown(texts::kImageUnconfirmed);
  struct Case {
    const char* name;
    GatewayReply reply;
    std::string expected;
  };
  // Eight bytes, exactly the PNG signature, already count as a picture, while seven do not: the
  // check is on the signature, not on a whole image. A JPEG decodes cleanly but is refused for
  // lacking that signature.
  const std::vector<Case> cases = {
      {"a JPEG", json_reply(200, image_json(base64_encode(jpeg))), unknown},
      {"seven PNG bytes", json_reply(200, image_json(base64_encode(short_png.substr(0, 7)))), unknown},
      {"eight PNG bytes", json_reply(200, image_json(base64_encode(short_png.substr(0, 8)))), "picture of 8 bytes"},
      {"non-canonical padding", json_reply(200, image_json(non_canonical)), unknown},
      {"no padding", json_reply(200, image_json(unpadded)), unknown},
      {"a line break in the Base64", json_reply(200, image_json(spaced)), unknown},
      {"URL-safe alphabet", json_reply(200, image_json(base64url_encode(png_))), unknown},
      {"not JSON", json_reply(200, "not json"), unknown},
      {"no image", json_reply(200, R"({"url":"https://example.com/a.png"})"), unknown},
      {"image not text", json_reply(200, R"({"image":["a"]})"), unknown},
      {"a dropped connection", dropped, unknown},
      {"the cap exactly", json_reply(200, padded(image_json(base64), kCap)),
       "picture of " + std::to_string(png_.size()) + " bytes"},
      {"one byte past the cap", json_reply(200, padded(image_json(base64), kCap + 1)), unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.reply), c.expected) << c.name;
}

TEST_F(ImageRequest, TheUnknownTextIsExactly) {
  // 69 bytes: the 9 ASCII bytes of "UNKNOWN: " plus 20 three-byte characters. This pins the
  // constant against any changed character.
  EXPECT_EQ(texts::kImageUnconfirmed.size(), 69u);
  test::ClosedPort closed;
  // Nothing listens on this port, so the connection is refused before any byte is sent. That still
  // gives the unconfirmed text rather than a separate network error.
  point_gateway_at("http://127.0.0.1:" + std::to_string(closed.port()) + "/");
  auto refused = request();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "UNKNOWN: 图片生成结果未确认，请在账户用量中核对。");
}

TEST_F(ImageRequest, NothingIsSentWithoutASessionOrAValidRequest) {
  struct Case {
    const char* name;
    Json arguments;
    std::string access_id;
    std::string_view error;
  };
  // Each case fails before the gateway is reached: an accessId other than the signed-in one asks
  // for sign-in, and the prompt and size checks need no network.
  const std::vector<Case> cases = {
      {"another accessId", Json{{"prompt", "橘猫"}}, new_uuid_text(), "AUTH_REQUIRED: 请先登录Quarvel"},
      {"blank prompt", Json{{"prompt", " \n"}}, access_id_, texts::kImagePromptRule},
      {"size in capitals", Json{{"prompt", "橘猫"}, {"size", "1024X1024"}}, access_id_, texts::kImageSizeInvalid},
  };
  for (const Case& c : cases) {
    // request_image is called directly because the fixture's request() always uses access_id_.
    EXPECT_EQ(test::error_of(request_image(auth(), c.access_id, new_uuid_text(), c.arguments)), c.error) << c.name;
  }
  EXPECT_TRUE(gateway_->image_requests().empty());
}

TEST_F(ImageRequest, ASessionWithoutAUsableCookieSendsNothing) {
  // Replaces the session cookie inside the locked auth slot, so the next request reads the new
  // value.
  const auto set_cookie = [&](std::optional<std::string> cookie) {
    auto slot = auth().slot.lock();
    ASSERT_TRUE(slot.has_value());
    (*slot)->cookie = std::move(cookie);
  };
  // With no cookie at all, the session counts as signed out.
  set_cookie(std::nullopt);
  EXPECT_EQ(test::error_of(request()), "AUTH_REQUIRED: 请先登录Quarvel");
  // A cookie containing CR LF would add a line to the request head. It is refused with its own
  // text, and nothing is sent.
  set_cookie("sessionId=a\r\nX-Evil: 1");
  EXPECT_EQ(test::error_of(request()), texts::kSessionCookieInvalid);
  EXPECT_TRUE(gateway_->image_requests().empty());
}

TEST_F(ImageRequest, ASignInThatLapsesWhileThePictureArrivesLeavesItUnknown) {
  GatewayReply held = fake::image_reply(png_);
  // The reply pauses after 5 bytes until release_holds is called.
  held.hold_after_bytes = 5;
  gateway_->script_image(held);
  // Runs on another thread so this one can move the clock while the request waits for the rest of
  // the reply.
  auto pending = std::async(std::launch::async, [&] { return request(); });
  // Waiting until the gateway holds the reply makes the 300 s advance fall mid-transfer, not
  // before the request starts.
  ASSERT_TRUE(test::eventually([&] { return gateway_->holding() == 1; }));
  clock_.advance(300s);
  gateway_->release_holds();
  // The session is checked again once the whole picture is in hand. Since it has lapsed, the
  // outcome is unconfirmed rather than the picture.
  EXPECT_EQ(pending.get(), std::unexpected(std::string(texts::kImageUnconfirmed)));
}

}  // namespace
}  // namespace quarvel
