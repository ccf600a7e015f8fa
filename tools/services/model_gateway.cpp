/*
 * Plays a chat-completions and image gateway on the host's HTTP server for tests. handle() logs
 * each request, then picks a reply under mutex_. That reply is one stored earlier under the same
 * path and Idempotency-Key, else the next scripted reply for that route, else a default built from
 * the body. Default chat replies are event streams of completion chunks: a tool call for each
 * "[[tool:NAME {json}]]" marker of the last user message not yet answered, otherwise fixed text.
 * Default images are small PNGs coloured from the prompt's SHA-256. A reply can be delayed, held
 * until release_holds(), written in pieces or cut off after some bytes.
 */
#include "services/model_gateway.hpp"

#include <png.h>

#include <algorithm>
#include <array>

#include "common/hashes.hpp"

namespace quarvel::fake {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kToolMarker = "[[tool:";
constexpr std::string_view kDefaultAnswer[] = {"好的，", "这是模拟网关", "的回答。"};
constexpr std::string_view kAfterToolAnswer[] = {"已", "完成", "。"};

// A complete, unstreamed JSON reply; the body is the compact dump.
GatewayReply json_reply(int status, const Json& body) {
  GatewayReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = body.dump();
  return reply;
}

// String content is returned as it is. Array content joins the "text" strings of its parts and
// skips other parts. Anything else gives "".
std::string message_text(const Json& message) {
  if (!message.is_object()) return {};
  auto content = message.find("content");
  if (content == message.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (content->is_array()) {
    for (const Json& part : *content) {
      if (part.is_object() && part.contains("text") && part["text"].is_string()) {
        text += part["text"].get<std::string>();
      }
    }
  }
  return text;
}

// False for a non-object message or a role that is missing or not a string.
bool has_role(const Json& message, std::string_view role) {
  return message.is_object() && message.contains("role") && message["role"].is_string() &&
         message["role"].get_ref<const std::string&>() == role;
}

// The first "[[tool:NAME {json}]]" from `from` on: the name, the arguments' compact text and
// where the marker ends.
struct ToolMarker {
  std::string name;
  std::string arguments;
  std::size_t end = 0;
};
// The name runs from just after "[[tool:" to the first space. No space, or a space right after the
// prefix, gives no marker.
std::optional<ToolMarker> tool_marker(const std::string& text, std::size_t from) {
  const auto start = text.find(kToolMarker, from);
  if (start == std::string::npos) return std::nullopt;
  const auto name_at = start + kToolMarker.size();
  const auto space = text.find(' ', name_at);
  if (space == std::string::npos || space == name_at) return std::nullopt;
  // The first "]]" after which the text between parses as JSON ends the marker.
  for (auto end = text.find("]]", space); end != std::string::npos; end = text.find("]]", end + 1)) {
    // Parsing without exceptions marks failures as discarded. In [[tool:f {"a":"]]"}]] the first
    // "]]" leaves {"a":" and fails, and the last gives {"a":"]]"}. The arguments are dumped again,
    // so { "a" : 1 } becomes {"a":1}.
    Json arguments = Json::parse(text.begin() + static_cast<std::ptrdiff_t>(space + 1),
                                 text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (!arguments.is_discarded()) return ToolMarker{text.substr(name_at, space - name_at), arguments.dump(), end + 2};
  }
  return std::nullopt;
}

// Every marker of the text, in order.
std::vector<ToolMarker> tool_markers(const std::string& text) {
  std::vector<ToolMarker> markers;
  // Each search starts where the previous marker ended, so markers never overlap. The loop stops
  // at the first text that fails as a marker, and any markers after it are lost.
  for (auto marker = tool_marker(text, 0); marker; marker = tool_marker(text, marker->end)) markers.push_back(*marker);
  return markers;
}

// Part `part` of `parts` nearly equal pieces, cut between characters (each piece is a JSON string).
std::string piece_of(std::string_view text, std::size_t part, std::size_t parts) {
  // Piece size is rounded up: 10 bytes in 3 parts gives size 4 and pieces [0,4), [4,8), [8,10).
  // parts must be at least 1, which tool_call_answer ensures.
  const std::size_t size = (text.size() + parts - 1) / parts;
  auto boundary = [&text](std::size_t at) {
    at = std::min(at, text.size());
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
  };
  const std::size_t begin = boundary(part * size);
  return std::string(text.substr(begin, boundary((part + 1) * size) - begin));
}

bool is_image_size(const Json& size) {
  // Only these three sizes pass; any other string or type is refused with 400 by
  // default_image_reply.
  return size.is_string() && (size == "1024x1024" || size == "1536x1024" || size == "1024x1536");
}

}  // namespace

// The same prompt and size always give the same picture.
std::string stand_in_png(std::string_view prompt, std::uint32_t width, std::uint32_t height) {
  const auto digest = sha256_digest(prompt);
  // Bands of colour across a shaded background, each band's colour from the digest.
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Splits the width into 8 vertical bands: at width 64, x = 40 is band 5. Band b takes its
      // colour from digest bytes 3b to 3b+2, which uses 24 of the 32 bytes.
      const std::size_t band = (x * 8 / std::max<std::uint32_t>(width, 1)) % 8;
      std::uint8_t* pixel = &pixels[(std::size_t{y} * width + x) * 3];
      for (std::size_t channel = 0; channel < 3; ++channel) {
        // The shade rises from 0 on the top row to just under 64 on the bottom row. It is added to
        // the digest byte, and the sum wraps modulo 256.
        const unsigned shade = y * 64 / std::max<std::uint32_t>(height, 1);
        pixel[channel] = static_cast<std::uint8_t>((digest[band * 3 + channel] + shade) & 0xff);
      }
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer, libpng only reports the size needed; the second call writes into a buffer
  // of that size. Either failure gives an empty string.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return {};
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  // Trims the buffer to the size the second call actually wrote.
  png.resize(size);
  return png;
}

GatewayReply image_reply(std::string_view image_bytes) {
  return json_reply(200, Json{{"image", base64_encode(image_bytes)}});
}

// Each line of data becomes its own data field, and a blank line ends the event. With space set
// and no crlf, "a\nb" gives "data: a\ndata: b\n\n"; empty data still gives one data field.
std::string event_stream_event(std::string_view data, EventStyle style) {
  const std::string_view end = style.crlf ? "\r\n" : "\n";
  std::string event;
  for (std::size_t at = 0;;) {
    const auto line_end = data.find('\n', at);
    event += style.space ? "data: " : "data:";
    event += data.substr(at, line_end == std::string_view::npos ? std::string_view::npos : line_end - at);
    event += end;
    if (line_end == std::string_view::npos) break;
    at = line_end + 1;
  }
  event += end;
  return event;
}

std::string event_stream(const std::vector<std::string>& data, EventStyle style) {
  std::string stream;
  for (const auto& text : data) stream += event_stream_event(text, style);
  return stream;
}

// "created" is a fixed number, so equal inputs give byte-identical chunks.
Json gateway_chunk(Json delta, Json finish_reason, std::string model, std::string id) {
  return Json{
      {"id", std::move(id)},
      {"object", "chat.completion.chunk"},
      {"created", 1735689600},
      {"model", std::move(model)},
      {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}})}};
}

