#include "local_agent/tools/tool_summaries.hpp"

#include <initializer_list>
#include <utility>

#include "common/text.hpp"
#include "local_agent/tools/result_summaries.hpp"
#include "local_agent/terminal/terminal_command.hpp"
#include "local_agent/tools/tool_kinds.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMcpOutputPreviewChars = 400;
constexpr std::size_t kScriptValuePreviewChars = 600;
constexpr std::size_t kProjectLabelChars = 160;
constexpr std::size_t kMaxListedEntries = 6;

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view candidate : names)
    if (name == candidate) return true;
  return false;
}

// Missing members, and members of a value that is no object, read as null.
Json get(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? Json(nullptr) : *found;
}

Json pick(const Json& value, std::initializer_list<std::string_view> keys) {
  Json out = Json::object();
  for (std::string_view key : keys) out[std::string(key)] = get(value, key);
  return out;
}

Json array_length(const Json& value) {
  return value.is_array() ? Json(value.size()) : Json(nullptr);
}

Json texts(std::vector<std::string> list) {
  Json out = Json::array();
  for (std::string& text : list) out.push_back(std::move(text));
  return out;
}

Json folder_summary(const Json& value) {
  Json out = Json::object();
  for (const char* key : {"project", "projectId", "path", "count", "bytes", "truncated"}) {
    if (value.is_object() && value.contains(key)) out[key] = value[key];
  }
  const Json results = get(value, "results");
  const Json projects = get(value, "projects");
  Json entries = Json::array();
  if (results.is_array()) {
    entries = texts(result_locations(results));
  } else if (projects.is_array()) {
    for (std::size_t i = 0; i < projects.size() && i < kMaxListedEntries; ++i) {
      const Json label = get(projects[i], "label");
      if (!label.is_string()) continue;
      entries.push_back(std::string(prefix_chars(label.get_ref<const std::string&>(), kProjectLabelChars)));
    }
  }
  out["entries"] = std::move(entries);
  return out;
}

Json text_or_empty(const Json& value) {
  return value.is_string() ? value : Json("");
}

Json value_summary(std::string_view name, const Json& arguments, const Json& value) {
  if (name == "exec_command") return summarize_terminal_result(arguments, value).summary;
  if (is_folder_tool(name)) return folder_summary(value);
  // The catalogue's own title for a catalogue skill arrives with the skill catalogue.
  if (name == "load_skill") return Json{{"name", text_or_empty(get(value, "name"))}};
  if (name == "list_skills") {
    return Json{{"count", array_length(get(value, "skills"))}, {"entries", texts(entry_names(value, "skills"))}};
  }
  if (is_one_of(name, {"create_skill", "delete_skill"})) return pick(value, {"name"});
  if (name == "list_mcp_tools") {
    return Json{{"serverName", get(value, "serverName")},
                {"count", array_length(get(value, "tools"))},
                {"entries", texts(entry_names(value, "tools"))}};
  }
  if (name == "call_mcp_tool") {
    const Json output = get(value, "output");
    std::string preview;
    if (output.is_string()) preview = prefix_chars(output.get_ref<const std::string&>(), kMcpOutputPreviewChars);
    return Json{{"serverName", get(value, "serverName")}, {"tool", get(value, "tool")}, {"preview", preview}};
  }
  if (name == "run_javascript") {
    return Json{{"preview", std::string(prefix_chars(write_json(get(value, "value")), kScriptValuePreviewChars))}};
  }
  if (name == "visual_design") return pick(value, {"name", "revision"});
  if (name == "read_attachment") return Json{{"fileId", get(arguments, "fileId")}, {"name", get(value, "name")}};
  if (is_memory_tool(name)) return pick(value, {"name", "description"});
  return value;
}

}  // namespace

std::optional<Json> tool_started_preview(std::string_view name, const Json& arguments) {
  if (name == "generate_image") {
    auto size = parse_image_size(arguments);
    if (!size) return std::nullopt;
    return Json{{"size", *size}};
  }
  if (name == "exec_command") {
    auto request = check_terminal_command(arguments);
    if (!request) return std::nullopt;
    return Json{{"command", clip_script_preview(request->command)}};
  }
  return std::nullopt;
}

ToolOutcomeRecord tool_outcome_record(std::string_view name, const Json& arguments, const Result<Json>& outcome) {
  if (!outcome) {
    Json error = {{"error", outcome.error()}};
    return {is_unknown_outcome(outcome.error()) ? "unknown" : "failed", error, error};
  }
  const Json& value = *outcome;
  if (name == "exec_command") {
    TerminalSummary terminal = summarize_terminal_result(arguments, value);
    return {std::move(terminal.status), std::move(terminal.summary), value};
  }
  return {"completed", value_summary(name, arguments, value), value};
}

void note_tool_outcome(std::string_view name, const Json& arguments, const Json& value, TurnToolFlags& flags,
                       std::set<std::string, std::less<>>& visible_file_ids, ToolReviewMemory& memory) {
  if (name == "write_markdown") {
    const Json id = get(value, "id");
    if (id.is_string()) visible_file_ids.insert(id.get<std::string>());
    return;
  }
  if (is_goal_tool(name)) {
    flags.goal_tools_used = true;
    return;
  }
  if (is_one_of(name, {"exec_command", "call_mcp_tool"})) {
    flags.local_tools_used = true;
    memory.extensions_used = true;
    return;
  }
  if (name == "list_mcp_tools") {
    flags.local_tools_used = true;
    memory.extensions_used = true;
    const Json server = get(arguments, "server");
    if (!server.is_string()) return;
    const std::string& server_id = server.get_ref<const std::string&>();
    const Json cursor = get(value, "nextCursor");
    if (cursor.is_string()) memory.listed_mcp_pages.emplace(server_id, cursor.get<std::string>());
    const Json tools = get(value, "tools");
    if (!tools.is_array()) return;
    for (const Json& tool : tools) {
      const Json tool_name = get(tool, "name");
      if (tool_name.is_string()) memory.listed_mcp_tools.emplace(server_id, tool_name.get<std::string>());
    }
    return;
  }
  if (is_folder_tool(name) ||
      is_one_of(name, {"load_skill", "list_skills", "create_skill", "delete_skill", "run_javascript", "visual_design",
                       "read_attachment", "memory_read", "workflow", "job_output", "todo_write", "present_file",
                       "ask_user_question"})) {
    flags.local_tools_used = true;
  }
}

}  // namespace quarvel
