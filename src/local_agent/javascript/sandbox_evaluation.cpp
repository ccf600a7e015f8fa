/*
 * Checks the script bytes, builds a memory- and stack-limited engine whose interrupt gate watches
 * a deadline, evaluates the script in strict mode and turns the outcome into {"value": V} or
 * {"error": text}. The deadline is fixed only once the runtime exists, handed to the observer, and
 * then enforced by the gate installed on that runtime. A failed evaluation is classified by
 * failure_after_evaluation and a completed one by convert_completion_value; a deadline that has
 * passed overrides either.
 */
#include "local_agent/javascript/sandbox_evaluation.hpp"

#include <string>

#include "common/text.hpp"
#include "local_agent/javascript/engine_values.hpp"
#include "local_agent/javascript/interrupt_gate.hpp"
#include "local_agent/javascript/sandbox_deadline.hpp"
#include "local_agent/javascript/sandbox_input.hpp"
#include "local_agent/javascript/sandbox_runtime.hpp"
#include "local_agent/javascript/sandbox_texts.hpp"

namespace quarvel {
namespace {

Json error_object(std::string_view text) { return Json{{"error", std::string(text)}}; }

// What a failed evaluation reports: the time-out, the thrown Error's message, or
// the general failure.
Json failure_after_evaluation(JSContext* context, SteadyInstant deadline, bool engine_threw) {
  // The time-out is checked first, so an exception raised by the interrupt reports the time-out
  // rather than its own message.
  if (sandbox_deadline_passed(deadline)) return error_object(sandbox_text::kTimedOut);
  // There is no pending exception to read here, for example when the text was refused for a NUL
  // byte.
  if (!engine_threw) return error_object(sandbox_text::kScriptFailed);
  OwnedValue thrown(context, JS_GetException(context));
  auto message = thrown_error_message(context, thrown.get());
  if (!message) return error_object(sandbox_text::kScriptFailed);
  // Lone surrogates are replaced before the message is cut to kSandboxMaxMessageChars (240)
  // characters.
  return error_object(prefix_chars(replace_lone_surrogates(*message), kSandboxMaxMessageChars));
}

Json convert_completion_value(JSContext* context, JSValueConst value) {
  if (is_promise(context, value)) return error_object(sandbox_text::kPromise);
  auto json = stringify_value(context, value);
  switch (json.kind) {
    case StringifyOutcome::Kind::threw:
      return error_object(sandbox_text::kNotJson);
    case StringifyOutcome::Kind::undefined:
      return error_object(sandbox_text::kNoValue);
    case StringifyOutcome::Kind::bad_encoding:
      return error_object(sandbox_text::kBadEncoding);
    case StringifyOutcome::Kind::text:
      break;
  }
  // The size limit applies to the stringified text, before it is parsed back.
  if (json.text.size() > kSandboxMaxResultBytes) return error_object(sandbox_text::kTooLarge);
  auto parsed = parse_json(json.text);
  if (!parsed) return error_object(sandbox_text::kInvalidResult);
  return Json{{"value", std::move(*parsed)}};
}

}  // namespace

Json evaluate_sandbox_input(std::string_view input, const DeadlineObserver& on_deadline) {
  if (!is_valid_utf8(input)) return error_object(sandbox_text::kInvalidInput);
  // Blankness is judged on trimmed text, but size is judged on the raw bytes: a 16,385-byte input,
  // the most read_script_input returns, gets kScriptSize.
  if (trim_white_space(input).empty() || input.size() > kSandboxMaxScriptBytes) {
    return error_object(sandbox_text::kScriptSize);
  }

  // The gate outlives the runtime it is installed in.
  SteadyInstant deadline{};
  InterruptGate gate([&deadline] { return sandbox_deadline_passed(deadline); });
  auto runtime = new_sandbox_runtime();
  if (!runtime) return error_object(runtime.error());
  // The gate's lambda reads deadline by reference, so the deadline must be set before
  // gate.install; the zero time_point it held until now would count as already passed.
  deadline = std::chrono::steady_clock::now() + kSandboxTimeBudget;
  if (on_deadline) on_deadline(deadline);
  gate.install(runtime->get());
  auto context = new_full_context(runtime->get());
  if (!context) return error_object(context.error());

  auto completion = evaluate_strict_script(context->get(), input);
  // A gate that fired sends even a normal completion to the failure path, so a script that catches
  // the interrupt and still returns reports the time-out.
  Json result = completion && !completion->is_exception() && !gate.fired()
                    ? convert_completion_value(context->get(), completion->get())
                    : failure_after_evaluation(context->get(), deadline, completion && completion->is_exception());
  // A toJSON, getter or proxy trap that loops while the value is converted is stopped
  // at the deadline too; it timed out rather than failed to convert.
  if (sandbox_deadline_passed(deadline)) return error_object(sandbox_text::kTimedOut);
  return result;
}

}  // namespace quarvel