// A usage chunk has empty choices, and its total is the sum of the two counts.
Json gateway_usage_chunk(std::uint64_t prompt, std::uint64_t completion, std::string model, std::string id) {
  return Json{
      {"id", std::move(id)},
      {"object", "chat.completion.chunk"},
      {"created", 1735689600},
      {"model", std::move(model)},
      {"choices", Json::array()},
      {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}}}};
}

// The stream goes: a role chunk with empty content, one chunk per piece, a "stop" chunk, then
// usage with 12 prompt tokens and one completion token per piece, then [DONE].
std::string text_answer(const std::vector<std::string>& pieces, EventStyle style, const std::string& model,
                        const std::string& id) {
  std::vector<std::string> data;
  data.push_back(gateway_chunk({{"role", "assistant"}, {"content", ""}}, nullptr, model, id).dump());
  for (const auto& piece : pieces) data.push_back(gateway_chunk({{"content", piece}}, nullptr, model, id).dump());
  data.push_back(gateway_chunk(Json::object(), "stop", model, id).dump());
  data.push_back(gateway_usage_chunk(12, pieces.size(), model, id).dump());
  data.push_back("[DONE]");
  return event_stream(data, style);
}

std::string tool_call_answer(std::string_view name, std::string_view arguments, std::size_t parts, EventStyle style,
                             const std::string& model, const std::string& id) {
  // With zero parts no fragment would carry the arguments, so at least one is sent.
  parts = std::max<std::size_t>(parts, 1);
  std::vector<std::string> data;
  // The opening chunk names call "call_1" with empty arguments. The fragments that follow, all at
  // index 0, carry pieces that concatenate to the full arguments text.
  const Json opening{
      {"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", ""}}}};
  data.push_back(
      gateway_chunk({{"role", "assistant"}, {"tool_calls", Json::array({opening})}}, nullptr, model, id).dump());
  for (std::size_t part = 0; part < parts; ++part) {
    const Json fragment{{"index", 0}, {"function", {{"arguments", piece_of(arguments, part, parts)}}}};
    data.push_back(gateway_chunk({{"tool_calls", Json::array({fragment})}}, nullptr, model, id).dump());
  }
  data.push_back(gateway_chunk(Json::object(), "tool_calls", model, id).dump());
  data.push_back(gateway_usage_chunk(12, parts, model, id).dump());
  data.push_back("[DONE]");
  return event_stream(data, style);
}

