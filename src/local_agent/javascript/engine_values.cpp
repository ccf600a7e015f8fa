/*
 * Helpers reading values out of the QuickJS engine. The promise class id is found by probing a
 * fresh promise's opaque data and then cached for all contexts. Text conversion copies the
 * engine's UTF-8, in which lone surrogates appear as ED A0..BF sequences that the surrogate
 * helpers detect and replace. Stringification goes through the guarded stringify, and failure
 * paths clear the pending exception with discard_exception.
 */
#include "local_agent/javascript/engine_values.hpp"

#include "local_agent/javascript/guarded_stringify.hpp"

namespace quarvel {
namespace {

// The engine keeps its class ids private; find the promise class by asking a promise
// of our own which id its opaque data answers to.
JSClassID find_promise_class(JSContext* context) {
  JSValue resolving[2];
  // The two resolving functions are freed at once; only the promise object is needed for probing.
  OwnedValue promise(context, JS_NewPromiseCapability(context, resolving));
  JS_FreeValue(context, resolving[0]);
  JS_FreeValue(context, resolving[1]);
  if (promise.is_exception()) {
    discard_exception(context);
    return 0;
  }
  // Ids above 1024 are never tried; finding none gives 0.
  constexpr JSClassID kLastClassProbed = 1024;
  for (JSClassID id = 1; id <= kLastClassProbed; ++id) {
    if (JS_GetOpaque(promise.get(), id) != nullptr) return id;
  }
  return 0;
}

// Needs two bytes after i; a match is ED followed by A0..BF, e.g. ED A0 80 for U+D800.
bool is_surrogate_lead_byte(std::string_view text, std::size_t i) {
  // U+D800..U+DFFF encode as ED A0..BF xx.
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xED &&
         (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0;
}

}  // namespace

JSClassID promise_class_id(JSContext* context) {
  // The id is fixed when the engine is built, so one answer serves every context.
  static JSClassID id = 0;
  // A failed lookup is retried on the next call, since a stored 0 counts as no answer.
  if (id == 0) id = find_promise_class(context);
  return id;
}

bool is_promise(JSContext* context, JSValueConst value) {
  if (!JS_IsObject(value)) return false;
  const JSClassID id = promise_class_id(context);
  return id != 0 && JS_GetOpaque(value, id) != nullptr;
}

std::optional<std::string> engine_to_string(JSContext* context, JSValueConst value) {
  std::size_t length = 0;
  const char* text = JS_ToCStringLen(context, &length, value);
  if (text == nullptr) {
    discard_exception(context);
    return std::nullopt;
  }
  std::string out(text, length);
  JS_FreeCString(context, text);
  return out;
}

bool has_lone_surrogate(std::string_view engine_text) {
  for (std::size_t i = 0; i < engine_text.size(); ++i) {
    if (is_surrogate_lead_byte(engine_text, i)) return true;
  }
  return false;
}

std::string replace_lone_surrogates(std::string_view engine_text) {
  std::string out;
  out.reserve(engine_text.size());
  for (std::size_t i = 0; i < engine_text.size(); ++i) {
    if (is_surrogate_lead_byte(engine_text, i)) {
      out += "\uFFFD";
      // Skips the two trailing bytes of the surrogate, so one U+FFFD replaces all three.
      i += 2;
    } else {
      out += engine_text[i];
    }
  }
  return out;
}

std::optional<std::string> thrown_error_message(JSContext* context, JSValueConst thrown) {
  if (!JS_IsError(context, thrown)) return std::nullopt;
  OwnedValue message(context, JS_GetPropertyStr(context, thrown, "message"));
  if (message.is_exception()) {
    discard_exception(context);
    return std::nullopt;
  }
  // Undefined or null yields no message rather than the strings "undefined" or "null".
  if (JS_IsUndefined(message.get()) || JS_IsNull(message.get())) return std::nullopt;
  return engine_to_string(context, message.get());
}

StringifyOutcome stringify_value(JSContext* context, JSValueConst value) {
  OwnedValue json(context, guarded_json_stringify(context, value, JS_UNDEFINED, JS_UNDEFINED));
  if (json.is_exception()) {
    discard_exception(context);
    return {StringifyOutcome::Kind::threw, {}};
  }
  if (JS_IsUndefined(json.get())) return {StringifyOutcome::Kind::undefined, {}};
  auto text = engine_to_string(context, json.get());
  // A conversion failure and a lone surrogate both count as bad encoding.
  if (!text || has_lone_surrogate(*text)) return {StringifyOutcome::Kind::bad_encoding, {}};
  return {StringifyOutcome::Kind::text, std::move(*text)};
}

void discard_exception(JSContext* context) { JS_FreeValue(context, JS_GetException(context)); }

}  // namespace quarvel
