/*
 * Checks and carries out the four schedule tool calls against one chat's rows in the account
 * database. check_create and check_edit hold every argument rule and also build the review card's
 * text. Because of this, schedule_review_text and the later run of a create or edit pass the same
 * checks, the second time by the clock of that moment. A member that is missing or of the wrong
 * type is treated as absent and then fails its own check. After a successful call,
 * schedule_run_and_wake calls ensure_schedule_runner for the workspace.
 */
#include "local_agent/schedule/schedule_tools.hpp"

#include <limits>
#include <optional>

#include "common/ids.hpp"
#include "common/rfc3339.hpp"
#include "common/text.hpp"
#include "local_agent_store/schedule_runners.hpp"
#include "local_agent_store/schedules.hpp"

namespace quarvel {
namespace {

// Appended last to every create card, after the prompt and a blank line.
constexpr std::string_view kReviewClosing =
    "在本机打开Quarvel并进入工作空间后，到时生成文字回复，每次使用账户模型额度。离线期间错过的任务仅补发一次。";

// A member that is missing or of another type counts as absent.
std::optional<std::string_view> text_argument(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  // The view points into `arguments`, so it stays valid only while that Json lives and is not
  // changed.
  return std::string_view(found->get_ref<const std::string&>());
}

const Json& any_argument(const Json& arguments, const char* key) {
  // One shared null value stands for every absent member, so callers can hold it by reference like
  // any found member; parse_repeat then refuses it.
  static const Json absent;
  if (!arguments.is_object()) return absent;
  auto found = arguments.find(key);
  return found == arguments.end() ? absent : *found;
}

// A whole number that fits 64 signed bits; 2.0 and 2^63 are no value.
std::optional<std::int64_t> revision_argument(const Json& arguments) {
  const Json& value = any_argument(arguments, "revision");
  // Tested before is_number_integer, which is also true for unsigned values: 5 gives 5,
  // 9223372036854775808 is above the int64 maximum and gives nothing, and a float such as 2.0
  // passes neither test.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::string_view repeat_label(std::int64_t interval_ms) {
  // Only the exact daily interval gets the daily label; every other non-zero interval is labelled
  // weekly, which matches because parse_repeat yields only 0, daily and weekly.
  if (interval_ms == 0) return "单次";
  return interval_ms == kDailyIntervalMs ? "每 24 小时" : "每 7 天";
}

struct CheckedCreate {
  std::int64_t next_at;
  std::int64_t interval_ms;
  std::string review_text;
};

Result<CheckedCreate> check_create(const ScheduleToolTarget& target, const Json& arguments) {
  // Length is counted on the trimmed prompt, so an all-white-space prompt counts 0 and is refused;
  // the card also shows this trimmed text.
  const std::string_view prompt = trim_white_space(text_argument(arguments, "prompt").value_or(""));
  const std::size_t chars = count_chars(prompt);
  if (chars == 0 || chars > kMaxSchedulePromptChars) return fail(std::string(kSchedulePromptRule));
  const auto at = parse_rfc3339(text_argument(arguments, "at").value_or(""));
  if (!at) return fail(std::string(kScheduleTimeInvalid));
  // Strictly later than now: a time equal to now by the target's clock is refused as already
  // passed.
  if (at->unix_ms <= static_cast<std::int64_t>(now_unix_ms(target.clock))) {
    return fail(std::string(kScheduleTimePassed));
  }
  auto interval = parse_repeat(any_argument(arguments, "repeat"));
  if (!interval) return fail(interval.error());
  // Card layout: the formatted date and time, a dot, the repeat label, a blank line, the prompt, a
  // blank line, then the closing text.
  std::string text = format_date_time(*at) + " · " + std::string(repeat_label(*interval)) + "\n\n";
  text += prompt;
  text += "\n\n";
  text += kReviewClosing;
  return CheckedCreate{at->unix_ms, *interval, std::move(text)};
}

struct CheckedEdit {
  ScheduleEdit edit;
  std::string review_text;
};

Result<CheckedEdit> check_edit(const ScheduleToolTarget& target, const Json& arguments) {
  // An unknown schedule is reported before a bad action.
  auto stored = view_schedule(target.connection, target.workspace_id, target.chat_id, text_argument(arguments, "id"));
  if (!stored) return fail(stored.error());
  const std::string_view action = text_argument(arguments, "action").value_or("");
  // The initial value is only a placeholder; each accepted action overwrites both the edit and the
  // card's leading word.
  CheckedEdit checked{ScheduleEdit::remove, {}};
  if (action == "pause") {
    checked = {ScheduleEdit::pause, "暂停"};
  } else if (action == "resume") {
    checked = {ScheduleEdit::resume, "恢复"};
  } else if (action == "remove") {
    checked = {ScheduleEdit::remove, "移除"};
  } else {
    return fail(std::string(kScheduleActionInvalid));
  }
  // The card quotes the prompt as stored, taken from the view that has just proved the schedule
  // exists in this chat.
  checked.review_text += "「" + (*stored)["prompt"].get<std::string>() + "」？";
  return checked;
}

Result<Json> create_schedule(const ScheduleToolTarget& target, const Json& arguments) {
  auto checked = check_create(target, arguments);
  if (!checked) return fail(checked.error());
  // The id is made here, so the new row can be read back by it after the insert.
  const std::string id = new_uuid_text();
  // The prompt is stored exactly as the model sent it, white space and all.
  auto inserted = insert_schedule(target.connection, target.workspace_id, target.chat_id, id,
                                  text_argument(arguments, "prompt").value_or(""), checked->next_at,
                                  checked->interval_ms);
  if (!inserted) return fail(inserted.error());
  // A false outcome from insert_schedule is reported as the schedule limit being reached.
  if (!*inserted) return fail(std::string(kScheduleLimitReached));
  // The reply is the stored row read back, not the arguments as sent.
  return view_schedule(target.connection, target.workspace_id, target.chat_id, id);
}

Result<Json> edit_schedule_tool(const ScheduleToolTarget& target, const Json& arguments) {
  // Repeating check_edit makes an id that no longer names a schedule of this chat, or a bad
  // action, fail before any change.
  auto checked = check_edit(target, arguments);
  if (!checked) return fail(checked.error());
  const auto id = text_argument(arguments, "id");
  auto changed =
      edit_schedule(target.connection, target.workspace_id, target.chat_id, id, revision_argument(arguments), checked->edit);
  if (!changed) return fail(changed.error());
  // A false outcome from edit_schedule is reported as the schedule having changed meanwhile.
  if (!*changed) return fail(std::string(kScheduleChanged));
  // The action is echoed exactly as the model sent it, which the checks have limited to the three
  // accepted words.
  return Json{{"action", any_argument(arguments, "action")}, {"id", std::string(*id)}, {"summary", "定时任务已更新"}};
}

}  // namespace

Result<std::int64_t> parse_repeat(const Json& value) {
  // Compared as Json values: null, a number or any other string matches none of the three words
  // and gets the error.
  if (value == "once") return 0;
  if (value == "daily") return kDailyIntervalMs;
  if (value == "weekly") return kWeeklyIntervalMs;
  return fail(std::string(kScheduleRepeatInvalid));
}

Result<std::string> schedule_review_text(const ScheduleToolTarget& target, ScheduleTool tool, const Json& arguments) {
  // Only create is told apart; list and view are judged as edits here.
  if (tool == ScheduleTool::create) {
    auto checked = check_create(target, arguments);
    if (!checked) return fail(checked.error());
    return std::move(checked->review_text);
  }
  auto checked = check_edit(target, arguments);
  if (!checked) return fail(checked.error());
  return std::move(checked->review_text);
}

Result<Json> run_schedule_tool(const ScheduleToolTarget& target, ScheduleTool tool, const Json& arguments) {
  switch (tool) {
    case ScheduleTool::view:
      return view_schedule(target.connection, target.workspace_id, target.chat_id, text_argument(arguments, "id"));
    case ScheduleTool::list: {
      auto tasks = list_schedules(target.connection, target.workspace_id, target.chat_id);
      if (!tasks) return fail(tasks.error());
      const std::string summary = "共 " + std::to_string(tasks->size()) + " 项定时任务";
      return Json{{"summary", summary}, {"tasks", std::move(*tasks)}};
    }
    case ScheduleTool::create:
      return create_schedule(target, arguments);
    case ScheduleTool::edit:
      // Edit leaves the switch and is handled after it, so every path of the function returns a
      // result.
      break;
  }
  return edit_schedule_tool(target, arguments);
}

Result<Json> schedule_run_and_wake(const std::shared_ptr<AuthState>& auth, std::string_view access_id,
                                   const ScheduleToolTarget& target, ScheduleTool tool, const Json& arguments) {
  auto result = run_schedule_tool(target, tool, arguments);
  // A failed tool call returns at once, and no runner is ensured for it.
  if (!result) return result;
  if (auto runner = ensure_schedule_runner(auth, access_id, target.workspace_id); !runner) {
    return fail(runner.error());
  }
  return result;
}

}  // namespace quarvel
