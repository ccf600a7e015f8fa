/*
 * Validates the ask_user_question arguments, shows them on a review card and matches the answers
 * back. ask_user_question takes "questions", runs check_questions, and calls the review callback
 * with the questions unchanged. On approval, it hands the page's answers to
 * parse_question_answers. Each check stops at the first failing rule and returns that rule's text.
 */
#include "local_agent/work/questions.hpp"

#include <string>

#include "common/text.hpp"

namespace quarvel {
namespace {

// The member, or null for a missing member or a value that is not an object.
Json member_or_null(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? Json(nullptr) : *found;
}

// Blank means empty after trimming white space, and a non-string always counts as blank.
bool is_non_blank_text(const Json& value) {
  return value.is_string() && !trim_white_space(value.get_ref<const std::string&>()).empty();
}

Status refuse(std::string_view text) { return fail(std::string(text)); }

Status check_options(const Json& question) {
  auto options = question.find("options");
  // A missing "options" passes. A present value that is not an array gets its own malformed text,
  // distinct from too many options or a blank label.
  if (options == question.end()) return {};
  if (!options->is_array()) return refuse(question_text::kOptionsMalformed);
  if (options->size() > kMaxQuestionOptions) return refuse(question_text::kOptionsInvalid);
  for (const Json& option : *options) {
    // An option that is not an object has a null label, so it fails as blank.
    if (!is_non_blank_text(member_or_null(option, "label"))) return refuse(question_text::kOptionsInvalid);
  }
  return {};
}

}  // namespace

Status check_questions(const Json& questions) {
  if (!questions.is_array() || questions.empty() || questions.size() > kMaxQuestions) {
    return refuse(question_text::kCount);
  }
  if (write_json(questions).size() > kMaxQuestionsBytes) return refuse(question_text::kTooLong);
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const Json& question = questions[i];
    const Json id = member_or_null(question, "id");
    if (!id.is_string() || id.get_ref<const std::string&>().empty() ||
        id.get_ref<const std::string&>().size() > kMaxQuestionIdBytes) {
      return refuse(question_text::kIdInvalid);
    }
    // Each id is compared with every earlier one. For example, ids "a", "b", "a" fail at the third
    // question.
    for (std::size_t earlier = 0; earlier < i; ++earlier) {
      if (member_or_null(questions[earlier], "id") == id) return refuse(question_text::kRepeatedOrBlank);
    }
    if (!is_non_blank_text(member_or_null(question, "question"))) return refuse(question_text::kRepeatedOrBlank);
    if (auto options = check_options(question); !options) return options;
  }
  return {};
}

Result<Json> parse_question_answers(const Json& questions, const Json& answers) {
  if (!answers.is_array()) return fail(std::string(question_text::kNoAnswers));
  if (!questions.is_array()) return fail(std::string(question_text::kQuestionsMalformed));
  if (answers.size() != questions.size()) return fail(std::string(question_text::kAnswerEach));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Json asked = member_or_null(questions[i], "id");
    const Json given = member_or_null(answers[i], "id");
    const Json answer = member_or_null(answers[i], "answer");
    // Both type and value must match.
    const bool same_id = asked.type() == given.type() && asked == given;
    // Length is measured on the answer as sent. Trimming decides only blankness, so surrounding
    // white space counts toward the 3,000 bytes.
    if (!same_id || !is_non_blank_text(answer) || answer.get_ref<const std::string&>().size() > kMaxAnswerBytes) {
      return fail(std::string(question_text::kAnswerInvalid));
    }
  }
  // The answers are returned exactly as sent, extra members included, for example "已回答 2 个问题" for
  // two answers.
  return Json{{"answers", answers}, {"summary", "已回答 " + std::to_string(answers.size()) + " 个问题"}};
}

Result<Json> ask_user_question(const Json& arguments, const QuestionReview& review) {
  const Json questions = member_or_null(arguments, "questions");
  if (auto checked = check_questions(questions); !checked) return fail(checked.error());
  // A review error, such as a stopped run, is returned unchanged.
  auto answer = review(Json{{"questions", questions}});
  if (!answer) return fail(answer.error());
  // A card that was answered but not approved is a decline, and its answers are never read.
  if (!answer->approved) return fail(std::string(question_text::kDeclined));
  return parse_question_answers(questions, answer->answers);
}

}  // namespace quarvel
