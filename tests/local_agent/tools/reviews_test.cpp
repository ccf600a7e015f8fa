// Review cards and the wait for the page's answer.
#include "local_agent/tools/reviews.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

TEST(ReviewCards, EachToolHasItsCard) {
  const Json goal = Json::parse(R"({"title":"每天背 20 个单词","steps":[],"meta":{}})");
  const std::string goal_fields =
      "{\n  \"meta\": {},\n  \"steps\": [],\n  \"title\": \"每天背 20 个单词\"\n}";
  // questions and command stay JSON null when a card carries neither.
  struct Case {
    const char* tool;
    Json details;
    const char* title;
    std::string message;
    bool destructive;
    Json questions;
    Json command;
  };
  const Json command = Json{{"command", "ls -la"}, {"cwd", "."}};
  const Json questions = Json::parse(R"([{"question":"选哪个？","options":["甲","乙"]}])");
  // The fallback for an unknown tool is the goal card with "{}". exec_command's command is the
  // whole details object. A non-string or missing skill field becomes an empty line, and only
  // delete_skill is destructive. An empty MCP call shows empty fields and null arguments. Schedule
  // cards show the description as the message, and questions come from details or stay null.
  const std::vector<Case> cases = {
      {"create_goal", goal, "创建学习目标", "以下字段将保存到当前工作空间，随后可在网页查看。\n\n" + goal_fields, false,
       nullptr, nullptr},
      {"update_goal", goal, "更新学习目标", "以下字段将保存到当前工作空间，随后可在网页查看。\n\n" + goal_fields, false,
       nullptr, nullptr},
      {"a_tool_without_a_card", Json::object(), "更新学习目标",
       "以下字段将保存到当前工作空间，随后可在网页查看。\n\n{}", false, nullptr, nullptr},
      {"exec_command", command, "运行本机命令", "命令将在这台电脑上以当前用户的权限运行。", false, nullptr, command},
      {"create_skill", Json{{"name", "复习"}, {"description", "每周复习"}, {"instructions", "先看错题"}},
       "保存个人技能", "复习\n每周复习\n\n先看错题", false, nullptr, nullptr},
      {"create_skill", Json{{"name", 5}, {"instructions", "只有说明"}}, "保存个人技能", "\n\n\n只有说明", false,
       nullptr, nullptr},
      {"delete_skill", Json{{"name", "复习"}, {"description", "每周复习"}}, "删除个人技能",
       "从当前工作空间删除「复习」？\n每周复习\n\n删除后无法撤销。", true, nullptr, nullptr},
      {"call_mcp_tool",
       Json{{"label", "词典"}, {"endpoint", "https://mcp.example/"}, {"tool", "lookup"}, {"arguments", {{"word", "书"}}}},
       "调用 MCP 工具",
       "服务：词典\n地址：https://mcp.example/\n工具：lookup\n\n将发送以下参数：\n{\n  \"word\": \"书\"\n}", false,
       nullptr, nullptr},
      {"call_mcp_tool", Json::object(), "调用 MCP 工具", "服务：\n地址：\n工具：\n\n将发送以下参数：\nnull", false,
       nullptr, nullptr},
      {"schedule_create", Json{{"description", "每天 8 点提醒"}}, "确认定时任务", "每天 8 点提醒", false, nullptr,
       nullptr},
      {"schedule_edit", Json{{"description", "改到 9 点"}}, "确认定时任务", "改到 9 点", false, nullptr, nullptr},
      {"ask_user_question", Json{{"questions", questions}}, "回答问题", "", false, questions, nullptr},
      {"ask_user_question", Json::object(), "回答问题", "", false, nullptr, nullptr},
  };
  // ASSERT stops at the first refused card, naming its tool, rather than reading fields of an
  // error.
  for (const Case& c : cases) {
    auto card = review_card(c.tool, c.details);
    ASSERT_TRUE(card.has_value()) << c.tool << ": " << card.error();
    EXPECT_EQ(card->title, c.title) << c.tool;
    EXPECT_EQ(card->message, c.message) << c.tool;
    EXPECT_EQ(card->destructive, c.destructive) << c.tool;
    EXPECT_EQ(card->questions, c.questions) << c.tool;
    EXPECT_EQ(card->command, c.command) << c.tool;
  }
}

