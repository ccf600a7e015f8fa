/*
 * Decides whether a message is a plain order to create or update a goal by matching fixed word
 * lists against the trimmed, lower-cased message. Any disqualifying character or hedge anywhere
 * refuses it at once. Otherwise leading polite words are dropped, a verb for the tool must follow
 * at the very start, determiners are dropped, and a goal noun must begin what remains.
 */
#include "local_agent_goals/explicit_goal_request.hpp"

#include <string>

#include "common/text.hpp"

namespace quarvel {
namespace {

// Entries keep their trailing spaces: "create " does not match "created".
constexpr std::string_view kDisqualifying[] = {"\n", "\uFF1F", "?", "\u201C", "\u300C", "\""};
// Hedges are looked for anywhere in the text, not only at its start, so a "how " in the middle of
// the message also refuses it.
constexpr std::string_view kHedges[] = {"不要", "不用", "别",     "先不",   "如果",   "怎么",    "如何", "能否",
                                        "是否", "例如", "don't", "do not", "how ",  "what ", "if "};
constexpr std::string_view kPoliteWords[] = {"请", "帮我", "为我", "把", "please "};
constexpr std::string_view kCreateVerbs[] = {"创建", "新建", "建立", "保存", "create ", "save "};
constexpr std::string_view kUpdateVerbs[] = {"修改", "更新", "调整", "变更", "update ", "edit ", "change "};
// The list is walked once in order, so "a new learning goal" loses "a " and then "new ", but "new
// a learning goal" keeps "a " and fails the noun check.
constexpr std::string_view kDeterminers[] = {"一个", "这个", "我的", "当前的", "a ", "the ", "my ", "this ", "new "};
constexpr std::string_view kGoalNouns[] = {"学习目标", "工作空间目标", "learning goal", "study goal"};

// This relies on trim_white_space returning a view inside `text`. The pointer difference is the
// count of leading white-space bytes, and trailing ones are kept.
std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  return text.substr(trimmed.data() - text.data());
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Each word in list order, once: when the text starts with it, it goes, and so does the
// white space after it.
template <std::size_t N>
std::string_view drop_leading_words(std::string_view text, const std::string_view (&words)[N]) {
  for (std::string_view word : words) {
    if (text.starts_with(word)) text = trim_start(text.substr(word.size()));
  }
  return text;
}

}  // namespace

bool is_explicit_goal_request(std::string_view message, GoalTool tool) {
  // The match lists are lower case, so lowering first lets "Create" match "create ".
  const std::string lowered = to_lower_case(trim_white_space(message));
  std::string_view text = lowered;
  if (contains_any(text, kDisqualifying) || contains_any(text, kHedges)) return false;
  text = drop_leading_words(text, kPoliteWords);

  bool has_verb = false;
  const auto try_verbs = [&](const auto& verbs) {
    for (std::string_view verb : verbs) {
      if (text.starts_with(verb)) {
        // Example: "请创建一个学习目标" loses "请", then the verb "创建", then "一个", and starts with "学习目标":
        // true.
        text.remove_prefix(verb.size());  // the white space after a verb stays
        has_verb = true;
        return;
      }
    }
  };
  // Every tool other than create is checked against the update verbs.
  if (tool == GoalTool::create) {
    try_verbs(kCreateVerbs);
  } else {
    try_verbs(kUpdateVerbs);
  }
  if (!has_verb) return false;

  text = drop_leading_words(text, kDeterminers);
  for (std::string_view noun : kGoalNouns) {
    if (text.starts_with(noun)) return true;
  }
  return false;
}

}  // namespace quarvel
