/*
 * Inserts a user and assistant pair carrying a summary right after the first message of an array,
 * and leaves anything that is not an array untouched.
 */
#include "local_agent/gateway/summary_messages.hpp"

#include <algorithm>
#include <string>

namespace quarvel {

void insert_summary_messages(Json& messages, std::string_view summary) {
  if (!messages.is_array()) return;
  Json user{{"role", "user"}, {"content", std::string(kSummaryUserText)}};
  Json assistant{{"role", "assistant"}, {"content", std::string(kSummaryAssistantLead) + std::string(summary)}};
  auto& list = messages.get_ref<Json::array_t&>();
  // Position 1, or 0 when the list is empty, so an empty list ends up holding just the pair.
  const auto at = list.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(1, list.size()));
  list.insert(at, {std::move(user), std::move(assistant)});
}

}  // namespace quarvel
