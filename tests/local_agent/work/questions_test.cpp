// Questions to the user: the checks on what the model asks, the matching of the page's
// answers, and the call around the card, a stop while the card waits included.
#include "local_agent/work/questions.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "local_agent/run/runs.hpp"
#include "local_agent/tools/reviews.hpp"
#include "platform/channel.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"

namespace quarvel {
namespace {

// n questions "q0".."q(n-1)", each "问题?" with the given extra members.
Json questions(int n, const Json& extra = Json::object()) {
  // The list is built in order, so question i always has id "q" followed by i; extra members are
  // added after the id and text.
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    Json question = {{"id", "q" + std::to_string(i)}, {"question", "问题？"}};
    // `update` lays the extra members over the defaults, so an extra "id" or "question" replaces
    // the generated one; for example, questions(1, {{"options", []}}) gives
    // [{"id":"q0","question":"问题？","options":[]}].
    question.update(extra);
    list.push_back(question);
  }
  return list;
}

TEST(CheckQuestions, EdgeCases) {
  // These are the exact error texts check_questions returns; each case below expects one of them,
  // or acceptance when its expected text is empty.
  const std::string count = "请提供 1–4 个问题", too_long = "问题过长", id = "问题标识无效",
                    repeated = "问题重复或为空", options_malformed = "选项格式无效", options = "选项过多或为空";
  Json nine = Json::array();
  // Nine well-formed options, so the refusal in "nine options" comes from their count and not from
  // their shape.
  for (int i = 0; i < 9; ++i) nine.push_back(Json{{"label", "选项" + std::to_string(i)}});
  // Four questions of 3,000 bytes each, and the last one also gets an empty id. Expecting too_long
  // rather than id shows that the size of the questions is checked before any id.
  Json four_long = questions(4, Json{{"question", std::string(3'000, 'x')}});
  four_long[3]["id"] = "";
  std::string chinese_id;
  // "问" takes three bytes in UTF-8, so 22 of them make a 66-byte id. Since 64 'i' pass and 65
  // fail, the id limit is counted in bytes, not characters.
  for (int i = 0; i < 22; ++i) chinese_id += "问";
  struct Case {
    const char* label;
    Json value;
    std::string expected;  // empty: accepted
  };
  // A blank id " " is accepted as given, while question text of a space plus U+3000 counts as
  // empty. Question text is trimmed, ideographic space included, and ids are not. Null options are
  // malformed, an empty options list means free input, and header, multi_select and description
  // are never type-checked.
  const std::vector<Case> cases = {
      {"none", Json::array(), count},
      {"five", questions(5), count},
      {"an object", Json{{"id", "q"}, {"question", "?"}}, count},
      {"missing", nullptr, count},
      {"size before ids", four_long, too_long},
      {"one, with a 64-byte id", Json::array({Json{{"id", std::string(64, 'i')}, {"question", "?"}}}), ""},
      {"a 65-byte id", Json::array({Json{{"id", std::string(65, 'i')}, {"question", "?"}}}), id},
      {"22 Chinese characters", Json::array({Json{{"id", chinese_id}, {"question", "?"}}}), id},
      {"an empty id", Json::array({Json{{"id", ""}, {"question", "?"}}}), id},
      {"an id of one blank is kept as given", Json::array({Json{{"id", " "}, {"question", "?"}}}), ""},
      {"a numeric id", Json::array({Json{{"id", 1}, {"question", "?"}}}), id},
      {"a question that is not an object", Json::array({"问题？"}), id},
      {"a repeated id", Json::array({Json{{"id", "a"}, {"question", "?"}}, Json{{"id", "a"}, {"question", "!"}}}),
       repeated},
      {"a blank question", Json::array({Json{{"id", "a"}, {"question", " \u3000"}}}), repeated},
      {"no question text", Json::array({Json{{"id", "a"}}}), repeated},
      {"options empty: free input", questions(1, Json{{"options", Json::array()}}), ""},
      {"options null", questions(1, Json{{"options", nullptr}}), options_malformed},
      {"options an object", questions(1, Json{{"options", Json{{"label", "a"}}}}), options_malformed},
      {"nine options", questions(1, Json{{"options", nine}}), options},
      {"an option as a plain text", questions(1, Json{{"options", Json::array({"甲"})}}), options},
      {"an option with a blank label", questions(1, Json{{"options", Json::array({Json{{"label", " "}}})}}), options},
      {"header and multi_select are not looked at",
       questions(2, Json{{"header", 5}, {"multi_select", "yes"}, {"options", Json::array({Json{{"label", "甲"}, {"description", 1}}})}}),
       ""},
  };
  for (const Case& c : cases) {
    auto checked = check_questions(c.value);
    if (c.expected.empty()) {
      // gtest evaluates the streamed message only when the check fails, so checked.error() is read
      // only when there is an error to read.
      EXPECT_TRUE(checked.has_value()) << c.label << ": " << checked.error();
    } else {
      EXPECT_EQ(test::error_of(checked), c.expected) << c.label;
    }
  }
}

// Answers must follow the questions' order: "in another order" fails even though both ids are
// present. Ids are compared with their type, so "1" does not match 1. Answers are limited to 3,000
// bytes inclusive, and an answer list that is not an array gives the same text as a missing one.
TEST(ParseQuestionAnswers, EdgeCases) {
  const std::string none = "没有收到回答", malformed = "问题格式无效", each = "请回答每个问题",
                    invalid = "回答为空、过长或与问题不匹配。";
  const Json two = questions(2);
  // Builds answers for q0 then q1, matching the order of `two`.
  const auto answers = [](const std::string& first, const std::string& second) {
    return Json::array({Json{{"id", "q0"}, {"answer", first}}, Json{{"id", "q1"}, {"answer", second}}});
  };
  struct Case {
    const char* label;
    Json questions, answers;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"no answers", two, nullptr, none},
      {"answers that are not a list", two, Json{{"q0", "a"}}, none},
      {"questions that are not a list", Json::object(), answers("a", "b"), malformed},
      {"one short", two, Json::array({Json{{"id", "q0"}, {"answer", "a"}}}), each},
      {"in another order", two,
       Json::array({Json{{"id", "q1"}, {"answer", "b"}}, Json{{"id", "q0"}, {"answer", "a"}}}), invalid},
      {"an id of another type", Json::array({Json{{"id", "1"}}}), Json::array({Json{{"id", 1}, {"answer", "a"}}}),
       invalid},
      {"3,000 bytes", two, answers(std::string(3'000, 'a'), "b"), ""},
      {"3,001 bytes", two, answers(std::string(3'001, 'a'), "b"), invalid},
      {"blanks only", two, answers("a", " \n "), invalid},
      {"an answer that is not text", two,
       Json::array({Json{{"id", "q0"}, {"answer", 1}}, Json{{"id", "q1"}, {"answer", "b"}}}), invalid},
  };
  for (const Case& c : cases) {
    auto parsed = parse_question_answers(c.questions, c.answers);
    if (c.expected.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.label << ": " << parsed.error();
    } else {
      EXPECT_EQ(test::error_of(parsed), c.expected) << c.label;
    }
  }

  // q0 is answered by picking the option labelled 甲, so it carries labels; q1 is free text without
  // labels.
  const Json given = Json::array({Json{{"id", "q0"}, {"answer", "甲"}, {"labels", Json::array({"甲"})}},
                                  Json{{"id", "q1"}, {"answer", "自己写的"}}});
  auto result = parse_question_answers(two, given);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Each answer keeps the members it was sent with, labels only where given, and a summary
  // counting the 2 answered questions is added. write_json prints keys in sorted order.
  EXPECT_EQ(write_json(*result),
            R"({"answers":[{"answer":"甲","id":"q0","labels":["甲"]},{"answer":"自己写的","id":"q1"}],"summary":"已回答 2 个问题"})");
}

TEST(AskUserQuestion, TheCardCarriesTheQuestionsAsSentAndItsAnswerDecides) {
  const Json asked = Json::parse(R"([{"id":"level","question":"你的水平？","header":3,"options":[{"label":"初学"}]}])");
  Json shown;
  // Builds a reviewer that records the details it was shown and returns a fixed answer. The answer
  // is copied into the inner lambda because that lambda outlives this call, while `shown` is
  // captured by reference.
  const auto answering = [&](ReviewAnswer answer) {
    return [&shown, answer](const Json& details) -> Result<ReviewAnswer> {
      shown = details;
      return answer;
    };
  };
  const Json args = {{"questions", asked}};
  auto answered = ask_user_question(args, answering({true, Json::parse(R"([{"id":"level","answer":"初学"}])")}));
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ((*answered)["summary"], "已回答 1 个问题");
  // The card details are exactly {"questions": asked}; header 3 is passed on as sent, although the
  // tool definition types it as a string.
  EXPECT_EQ(shown, (Json{{"questions", asked}}));
  // A first member of false refuses the card and yields the cancellation text. True with null
  // answers falls through to the parser's "no answers" text.
  EXPECT_EQ(test::error_of(ask_user_question(args, answering({false, nullptr}))), "用户取消了本次提问，请等待用户继续。");
  EXPECT_EQ(test::error_of(ask_user_question(args, answering({true, nullptr}))), "没有收到回答");

  bool asked_anyway = false;
  const auto never = [&](const Json&) -> Result<ReviewAnswer> {
    asked_anyway = true;
    return ReviewAnswer{true, nullptr};
  };
  // An array as arguments has no "questions" member, so it fails the count check before the
  // reviewer could run.
  EXPECT_EQ(test::error_of(ask_user_question(Json::array(), never)), "请提供 1–4 个问题");
  EXPECT_FALSE(asked_anyway) << "a refused call shows no card";
}

// The real card on a registered run, stopped while it waits for the page.
TEST(AskUserQuestion, AStopWhileTheCardWaitsEndsTheCall) {
  auto runs = std::make_shared<Runs>();
  auto run = register_run(runs, RunKey{"A", "W", "c", "r"});
  ASSERT_TRUE(run.has_value()) << run.error();
  std::mutex mutex;
  std::vector<Json> events;
  // The sink runs on the asking thread while the test thread polls, so both sides lock `mutex`
  // around `events`.
  const Channel channel(3, [&](ChannelId, std::string_view text) -> Status {
    std::lock_guard lock(mutex);
    events.push_back(Json::parse(text));
    return {};
  });
  // request_review blocks until the page answers or the run stops, so the call runs on its own
  // thread, leaving the test thread free to stop it.
  auto call = std::async(std::launch::async, [&] {
    return ask_user_question(Json{{"questions", questions(1)}}, [&](const Json& details) {
      return request_review(run->registration, run->signal, channel, "ask_user_question", details);
    });
  });
  // Waiting for the card's event makes the cancel below land while the card is waiting, not before
  // it was sent.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return !events.empty();
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(events[0]["title"], "回答问题");
    EXPECT_EQ(events[0]["questions"], questions(1));
  }
  // Cancels by the same key the run was registered under. The blocked review must return, and the
  // call must end with the stop text within kWaitLimit.
  runs->cancel(RunKey{"A", "W", "c", "r"});
  ASSERT_EQ(call.wait_for(test::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(test::error_of(call.get()), "已停止本轮对话");
}

}  // namespace
}  // namespace quarvel
