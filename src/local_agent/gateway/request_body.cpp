/*
 * Turns the harness's body into the text of a model call: the history is folded, the body must be
 * an object of the allowed shape, then the model, reasoning effort and optional web search are
 * written in, and the whole is encoded within 8 MiB. Each refusal returns one of four fixed error
 * texts instead of a body.
 */
#include "local_agent/gateway/request_body.hpp"

#include <array>
#include <utility>

#include "local_agent/gateway/history_folding.hpp"

namespace quarvel {
namespace {

// Any other key refuses the body; reasoning_effort and web_search are absent here because they are
// written only after the check.
constexpr std::array<std::string_view, 7> kAllowedKeys = {"model",          "messages",   "tools",      "stream",
                                                          "stream_options", "max_tokens", "tool_choice"};
constexpr std::uint64_t kMaxTokensLimit = 16'384;
constexpr std::size_t kMaxTools = 64;

const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Only a JSON true counts; 1 or "true" does not.
bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

bool has_allowed_shape(const Json& body) {
  for (const auto& [key, value] : body.items()) {
    if (std::find(kAllowedKeys.begin(), kAllowedKeys.end(), key) == kAllowedKeys.end()) return false;
  }
  const Json* model = member(body, "model");
  if (model == nullptr || !model->is_string() || model->get_ref<const std::string&>() != kHarnessModelPlaceholder) {
    return false;
  }
  if (!is_true(member(body, "stream"))) return false;
  const Json* options = member(body, "stream_options");
  if (options == nullptr || !options->is_object() || !is_true(member(*options, "include_usage"))) return false;
  const Json* messages = member(body, "messages");
  if (messages == nullptr || !messages->is_array() || messages->empty() || messages->size() > kMaxModelMessages) {
    return false;
  }
  if (const Json* max_tokens = member(body, "max_tokens")) {
    const auto value = non_negative_integer(*max_tokens);
    // An absent max_tokens passes; 0 or 16,385 is refused.
    if (!value || *value < 1 || *value > kMaxTokensLimit) return false;
  }
  if (const Json* tools = member(body, "tools")) {
    if (!tools->is_array() || tools->size() > kMaxTools) return false;
  }
  return true;
}

}  // namespace

Result<std::string> prepare_model_request_body(Json& body, const TurnSettings& settings, bool web_search) {
  // Folding comes first, so the message count is judged on the folded history.
  fold_history(body);
  if (!body.is_object()) return fail(std::string(kModelRequestNotObject));
  if (!has_allowed_shape(body)) return fail(std::string(kModelRequestRefused));

  // Replaces the placeholder checked above.
  body["model"] = std::string(model_id_text(settings.model));
  body["reasoning_effort"] = std::string(thinking_mode_text(settings.thinking_mode));
  if (web_search) body["web_search"] = true;

  // Measured before it is written: a body over the limit is never built.
  auto text = write_json_within(body, {.max_bytes = kMaxModelRequestBytes, .strict_utf8 = true});
  if (!text) {
    // A body that is not UTF-8 gets its own text; every other write failure counts as too large.
    return fail(std::string(text.error() == JsonWriteFailure::not_utf8 ? kModelRequestUnencodable
                                                                        : kModelRequestTooLarge));
  }
  return std::move(*text);
}

}  // namespace quarvel
