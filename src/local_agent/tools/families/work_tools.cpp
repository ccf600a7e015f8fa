// The turn's work items: questions put to the user and the chat's todo list.
#include <array>

#include "common/json_members.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

Result<ReviewCard> question_card(const Json& details) {
  return ReviewCard{"回答问题", "", false, member_or_null(details, "questions"), nullptr};
}

constexpr std::array kTools = {
    ToolEntry{.name = "ask_user_question",
              .family = ToolFamily::kWork,
              .review_card = question_card,
              .note = note_local_use,
              .run = answer_not_in_this_build},
    ToolEntry{.name = "todo_write", .family = ToolFamily::kWork, .note = note_local_use, .run = answer_not_in_this_build},
};

}  // namespace

std::span<const ToolEntry> work_tools() { return kTools; }

}  // namespace quarvel
