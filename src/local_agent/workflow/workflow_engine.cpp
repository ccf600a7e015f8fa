/*
 * Wraps one sandboxed runtime and context for a workflow run. The constructor ties the interrupt
 * gate to the shared deadline; start creates the runtime, restarts the deadline, installs the gate
 * and only then creates the context. evaluate, run_pending_jobs, workflow_snapshot and resume each
 * enter the engine, discard any pending exception, and treat a fired gate as failure even when the
 * script returned.
 */
#include "local_agent/workflow/workflow_engine.hpp"

#include "local_agent/javascript/engine_values.hpp"
#include "local_agent/javascript/sandbox_runtime.hpp"

namespace quarvel {
namespace {

// Names a value's kind for the snapshot error text; anything not matched earlier, arrays included,
// is reported as "object".
std::string type_name(JSContext* context, JSValueConst value) {
  if (JS_IsUndefined(value)) return "undefined";
  if (JS_IsNull(value)) return "null";
  if (JS_IsBool(value)) return "boolean";
  if (JS_IsNumber(value)) return "number";
  if (JS_IsBigInt(context, value)) return "bigint";
  if (JS_IsSymbol(value)) return "symbol";
  if (JS_IsFunction(context, value)) return "function";
  if (is_promise(context, value)) return "promise";
  return "object";
}

}  // namespace

WorkflowEngine::WorkflowEngine()
    : deadline_(start_workflow_deadline()),
      gate_([deadline = deadline_] { return workflow_interrupt(*deadline); }) {}

Status WorkflowEngine::start() {
  auto runtime = new_sandbox_runtime();
  if (!runtime) return fail(runtime.error());
  runtime_ = std::move(*runtime);
  // The deadline is restarted before the gate goes in, so the handler's first check sees a fresh
  // deadline rather than the one set at construction.
  if (auto restarted = restart_deadline(); !restarted) return restarted;
  gate_.install(runtime_.get());
  auto context = new_full_context(runtime_.get());
  if (!context) return fail(context.error());
  context_ = std::move(*context);
  return {};
}

Status WorkflowEngine::restart_deadline() {
  auto restarted = deadline_->restart();
  if (!restarted) return fail(restarted.error());
  deadline_at_ = *restarted;
  return {};
}

bool WorkflowEngine::evaluate(std::string_view text) {
  auto value = evaluate_strict_script(context_.get(), text);
  if (!value) return false;
  if (value->is_exception()) {
    discard_exception(context_.get());
    return false;
  }
  // An interrupted script counts as failed even when it returned a value.
  return !gate_.fired();
}

JobsOutcome WorkflowEngine::run_pending_jobs() {
  for (;;) {
    JSContext* job_context = nullptr;
    JS_UpdateStackTop(runtime_.get());
    const int ran = JS_ExecutePendingJob(runtime_.get(), &job_context);
    if (ran == 0) return JobsOutcome::drained;
    if (ran < 0) {
      discard_exception(job_context);
      return JobsOutcome::job_failed;
    }
    // The engine hands an interruption inside a job on as a rejection; it still
    // stopped the job.
    if (gate_.fired()) return JobsOutcome::job_failed;
    // The deadline is checked between jobs, so a long queue of short jobs still stops at the step
    // budget.
    if (workflow_interrupt(*deadline_)) return JobsOutcome::past_deadline;
  }
}

Result<std::string> WorkflowEngine::workflow_snapshot() {
  auto value = evaluate_strict_script(context_.get(), "snapshot()");
  if (!value || value->is_exception()) {
    if (value) discard_exception(context_.get());
    return fail("snapshot() threw");
  }
  if (gate_.fired()) return fail("snapshot() was interrupted");
  // Example: a body whose snapshot returns 42 fails with "snapshot() gave a number".
  if (!JS_IsString(value->get())) return fail("snapshot() gave a " + type_name(context_.get(), value->get()));
  auto text = engine_to_string(context_.get(), value->get());
  // A string with an unpaired surrogate half has no UTF-8 form, so it is refused along with text
  // that failed to convert.
  if (!text || has_lone_surrogate(*text)) return fail("snapshot() gave text that is not UTF-8");
  return std::move(*text);
}

bool WorkflowEngine::resume(const Json& answer) {
  JSContext* context = context_.get();
  // Parsed, never pasted into source: a "__proto__" key stays an own key.
  const std::string text = write_json(answer);
  JS_UpdateStackTop(runtime_.get());
  OwnedValue values(context, JS_ParseJSON(context, text.c_str(), text.size(), kScriptFileName));
  if (values.is_exception()) {
    discard_exception(context);
    return false;
  }
  OwnedValue global(context, JS_GetGlobalObject(context));
  // resume is looked up on the global object at each call; when it is not a function, the call
  // throws and this returns false.
  OwnedValue resume(context, JS_GetPropertyStr(context, global.get(), "resume"));
  if (resume.is_exception()) {
    discard_exception(context);
    return false;
  }
  JSValueConst argument = values.get();
  OwnedValue done(context, JS_Call(context, resume.get(), JS_UNDEFINED, 1, &argument));
  if (done.is_exception()) {
    discard_exception(context);
    return false;
  }
  return !gate_.fired();
}

}  // namespace quarvel
