#include "local_agent/tools/reviews.hpp"

#include <exception>

#include "common/ids.hpp"
#include "local_agent/run/agent_events.hpp"
#include "local_agent/run/run_texts.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kGoalNote = "以下字段将保存到当前工作空间，随后可在网页查看。";

std::string field(const Json& details, std::string_view key) {
  if (!details.is_object()) return {};
  auto found = details.find(key);
  if (found == details.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// Two blanks per level, every member on a line of its own, "{}" and "[]" when empty.
Result<std::string> indented_json(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

Result<ReviewCard> goal_card(std::string title, const Json& details) {
  auto fields = indented_json(details);
  if (!fields) return fail(std::string(run_text::kGoalFieldsInvalid));
  return ReviewCard{std::move(title), std::string(kGoalNote) + "\n\n" + *fields, false, nullptr, nullptr};
}

}  // namespace

Result<ReviewCard> review_card(std::string_view tool_name, const Json& details) {
  if (tool_name == "create_goal") return goal_card("创建学习目标", details);
  if (tool_name == "exec_command") {
    return ReviewCard{"运行本机命令", "命令将在这台电脑上以当前用户的权限运行。", false, nullptr, details};
  }
  if (tool_name == "create_skill") {
    return ReviewCard{"保存个人技能",
                      field(details, "name") + "\n" + field(details, "description") + "\n\n" +
                          field(details, "instructions"),
                      false, nullptr, nullptr};
  }
  if (tool_name == "delete_skill") {
    return ReviewCard{"删除个人技能",
                      "从当前工作空间删除「" + field(details, "name") + "」？\n" + field(details, "description") +
                          "\n\n删除后无法撤销。",
                      true, nullptr, nullptr};
  }
  if (tool_name == "call_mcp_tool") {
    const Json arguments = details.is_object() ? details.value("arguments", Json()) : Json();
    auto written = indented_json(arguments);
    if (!written) return fail(std::move(written.error()));
    return ReviewCard{"调用 MCP 工具",
                      "服务：" + field(details, "label") + "\n地址：" + field(details, "endpoint") + "\n工具：" +
                          field(details, "tool") + "\n\n将发送以下参数：\n" + *written,
                      false, nullptr, nullptr};
  }
  if (tool_name == "schedule_create" || tool_name == "schedule_edit") {
    return ReviewCard{"确认定时任务", field(details, "description"), false, nullptr, nullptr};
  }
  if (tool_name == "ask_user_question") {
    const Json questions = details.is_object() ? details.value("questions", Json()) : Json();
    return ReviewCard{"回答问题", "", false, questions, nullptr};
  }
  // update_goal, and any tool that asks for a review without a card of its own.
  return goal_card("更新学习目标", details);
}

Result<ReviewAnswer> request_review(const RunRegistration& run, const RunSignal& signal, const Channel& channel,
                                    std::string_view tool_name, const Json& details) {
  if (auto go_on = check_run_cancelled(signal); !go_on) return fail(std::move(go_on.error()));
  auto card = review_card(tool_name, details);
  if (!card) return fail(std::move(card.error()));
  std::string review_id = new_uuid_text();
  auto reply = register_review(run, review_id);
  if (!reply) return fail(std::move(reply.error()));
  AgentReview event{std::move(review_id), std::move(card->title), std::move(card->message), card->destructive,
                    std::move(card->questions), std::move(card->command)};
  if (auto sent = send_agent_event(channel, event); !sent) return fail(std::move(sent.error()));
  // A run that has left Runs answers nothing any more: its closed signal ends the wait.
  Raced<ReviewAnswer> answer = reply->wait(signal.cancel, race_deadline(signal), ClosedCancel::run_signal);
  switch (answer.outcome) {
    case RaceOutcome::cancelled:
      return fail(std::string(run_text::kStopped));
    case RaceOutcome::deadline_passed:
      return fail(std::string(run_text::kTimedOut));
    case RaceOutcome::done:
      break;
  }
  if (!answer.value) return fail(std::string(run_text::kReviewClosed));
  return std::move(*answer.value);
}

}  // namespace quarvel
