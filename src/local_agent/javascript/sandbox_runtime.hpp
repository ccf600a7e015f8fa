#pragma once
// Engine set-up shared by both child modes: a limited runtime, a context with the
// standard built-ins only, and strict global script evaluation.
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "local_agent/javascript/engine_values.hpp"
#include "local_agent/javascript/quickjs_api.hpp"

namespace quarvel {

inline constexpr std::size_t kSandboxMemoryLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kSandboxStackLimit = 256 * 1024;
inline constexpr const char* kScriptFileName = "eval_script";

// A fresh runtime with the memory and stack limits set; no module loader.
Result<RuntimeHandle> new_sandbox_runtime();

// A context with the engine's standard built-in objects and nothing added; its
// JSON.stringify is the guarded one (guarded_stringify.hpp).
Result<ContextHandle> new_full_context(JSRuntime* runtime);

// Evaluates the text as one global script in strict mode under "eval_script" and
// returns its completion value, or JS_EXCEPTION with the exception left pending.
// Nothing when the text is refused before the engine sees it (a NUL character,
// which the engine would take for the end of the text).
std::optional<OwnedValue> evaluate_strict_script(JSContext* context, std::string_view text);

}  // namespace quarvel
