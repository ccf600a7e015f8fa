#include "local_agent/javascript/sandbox_runtime.hpp"

#include <string>

#include "local_agent/javascript/guarded_stringify.hpp"
#include "local_agent/javascript/sandbox_texts.hpp"

namespace quarvel {

Result<RuntimeHandle> new_sandbox_runtime() {
  RuntimeHandle runtime(JS_NewRuntime());
  if (!runtime) return fail(std::string(sandbox_text::kNoRuntime));
  JS_SetMemoryLimit(runtime.get(), kSandboxMemoryLimit);
  JS_SetMaxStackSize(runtime.get(), kSandboxStackLimit);
  return runtime;
}

Result<ContextHandle> new_full_context(JSRuntime* runtime) {
  ContextHandle context(JS_NewContext(runtime));
  // Learn the promise class before any script can use up the memory.
  if (!context || promise_class_id(context.get()) == 0 || !install_guarded_stringify(context.get())) {
    return fail("无法初始化 JavaScript 环境");
  }
  return context;
}

std::optional<OwnedValue> evaluate_strict_script(JSContext* context, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The engine wants a terminating NUL after the text.
  const std::string source(text);
  // The stack limit counts from the frame that last set the stack top; measure it
  // from here so every entry gets the whole allowance.
  JS_UpdateStackTop(JS_GetRuntime(context));
  return OwnedValue(context, JS_Eval(context, source.c_str(), source.size(), kScriptFileName,
                                     JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT));
}

}  // namespace quarvel
