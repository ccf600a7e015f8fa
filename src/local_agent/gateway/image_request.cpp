/*
 * Asks the model gateway for one picture and classifies the reply. request_image checks the
 * prompt, size, session and cookie, then builds a POST with the account header and the operation
 * id as its idempotency key; if any check fails, nothing is sent. After sending, a 200 or 201 goes
 * to read_picture, known statuses map to fixed texts, and any other status goes to
 * service_refusal. unconfirmed covers every outcome after which a picture may exist.
 */
#include "local_agent/gateway/image_request.hpp"

#include <algorithm>
#include <optional>

#include "auth/require_session.hpp"
#include "auth/service_url.hpp"
#include "common/hashes.hpp"
#include "common/http_client.hpp"
#include "local_agent/gateway/model_request.hpp"
#include "local_agent/image/image_prompt.hpp"
#include "local_agent/image/image_size.hpp"

namespace quarvel {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kServiceMessagePrefix = "图片生成";
// A service message is passed on only within these byte bounds and with kServiceMessagePrefix;
// anything else counts as unconfirmed.
constexpr std::size_t kMinServiceMessageBytes = 12;
constexpr std::size_t kMaxServiceMessageBytes = 600;

std::unexpected<std::string> unconfirmed() { return fail(std::string(kImageUnconfirmed)); }

std::optional<std::string_view> status_text(int status) {
  switch (status) {
    case 400:
    case 422:
      return kImageInputRefused;
    case 401:
      return kImageSignInAgain;
    case 402:
      return kImageQuotaExhausted;
    case 403:
      return kImageNotAllowed;
    case 404:
      return kImageNotOffered;
    case 429:
      return kImageTooFrequent;
    default:
      return std::nullopt;
  }
}

// The whole body within kMaxImageReplyBytes; none when reading fails or it is longer.
std::optional<std::string> read_body(HttpStream& stream, const std::stop_token& cancel,
                                     SteadyClock::time_point deadline) {
  std::string body;
  for (;;) {
    auto piece = stream.next(cancel, deadline);
    if (!piece) return std::nullopt;
    // An error result means a failed read; an empty piece marks the end of the stream.
    if (!*piece) return body;
    // The piece is compared against the remaining allowance, so the sum never overflows; a piece
    // that would take the body past kMaxImageReplyBytes abandons the read.
    if ((*piece)->size() > kMaxImageReplyBytes - body.size()) return std::nullopt;
    body.append(**piece);
  }
}

// The service's own refusal of another status: a "message" the user may be shown.
Result<std::string> service_refusal(HttpStream& stream, const std::stop_token& cancel,
                                    SteadyClock::time_point deadline) {
  auto body = read_body(stream, cancel, deadline);
  if (!body) return unconfirmed();
  auto reply = parse_json(*body);
  if (!reply || !reply->is_object()) return unconfirmed();
  const auto message = reply->find("message");
  if (message == reply->end() || !message->is_string()) return unconfirmed();
  const auto& text = message->get_ref<const std::string&>();
  if (text.size() < kMinServiceMessageBytes || text.size() > kMaxServiceMessageBytes ||
      !text.starts_with(kServiceMessagePrefix)) {
    return unconfirmed();
  }
  // Even an accepted service message is returned as a failure, becoming the tool's text.
  return fail(text);
}

Result<std::string> read_picture(AuthState& auth, std::string_view access_id, HttpStream& stream,
                                 const std::stop_token& cancel, SteadyClock::time_point deadline) {
  auto body = read_body(stream, cancel, deadline);
  if (!body) return unconfirmed();
  // The picture counts only for the session that asked for it, still signed in.
  if (!require_session(auth, access_id)) return unconfirmed();
  auto reply = parse_json(*body);
  // The raw body is freed once parsed, so it and the decoded PNG, each up to 32 MiB, are not held
  // together.
  body.reset();
  if (!reply || !reply->is_object()) return unconfirmed();
  const auto image = reply->find("image");
  if (image == reply->end() || !image->is_string()) return unconfirmed();
  auto png = base64_decode(image->get_ref<const std::string&>());
  // Only decoded data that starts with the 8-byte PNG signature counts as a picture.
  if (!png || !png->starts_with(kPngSignature)) return unconfirmed();
  return std::move(*png);
}

}  // namespace

Result<std::string> request_image(AuthState& auth, std::string_view access_id, std::string_view operation_id,
                                  const Json& arguments, std::stop_token cancel, SteadyClock::time_point deadline) {
  auto prompt = check_image_prompt(arguments);
  if (!prompt) return fail(prompt.error());
  auto size = parse_image_size(arguments);
  if (!size) return fail(size.error());

  auto store = require_session(auth, access_id);
  if (!store) return fail(store.error());
  auto cookie = session_cookie(auth, access_id);
  if (!cookie) return fail(cookie.error());
  // A session without a cookie gets the sign-in text, not the unconfirmed one, since nothing has
  // been sent yet.
  if (!*cookie) return fail(std::string(kSignInRequired));
  if (!is_header_field_value(**cookie)) return fail(std::string(kSessionCookieInvalid));
  const Result<HttpClient>& client = model_client();
  if (!client) return fail(client.error());
  auto url = service_url(auth, kImagesPath, ServiceOrigin::model_gateway);
  if (!url) return fail(url.error());

  // The cookie is a secret: this request is never logged.
  HttpRequest request("POST", std::move(*url));
  request.headers = {{"Cookie", std::move(**cookie)}, {"Accept", "application/json"}};
  with_account_header(request, (*store)->user_id);
  request.headers.emplace_back("Idempotency-Key", std::string(operation_id));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = write_json(Json{{"prompt", std::move(*prompt)}, {"size", std::move(*size)}});
  // Releases the account store before blocking on the network.
  store->reset();
  const auto now = SteadyClock::now();
  // A deadline nearer than the 180 s call limit shortens this request's timeout, rounded up and
  // never negative: 2.3 s left gives 2,300 ms, and a past deadline gives 0.
  if (deadline < now + kModelCallTimeout) {
    request.timeout = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - now, SteadyClock::duration{}));
  }

  auto opened = client->open(std::move(request), cancel);
  // A failed open may still have reached the gateway, so it is unconfirmed rather than a plain
  // failure.
  if (!opened) return unconfirmed();
  const int status = opened->status();
  if (status == 200 || status == 201) return read_picture(auth, access_id, *opened, cancel, deadline);
  if (auto text = status_text(status)) return fail(std::string(*text));
  return service_refusal(*opened, cancel, deadline);
}

}  // namespace quarvel
