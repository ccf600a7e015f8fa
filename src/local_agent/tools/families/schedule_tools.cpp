// Scheduled prompts of a chat: created and changed after the user's review, listed and
// viewed without one. Offered in every turn; their work is local_agent/schedule's.
#include <array>

#include "local_agent/schedule/schedule_tools.hpp"
#include "local_agent/tools/review_card.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

Json text_schema() { return Json{{"type", "string"}}; }

// prompt, at and repeat are all required. at must carry a time zone, and repeat is one of once,
// daily or weekly.
Json schedule_create_definition(const ToolOffer&) {
  return build_tool_definition(
      "schedule_create", "按用户给定的时间在此会话生成学习内容。需要用户确认，每次使用一次统一模型额度；可单次、按日或每周重复。",
      Json{{"prompt", text_schema()},
           {"at", {{"type", "string"}, {"description", "带时区的 ISO 8601 时间"}}},
           {"repeat", {{"type", "string"}, {"enum", {"once", "daily", "weekly"}}}}},
      {"prompt", "at", "repeat"});
}

// Takes no arguments and lists only the schedules of this chat.
Json schedule_list_definition(const ToolOffer&) {
  return build_tool_definition("schedule_list", "列出此会话的定时学习任务。", Json::object(), {});
}

Json schedule_view_definition(const ToolOffer&) {
  return build_tool_definition("schedule_view", "查看定时学习任务。", Json{{"id", text_schema()}}, {"id"});
}

// revision is required with id and action, so each pause, resume or remove names the version it
// expects.
Json schedule_edit_definition(const ToolOffer&) {
  return build_tool_definition(
      "schedule_edit", "按版本暂停、恢复或移除此会话的定时任务。修改内容或时间时取消旧任务并创建新任务。",
      Json{{"id", text_schema()},
           {"revision", {{"type", "integer"}}},
           {"action", {{"type", "string"}, {"enum", {"pause", "resume", "remove"}}}}},
      {"id", "revision", "action"});
}

// The card body is only the description text that schedule_review_text produced. No other member
// of details is shown.
Result<ReviewCard> schedule_card(const Json& details) {
  return ReviewCard{"确认定时任务", card_field(details, "description"), false, nullptr, nullptr};
}

// A change shows its card once every check of its arguments passed, and is made only after
// approval and a fresh look at the run and the session; the time is checked again then.
template <ScheduleTool kTool>
Result<Json> run_schedule(const ToolExecution& call) {
  // Both store and auth are needed for every schedule tool, including list and view.
  if (call.store == nullptr || call.auth == nullptr) return answer_not_in_this_build(call);
  // One target of connection, clock, workspace and chat serves both the review text and the run,
  // so both see the same chat.
  const ScheduleToolTarget target{*call.store->connection, call.auth->clock, call.workspace_id, call.chat_id};
  // Chosen at compile time: list and view skip the review and the session recheck.
  if constexpr (kTool == ScheduleTool::create || kTool == ScheduleTool::edit) {
    // Checks the arguments while building the card text. A failure returns its error before any
    // card is shown.
    auto text = schedule_review_text(target, kTool, call.arguments);
    if (!text) return fail(std::move(text.error()));
    // Asks the review callback directly with the built description. An error from the review
    // itself is passed through unchanged.
    Result<ReviewAnswer> answer = call.review(call.name, Json{{"description", std::move(*text)}});
    if (!answer) return fail(std::move(answer.error()));
    // A declined card returns the fixed declined text, and nothing is changed.
    if (!answer->approved) return fail(std::string(kScheduleChangeDeclined));
    // Checked after approval, so a session that ended while the card was open blocks the change.
    if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  }
  // Every tool ends here. For create and edit this runs only after approval and the session check
  // above.
  return schedule_run_and_wake(call.auth, call.access_id, target, kTool, call.arguments);
}

// Only create and edit carry schedule_card. No schedule entry has a note, history entry or
// state_changing mark.
constexpr std::array kTools = {
    ToolEntry{.name = "schedule_create",
              .family = ToolFamily::kSchedules,
              .built = true,
              .definition = schedule_create_definition,
              .review_card = schedule_card,
              .summary = whole_value,
              .run = run_schedule<ScheduleTool::create>},
    ToolEntry{.name = "schedule_list",
              .family = ToolFamily::kSchedules,
              .built = true,
              .definition = schedule_list_definition,
              .summary = whole_value,
              .run = run_schedule<ScheduleTool::list>},
    ToolEntry{.name = "schedule_view",
              .family = ToolFamily::kSchedules,
              .built = true,
              .definition = schedule_view_definition,
              .summary = whole_value,
              .run = run_schedule<ScheduleTool::view>},
    ToolEntry{.name = "schedule_edit",
              .family = ToolFamily::kSchedules,
              .built = true,
              .definition = schedule_edit_definition,
              .review_card = schedule_card,
              .summary = whole_value,
              .run = run_schedule<ScheduleTool::edit>},
};

}  // namespace

// Returns a span over the static array, valid for the program's lifetime.
std::span<const ToolEntry> schedule_tools() { return kTools; }

}  // namespace quarvel