TEST(ReviewCards, DetailsThatCannotBeWrittenAsJsonAreRefused) {
  // A lone 0xff byte is not valid UTF-8, so these details cannot be written out as JSON.
  const Json broken = Json{{"title", std::string("bad \xff byte")}};
  auto goal = review_card("create_goal", broken);
  ASSERT_FALSE(goal.has_value());
  // The goal card replaces the writer's error with its own field text.
  EXPECT_EQ(goal.error(), "目标字段无效");
  auto mcp = review_card("call_mcp_tool", Json{{"arguments", broken}});
  ASSERT_FALSE(mcp.has_value());
  EXPECT_FALSE(mcp.error().empty());  // the writer's own text
}

// A run of a registry on the system clock, and the channel its events go to.
class ReviewWait : public ::testing::Test {
 protected:
  // Registers a run under key_ on the default registry; a failed registration throws so no test
  // waits on nothing.
  ReviewWait() {
    auto registered = register_run(runs_, key_);
    if (!registered) throw std::runtime_error(registered.error());
    run_.emplace(std::move(*registered));
  }

  // Every send runs under mutex_ and records both the parsed event and its raw text. Once
  // page_gone_ is set, every send fails, which is how a closed page is modelled.
  Channel channel() {
    return Channel(3, [this](ChannelId, std::string_view text) -> Status {
      std::lock_guard lock(mutex_);
      if (page_gone_) return fail("the page is gone");
      events_.push_back(Json::parse(text));
      texts_.emplace_back(text);
      return {};
    });
  }
  // The review id of the first event, once it has been sent.
  std::string review_id() {
    // Waits until the review thread has sent its first event. If nothing ever arrives the id is
    // empty, and the caller's checks fail instead of reading past the end.
    EXPECT_TRUE(test::eventually([&] {
      std::lock_guard lock(mutex_);
      return !events_.empty();
    }));
    std::lock_guard lock(mutex_);
    return events_.empty() ? std::string() : events_[0].value("id", "");
  }
  // request_review blocks until an answer, a stop or the deadline, so it runs on its own thread
  // and the test answers from this one. The signal defaults to the registered run's own.
  std::future<Result<ReviewAnswer>> start(std::string tool, Json details, std::optional<RunSignal> signal = {}) {
    return std::async(std::launch::async, [this, tool = std::move(tool), details = std::move(details), signal] {
      return request_review(run_->registration, signal.value_or(run_->signal), channel(), tool, details);
    });
  }

  const RunKey key_{"A", "W", "c", "r"};
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  // Optional so the subclass can drop this registration and register again on its own clock.
  std::optional<RegisteredRun> run_;
  std::mutex mutex_;
  bool page_gone_ = false;        // guarded by mutex_
  std::vector<Json> events_;      // guarded by mutex_
  std::vector<std::string> texts_;  // guarded by mutex_
};

TEST_F(ReviewWait, TheCardGoesToThePageAndTheAnswerComesBack) {
  auto outcome = start("exec_command", Json{{"command", "ls"}});
  const std::string id = review_id();
  // Each review gets a fresh canonical v4 UUID, which the answer must quote.
  EXPECT_TRUE(is_canonical_uuid_v4(id)) << id;
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(texts_.size(), 1u);
    // Exactly one event is sent, with its fields in a fixed order rather than sorted.
    EXPECT_EQ(texts_[0], R"({"type":"review","id":")" + id +
                             R"(","title":"运行本机命令","message":"命令将在这台电脑上以当前用户的权限运行。",)"
                             R"("destructive":false,"questions":null,"command":{"command":"ls"}})");
  }
  // Answering by run key and review id wakes the waiting thread.
  ASSERT_TRUE(runs_->answer_review(key_, id, ReviewAnswer{true, nullptr}));
  auto answer = outcome.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->approved);
  EXPECT_TRUE(answer->answers.is_null()) << "no answers: JSON null";
  // A second answer to the same id is refused, because the first answer used the review up.
  EXPECT_EQ(test::error_of(runs_->answer_review(key_, id, ReviewAnswer{true, nullptr})), "这次操作确认已失效");
}