void ModelGateway::script(GatewayReply reply) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(reply));
}

void ModelGateway::script_image(GatewayReply reply) {
  std::lock_guard lock(mutex_);
  scripted_images_.push_back(std::move(reply));
}

// Sets released_all_, the flag the wait predicate checks. Waits pending now end, and so does any
// wait that starts while the flag stays set.
void ModelGateway::release_holds() {
  std::lock_guard lock(mutex_);
  released_all_ = true;
  released_.notify_all();
}

int ModelGateway::holding() const {
  std::lock_guard lock(mutex_);
  return holding_;
}

std::vector<SeenGatewayRequest> ModelGateway::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<SeenGatewayRequest> ModelGateway::image_requests() const {
  std::lock_guard lock(mutex_);
  std::vector<SeenGatewayRequest> images;
  std::ranges::copy_if(seen_, std::back_inserter(images),
                       [](const SeenGatewayRequest& seen) { return seen.path == kImagesRoute; });
  return images;
}

// Counts itself in holding_ while waiting. It returns on release or after the limit, capped at
// kHoldLimit, and reports neither.
void ModelGateway::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ++holding_;
  released_.wait_for(lock, std::min<std::chrono::milliseconds>(limit, kHoldLimit), [&] { return released_all_; });
  --holding_;
}

// Called with mutex_ held.
GatewayReply ModelGateway::default_reply(const SeenGatewayRequest& seen) {
  // Without a Cookie header the request gets 401 before its body is looked at.
  if (seen.cookie.empty()) return json_reply(401, Json{{"message", "请先登录"}});
  const Json body = Json::parse(seen.body, nullptr, false);
  // The body must be an object with a non-empty messages array, which also lets messages.back()
  // below be used.
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) {
    return json_reply(400, Json{{"message", "请求格式无效"}});
  }
  // Only these three names are echoed back; any other or missing model gets the default name.
  std::string model = "quarvel-mordane";
  if (auto given = body.find("model"); given != body.end() && given->is_string()) {
    const auto& text = given->get_ref<const std::string&>();
    if (text == "quarvel-lintra" || text == "quarvel-mordane" || text == "quarvel-sabrel") model = text;
  }
  // answers_ counts default chat replies, so ids run chatcmpl-1, chatcmpl-2 and so on; mutex_
  // being held keeps the numbers distinct.
  const std::string id = "chatcmpl-" + std::to_string(++answers_);
  const Json& messages = body["messages"];

  GatewayReply reply;
  // The last user message's markers are called one after another: as many tool results as
  // follow that message, so many of its markers are done.
  std::size_t results = 0;
  // Walks back from the newest message, counting tool results until the nearest user message. If
  // that message has two markers followed by one tool result, results is 1 and the second marker
  // is called. Once every marker has a result, the text answers below are used.
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (has_role(*message, "tool")) ++results;
    if (!has_role(*message, "user")) continue;
    const std::vector<ToolMarker> markers = tool_markers(message_text(*message));
    if (results < markers.size()) {
      // The arguments are split into 3 fragments with the default event style.
      reply.body = tool_call_answer(markers[results].name, markers[results].arguments, 3, {}, model, id);
      return reply;
    }
    break;
  }
  // A conversation that ends with a tool result gets the after-tool text, and any other
  // conversation gets the default text.
  if (has_role(messages.back(), "tool")) {
    reply.body = text_answer({std::begin(kAfterToolAnswer), std::end(kAfterToolAnswer)}, {}, model, id);
    return reply;
  }
  reply.body = text_answer({std::begin(kDefaultAnswer), std::end(kDefaultAnswer)}, {}, model, id);
  return reply;
}

// Called with mutex_ held.
GatewayReply ModelGateway::default_image_reply(const SeenGatewayRequest& seen) {
  if (seen.cookie.empty()) return json_reply(401, Json{{"message", "请先登录"}});
  const Json body = Json::parse(seen.body, nullptr, false);
  if (!body.is_object() || !body.contains("prompt") || !body["prompt"].is_string() || !body.contains("size") ||
      !is_image_size(body["size"])) {
    return json_reply(400, Json{{"message", "画面描述或尺寸无效"}});
  }
  // A small picture of the asked shape.
  const std::string& size = body["size"].get_ref<const std::string&>();
  // 1536x1024 gives 96x64, 1024x1536 gives 64x96 and 1024x1024 gives 64x64.
  const std::uint32_t width = size == "1536x1024" ? 96 : 64;
  const std::uint32_t height = size == "1024x1536" ? 96 : 64;
  return image_reply(stand_in_png(body["prompt"].get<std::string>(), width, height));
}

