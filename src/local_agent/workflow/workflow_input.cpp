#include "local_agent/workflow/workflow_input.hpp"

#include "common/text.hpp"
#include "local_agent/workflow/workflow_prelude.hpp"
#include "local_agent/workflow/workflow_texts.hpp"

namespace quarvel {

Result<WorkflowInput> parse_workflow_input(const Json& line) {
  const auto invalid = [] { return fail(std::string(workflow_text::kScriptInvalid)); };
  if (!line.is_object()) return invalid();
  const auto script = line.find("script");
  if (script == line.end() || !script->is_string()) return invalid();
  const auto& text = script->get_ref<const std::string&>();
  if (trim_white_space(text).empty() || text.size() > kMaxWorkflowScriptBytes) return invalid();
  const auto args = line.find("args");
  return WorkflowInput{text, args == line.end() ? Json(nullptr) : *args};
}

std::string assemble_workflow_source(const WorkflowInput& input) {
  std::string source(workflow_prelude());
  // The value is handed over as the text of a string literal for the engine's own JSON
  // parser, not as source: as source, a "__proto__" key would set the prototype. No
  // script of the body has run yet, so JSON.parse is still the built-in.
  source += "\nconst args=JSON.parse(";
  source += write_json(Json(write_json(input.args)));
  source += "); (async()=>{";
  source += input.script;
  // The line feed lets the body end with a line comment.
  source += "\n})().then(value=>outcome={value:value??null},e=>outcome={error:String(e).slice(0,320)});";
  return source;
}

}  // namespace quarvel