TEST_F(ReviewWait, StoppingTheRunEndsTheWaitAndALateAnswerIsRefused) {
  auto outcome = start("delete_skill", Json{{"name", "复习"}});
  const std::string id = review_id();
  // Cancelling the run wakes the wait with the stopped text, and a late answer then gets the same
  // text as a used-up review.
  runs_->cancel(key_);
  auto stopped = outcome.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "已停止本轮对话");
  EXPECT_EQ(test::error_of(runs_->answer_review(key_, id, ReviewAnswer{true, nullptr})), "这次操作确认已失效");

  // A cancelled run asks nothing more.
  auto again = request_review(run_->registration, run_->signal, channel(), "delete_skill", Json::object());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "已停止本轮对话");
  std::lock_guard lock(mutex_);
  // Still one event: the refused review never reached the page.
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(ReviewWait, TheDeadlineEndsTheWaitAndTheAnswerFindsNobody) {
  RunSignal soon = run_->signal;
  soon.deadline = std::chrono::steady_clock::now() + 1500ms;  // room for the thread to start
  auto outcome = start("schedule_create", Json::object(), soon);
  const std::string id = review_id();
  auto timed_out = outcome.get();
  ASSERT_FALSE(timed_out.has_value());
  // The deadline gives its own text, distinct from a stop.
  EXPECT_EQ(timed_out.error(), "本轮对话已超时");
  // Still registered and not cancelled: the review is there, its waiter gone.
  EXPECT_EQ(test::error_of(runs_->answer_review(key_, id, ReviewAnswer{true, nullptr})), "这次操作确认已结束");

  // A deadline already past refuses the review before any card is sent.
  RunSignal past = run_->signal;
  past.deadline = std::chrono::steady_clock::now() - 1ms;
  auto late = request_review(run_->registration, past, channel(), "schedule_create", Json::object());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "本轮对话已超时");
}

// The registry on a test's clock: a move that reaches the deadline ends a card's wait as the
// steady clock would, whatever the card.
class ReviewWaitOnATestsClock : public ReviewWait {
 protected:
  ReviewWaitOnATestsClock() {
    // Drops the base registration before replacing runs_, then registers anew on a registry that
    // reads clock_.
    run_.reset();
    runs_ = std::make_shared<Runs>(clock_);
    auto registered = register_run(runs_, key_);
    if (!registered) throw std::runtime_error(registered.error());
    run_.emplace(std::move(*registered));
  }
  // Derived members are destroyed before base members, so clock_ would go before runs_; resetting
  // both here first keeps the registry from outliving its clock.
  ~ReviewWaitOnATestsClock() override {
    run_.reset();
    runs_.reset();  // before the clock it reads
  }
  ManualClock clock_;
};

TEST_F(ReviewWaitOnATestsClock, AMoveToTheDeadlineEndsTheWait) {
  auto outcome = start("ask_user_question", Json{{"questions", Json::array()}});
  const std::string id = review_id();
  // Advancing 720 seconds on the test clock reaches the run's deadline with no real time passing.
  clock_.advance(720s);
  // Bounded by kWaitLimit, so a wait the move failed to wake fails the test instead of hanging.
  ASSERT_EQ(outcome.wait_for(test::kWaitLimit), std::future_status::ready) << "the move woke the wait";
  EXPECT_EQ(test::error_of(outcome.get()), "本轮对话已超时");
  EXPECT_EQ(test::error_of(runs_->answer_review(key_, id, ReviewAnswer{true, nullptr})), "这次操作确认已结束");
}

TEST_F(ReviewWait, AGonePageEndsTheReviewWhichStaysPendingUntilTheRunEnds) {
  {
    std::lock_guard lock(mutex_);
    page_gone_ = true;
  }
  // The send fails, so the caller gets the closed-window text.
  auto unseen = request_review(run_->registration, run_->signal, channel(), "ask_user_question", Json::object());
  ASSERT_FALSE(unseen.has_value());
  EXPECT_EQ(unseen.error(), "对话窗口已关闭");
  // The unseen review stays pending for the run, so a second request on the same run is refused
  // with the stopped text.
  auto second = request_review(run_->registration, run_->signal, channel(), "ask_user_question", Json::object());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "已停止本轮对话") << "the first review is still pending";
}

}  // namespace
}  // namespace quarvel
