/*
 * Collects up to limit recent user and assistant texts for a sub-agent's background. The result
 * runs newest first and is not put back into chat order.
 */
#include "local_agent/context/parent_excerpt.hpp"

#include <string>

#include "common/text.hpp"

namespace quarvel {
namespace {

std::string message_text(const Json& content) {
  // prefix_chars cuts by characters, not bytes. An array is joined whole before the cut, so the
  // 2,000-character limit applies to the joined text.
  if (content.is_string()) return std::string(prefix_chars(content.get_ref<const std::string&>(), kParentExcerptChars));
  if (!content.is_array()) return {};
  std::string joined;
  for (const Json& part : content) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    auto text = part.find("text");
    if (type == part.end() || *type != "text" || text == part.end() || !text->is_string()) continue;
    joined += text->get_ref<const std::string&>();
  }
  return std::string(prefix_chars(joined, kParentExcerptChars));
}

}  // namespace

std::vector<Json> parent_text_excerpt(const Json& messages, std::size_t limit) {
  std::vector<Json> excerpt;
  if (!messages.is_array()) return excerpt;
  // Non-object messages, other roles and empty texts do not count towards limit.
  for (auto it = messages.rbegin(); it != messages.rend() && excerpt.size() < limit; ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role == it->end() || (*role != "user" && *role != "assistant")) continue;
    auto content = it->find("content");
    std::string text = content == it->end() ? std::string() : message_text(*content);
    if (text.empty()) continue;
    excerpt.push_back(Json{{"content", std::move(text)}, {"role", *role}});
  }
  return excerpt;
}

}  // namespace quarvel