void ModelGateway::handle(const httplib::Request& request, httplib::Response& response) {
  // Each request is logged with its chosen headers and also with every header, whatever reply it
  // then gets.
  SeenGatewayRequest seen{request.path,
                          request.get_header_value("Cookie"),
                          request.get_header_value("Accept"),
                          request.get_header_value("Content-Type"),
                          request.get_header_value("Idempotency-Key"),
                          request.get_header_value("X-Quarvel-Account-Id"),
                          request.get_header_value("User-Agent"),
                          request.body,
                          {request.headers.begin(), request.headers.end()}};
  const bool image = seen.path == kImagesRoute;
  std::shared_ptr<const GatewayReply> reply;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
    // The key includes the path, so the same Idempotency-Key on the chat and image routes keeps
    // two separate replies.
    const auto key = std::pair(seen.path, seen.idempotency_key);
    // A repeat with a known non-empty key gets the very reply object stored before, even with a
    // different body, and uses up no script.
    if (auto known = by_key_.find(key); !seen.idempotency_key.empty() && known != by_key_.end()) {
      reply = known->second;
    } else {
      auto& scripted = image ? scripted_images_ : scripted_;
      if (!scripted.empty()) {
        // Scripts are used first in, first out, one per request, with chat and images kept in
        // separate queues.
        reply = std::make_shared<const GatewayReply>(std::move(scripted.front()));
        scripted.pop_front();
      } else {
        reply = std::make_shared<const GatewayReply>(image ? default_image_reply(seen) : default_reply(seen));
      }
      // The reply is stored as a shared pointer, so the cache and the content provider below can
      // both hold it after the lock is released.
      if (!seen.idempotency_key.empty()) by_key_[key] = reply;
    }
  }

  // The delay comes before the status and headers are set. It lasts up to the delay, capped at
  // kHoldLimit, or until release_holds.
  if (reply->delay.count() > 0) wait(reply->delay);
  response.status = reply->status;
  // One answer per connection: the core's client pools connections for the life of the
  // process, and the host must be able to stop at once.
  response.set_header("Connection", "close");
  for (const auto& [name, value] : reply->headers) response.set_header(name.c_str(), value);
  // Without piecing, a hold or a drop, the body goes out whole in one response.
  if (reply->write_bytes == 0 && !reply->hold_after_bytes && !reply->drop_after_bytes) {
    response.set_content(reply->body, reply->content_type.c_str());
    return;
  }
  // The flag lives across calls of the provider for this one response, so the hold happens only
  // once.
  auto held = std::make_shared<bool>(false);
  response.set_chunked_content_provider(
      reply->content_type, [this, reply, held](std::size_t offset, httplib::DataSink& sink) {
        // Returning false aborts the response, so the client sees the body stop at the drop offset
        // with no proper end.
        if (reply->drop_after_bytes && offset >= *reply->drop_after_bytes) return false;
        if (reply->hold_after_bytes && !*held && offset >= *reply->hold_after_bytes) {
          wait(kHoldLimit);
          *held = true;
        }
        // With a 100-byte body, pieces of 30 and a hold at 50, writes go 30, then 20 up to the
        // hold, a wait, then 30 and 20, and the last sets done. Returning the count 0 never
        // happens for a normal write.
        std::size_t size = reply->body.size() - std::min(offset, reply->body.size());
        if (reply->write_bytes > 0) size = std::min(size, reply->write_bytes);
        if (reply->hold_after_bytes && !*held) size = std::min(size, *reply->hold_after_bytes - offset);
        if (reply->drop_after_bytes) size = std::min(size, *reply->drop_after_bytes - offset);
        if (size > 0 && !sink.write(reply->body.data() + offset, size)) return false;
        const bool hold_ahead = reply->hold_after_bytes && !*held;
        // With a drop offset set, done is never called, so that response can only end by the false
        // return above.
        if (offset + size >= reply->body.size() && !hold_ahead && !reply->drop_after_bytes) sink.done();
        return true;
      });
}

// Each route's handler keeps the gateway alive through its own shared pointer, as long as the
// server holds that handler.
std::shared_ptr<ModelGateway> add_model_gateway(ServiceHost& host) {
  auto gateway = std::make_shared<ModelGateway>();
  host.server().Post(kChatCompletionsRoute, [gateway](const httplib::Request& request, httplib::Response& response) {
    gateway->handle(request, response);
  });
  host.server().Post(kImagesRoute, [gateway](const httplib::Request& request, httplib::Response& response) {
    gateway->handle(request, response);
  });
  return gateway;
}

}  // namespace quarvel::fake
