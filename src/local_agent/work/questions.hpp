#pragma once
// ask_user_question: one to four questions put to the user on a review card; the answers
// the page sends back are matched to them and become the tool's result.
#include <cstddef>
#include <functional>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"

namespace quarvel {

namespace question_text {
inline constexpr std::string_view kCount = "请提供 1–4 个问题";
inline constexpr std::string_view kTooLong = "问题过长";
inline constexpr std::string_view kIdInvalid = "问题标识无效";
inline constexpr std::string_view kRepeatedOrBlank = "问题重复或为空";
inline constexpr std::string_view kOptionsMalformed = "选项格式无效";
inline constexpr std::string_view kOptionsInvalid = "选项过多或为空";
inline constexpr std::string_view kDeclined = "用户取消了本次提问，请等待用户继续。";
inline constexpr std::string_view kNoAnswers = "没有收到回答";
inline constexpr std::string_view kQuestionsMalformed = "问题格式无效";
inline constexpr std::string_view kAnswerEach = "请回答每个问题";
inline constexpr std::string_view kAnswerInvalid = "回答为空、过长或与问题不匹配。";
}  // namespace question_text

inline constexpr std::size_t kMaxQuestions = 4;
inline constexpr std::size_t kMaxQuestionsBytes = 12'000;  // the array as compact JSON
inline constexpr std::size_t kMaxQuestionIdBytes = 64;
inline constexpr std::size_t kMaxQuestionOptions = 8;
inline constexpr std::size_t kMaxAnswerBytes = 3'000;

// The checks on the "questions" argument, in order, stopping at the first failure: an
// array of 1 to 4; at most 12,000 bytes as compact JSON; then per question an id of 1 to
// 64 bytes (not trimmed) not used before, a question text that is not blank, and "options",
// when present, an array of at most 8 objects with a non-blank "label". Anything else
// (header, multi_select, descriptions, unknown members) passes unread.
Status check_questions(const Json& questions);

// The answers matched to the questions position by position: the same id (same JSON type
// and value) and a non-blank "answer" text of at most 3,000 bytes. The result is
// {"answers": the answers as sent, "summary": "已回答 N 个问题"}.
Result<Json> parse_question_answers(const Json& questions, const Json& answers);

// Shows the card with these details ({"questions": ...}) and waits for the page's answer,
// or fails with the run's text when it is stopped or timed out meanwhile.
using QuestionReview = std::function<Result<ReviewAnswer>(const Json& details)>;

// The whole call: check_questions of "questions" (null when the arguments are not an
// object or lack it), the card with the questions exactly as the model sent them, then the
// answers. A dismissed card gives question_text::kDeclined.
Result<Json> ask_user_question(const Json& arguments, const QuestionReview& review);

}  // namespace quarvel
