#pragma once
// Reading values out of the engine: promise test, text conversion, thrown messages,
// JSON stringification.
#include <optional>
#include <string>
#include <string_view>

#include "local_agent/javascript/quickjs_api.hpp"

namespace quarvel {

// The engine's class id of promises, 0 when it cannot be found. Ask it on a fresh
// context: finding it out needs a little memory.
JSClassID promise_class_id(JSContext* context);

// True for a promise object in any state. Asks the object's class only, so no script
// code (getters, species constructors) runs and no job is queued.
bool is_promise(JSContext* context, JSValueConst value);

// The value converted with the engine's ToString, as the engine's UTF-8 in which a
// lone surrogate keeps its own three-byte form. Nothing when the conversion throws
// (the exception is dropped).
std::optional<std::string> engine_to_string(JSContext* context, JSValueConst value);

// Whether engine text holds a lone surrogate, i.e. is not valid UTF-8.
bool has_lone_surrogate(std::string_view engine_text);
// Engine text as valid UTF-8, every lone surrogate replaced by U+FFFD.
std::string replace_lone_surrogates(std::string_view engine_text);

// The message of a thrown Error: its "message" property (through the prototype
// chain) converted to a string. Nothing when the value is not an Error, the message
// is undefined or null, or reading or converting it throws.
std::optional<std::string> thrown_error_message(JSContext* context, JSValueConst thrown);

// Takes the pending exception out of the context and drops it.
void discard_exception(JSContext* context);

// JSON.stringify without replacer and indentation, held to the runtime's stack limit.
struct StringifyOutcome {
  enum class Kind { text, threw, undefined, bad_encoding } kind;
  std::string text;  // UTF-8, for Kind::text
};
StringifyOutcome stringify_value(JSContext* context, JSValueConst value);

}  // namespace quarvel
