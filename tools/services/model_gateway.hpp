#pragma once
// The stand-in model gateway: POST "/derudav/agent/v1/chat/completions" answers with a
// stream of chat-completion chunks, a usage chunk and "[DONE]"; POST
// "/derudav/agent/v1/images" with {"image": Base64 of a small PNG drawn from the prompt}.
//
// Unscripted, it answers a short text in several pieces; after a tool result (the last
// message has the role "tool") it answers "已完成。"; a marker "[[tool:NAME {json}]]" in the
// last user message becomes a call of tool NAME whose arguments arrive split over chunks.
// Several markers are called in turn, the next one after each tool result, then "已完成。".
// A request without a Cookie header gets 401, one whose body is not a chat request 400.
// A repeated "Idempotency-Key" gets the very answer the first request with that key got
// on the same route.
//
// An image request without a Cookie header gets 401, one whose body is not {"prompt": text,
// "size": one of the three sizes} 400 with a "message".
//
// Tests script the next answers: any status and headers, raw body bytes written in pieces of
// any size, a delay before the head, a hold or a dropped connection after some bytes. The
// event_stream and chunk helpers below write the bodies.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/fake_services.hpp"

namespace quarvel::fake {

inline constexpr const char* kChatCompletionsRoute = "/derudav/agent/v1/chat/completions";
inline constexpr const char* kImagesRoute = "/derudav/agent/v1/images";

struct GatewayReply {
  int status = 200;
  std::string content_type = "text/event-stream";            // the server always sends one
  std::vector<std::pair<std::string, std::string>> headers;  // such as Location
  std::string body;                                          // sent byte for byte, chunked
  std::size_t write_bytes = 0;                               // body bytes per write; 0: all at once
  std::chrono::milliseconds delay{0};                        // before the head (release_holds ends it early)
  std::optional<std::size_t> hold_after_bytes;               // then waits for release_holds()
  std::optional<std::size_t> drop_after_bytes;               // then drops the connection
};

struct SeenGatewayRequest {
  std::string path;
  std::string cookie;
  std::string accept;
  std::string content_type;
  std::string idempotency_key;
  std::string account_id;  // "X-Quarvel-Account-Id"
  std::string user_agent;
  std::string body;
  // Every header field as received (by name, ASCII case ignored, not in arrival order).
  std::vector<std::pair<std::string, std::string>> headers;
};

// How an event's lines end and whether "data:" is followed by a space.
struct EventStyle {
  bool crlf = false;
  bool space = true;
};

// "data: TEXT" and a blank line (each line of TEXT its own data line).
std::string event_stream_event(std::string_view data, EventStyle style = {});
// The events of these data texts, in order.
std::string event_stream(const std::vector<std::string>& data, EventStyle style = {});

// One chunk with one choice: {"id","object","created","model","choices":[{"index":0,"delta",
// "finish_reason"}]}.
nlohmann::json gateway_chunk(nlohmann::json delta, nlohmann::json finish_reason = nullptr,
                             std::string model = "quarvel-mordane", std::string id = "chatcmpl-test");
// The usage chunk: no choices, "usage" with the three counts.
nlohmann::json gateway_usage_chunk(std::uint64_t prompt = 12, std::uint64_t completion = 5,
                                   std::string model = "quarvel-mordane", std::string id = "chatcmpl-test");
// A whole answer: the text in these pieces, finish "stop", usage, "[DONE]".
std::string text_answer(const std::vector<std::string>& pieces, EventStyle style = {},
                        const std::string& model = "quarvel-mordane", const std::string& id = "chatcmpl-test");
// A whole answer calling one tool, its arguments text split into `parts` pieces.
std::string tool_call_answer(std::string_view name, std::string_view arguments, std::size_t parts = 3,
                             EventStyle style = {}, const std::string& model = "quarvel-mordane",
                             const std::string& id = "chatcmpl-test");

// A PNG of width x height pixels whose colours come from the prompt's SHA-256: the same
// prompt always gives the same picture.
std::string stand_in_png(std::string_view prompt, std::uint32_t width = 64, std::uint32_t height = 64);
// 200 with {"image": Base64 of these bytes}, as application/json.
GatewayReply image_reply(std::string_view image_bytes);

class ModelGateway {
 public:
  // The next chat-completion requests get these answers, in order; then the default ones again.
  void script(GatewayReply reply);
  // The same for image requests.
  void script_image(GatewayReply reply);
  // Lets every held or delayed answer go on, now and from now on.
  void release_holds();
  // Answers waiting at a hold or a delay right now.
  int holding() const;
  // Every request of both routes, in arrival order.
  std::vector<SeenGatewayRequest> requests() const;
  // The image requests alone.
  std::vector<SeenGatewayRequest> image_requests() const;

  void handle(const httplib::Request& request, httplib::Response& response);

 private:
  GatewayReply default_reply(const SeenGatewayRequest& seen);
  GatewayReply default_image_reply(const SeenGatewayRequest& seen);
  // Waits until released or `limit` passes (at most a few seconds, so nothing hangs).
  void wait(std::chrono::milliseconds limit);

  static constexpr std::chrono::seconds kHoldLimit{10};

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::deque<GatewayReply> scripted_;                                  // guarded by mutex_
  std::deque<GatewayReply> scripted_images_;                           // guarded by mutex_
  // guarded by mutex_: per route and Idempotency-Key
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const GatewayReply>> by_key_;
  std::vector<SeenGatewayRequest> seen_;                               // guarded by mutex_
  std::uint64_t answers_ = 0;                                          // guarded by mutex_
  bool released_all_ = false;                                          // guarded by mutex_
  int holding_ = 0;                                                    // guarded by mutex_
};

// Adds the gateway's route to the host.
std::shared_ptr<ModelGateway> add_model_gateway(ServiceHost& host);

}  // namespace quarvel::fake
