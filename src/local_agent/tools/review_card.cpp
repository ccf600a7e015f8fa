/*
 * Builds the review card for goal writes: the workspace note, a blank line, then the call's
 * details as JSON indented by two spaces. card_field gives other cards their string members. When
 * the strict writer refuses the details, the card fails with run_text::kGoalFieldsInvalid instead
 * of the writer's own text.
 */
#include "local_agent/tools/review_card.hpp"

#include <exception>

#include "local_agent/run/run_texts.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kGoalNote = "以下字段将保存到当前工作空间，随后可在网页查看。";

}  // namespace

std::string card_field(const Json& details, std::string_view key) {
  if (!details.is_object()) return {};
  auto found = details.find(key);
  if (found == details.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

Result<std::string> indented_json(const Json& value) {
  try {
    // The strict handler throws on invalid UTF-8. The catch turns that exception into a failed
    // Result.
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

Result<ReviewCard> goal_write_card(std::string title, const Json& details) {
  auto fields = indented_json(details);
  if (!fields) return fail(std::string(run_text::kGoalFieldsInvalid));
  // Goal cards are never destructive, and they carry neither questions nor a command.
  return ReviewCard{std::move(title), std::string(kGoalNote) + "\n\n" + *fields, false, nullptr, nullptr};
}

Result<ReviewCard> goal_update_card(const Json& details) { return goal_write_card("更新学习目标", details); }

}  // namespace quarvel
