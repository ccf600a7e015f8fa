// Context compaction through the stand-in gateway on loopback: the hand-over call and what
// the next turn's context makes of its summary, the local text when the call fails, a stop
// during the call and the turn after it, and compactions of one chat that race.
#include "local_agent/compaction/context_compaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "auth/require_session.hpp"
#include "auth/sign_out.hpp"
#include "local_agent/context/model_context.hpp"
#include "local_agent/gateway_fixture.hpp"
#include "local_agent_store/chat_changes.hpp"
#include "local_agent_store/chat_store_fixture.hpp"
#include "local_agent_store/turns.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using test::must;

constexpr const char* kWorkspace = "ws-1";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Reads the fixture in binary mode, with no newline translation, so the request body compares
// exactly. A missing file throws and fails the test with the file's name.
std::string golden(const std::string& name) {
  std::ifstream file(test::source_dir() / "tests" / "fixtures" / "compaction" / name, std::ios::binary);
  if (!file) throw std::runtime_error("missing golden file " + name);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The local hand-over text of turns "问题i"/"回答i" for i in [0, count), without a previous
// summary: each text is far within its share.
std::string plain_fallback(std::size_t count) {
  // Each turn adds a newline, then the labelled question, a newline and the labelled answer, with
  // no summary in front. This is the form fallback_handover_text gives when nothing needs cutting.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += "\n问：问题" + std::to_string(i) + "\n答：回答" + std::to_string(i);
  }
  return text;
}

// One row of local_agent_context_summary. In the tests below, an empty through_id and summary with
// a non-empty attempt_id is a claim left by an unfinished attempt, and a stored summary has an
// empty attempt_id.
struct SummaryRow {
  std::string through_id;
  std::string summary;
  std::string attempt_id;
  bool operator==(const SummaryRow&) const = default;
};

// A run of the chat's turn with its own cancel signal, outside Runs (which admits one run
// per chat): for compactions that must overlap.
struct LooseRun {
  std::stop_source cancel;
  // The deadline is kRunDeadline after construction, and the cancel source belongs to this run
  // alone.
  RunSignal signal{cancel.get_token(), std::chrono::steady_clock::now() + kRunDeadline};
};

class ContextCompactionTest : public test::GatewayTest {
 protected:
  // require_session turns the base fixture's access_id_ into the account store, and every test
  // gets a fresh chat.
  ContextCompactionTest() : store_(must(require_session(auth(), access_id_))), chat_(new_chat()) {}

  AccountConnection& connection() { return *store_->connection; }

  std::string new_chat() { return must(create_chat(*store_->connection, clock_, kWorkspace, NewChat{}))["id"]; }

  // Starts a turn with a fresh UUID and no attachments. must fails the test on an error, and
  // EXPECT_TRUE fails it if begin_turn reports false.
  std::string begin(const std::string& text) {
    const std::string id = new_uuid_text();
    EXPECT_TRUE(must(begin_turn(connection(), clock_, kWorkspace, chat_, id, text, Json::array())));
    return id;
  }
  // Writes a steering row for the turn straight into local_agent_steering while holding the
  // connection's lock.
  void steer(const std::string& turn, const std::string& text) {
    auto db = connection().lock();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->run("INSERT INTO local_agent_steering(workspace_id,chat_id,turn_id,id,text) VALUES(?1,?2,?3,?4,?5)",
                           {kWorkspace, chat_, turn, new_uuid_text(), text}));
  }
  // A status other than completed also records the stop text for the turn, and completed passes
  // none.
  void finish(const std::string& turn, const std::string& status = "completed") {
    must(finish_turn(connection(), clock_, kWorkspace, chat_, turn, status,
                     status == "completed" ? std::nullopt : std::optional<std::string>("已停止本轮对话")));
  }
  // A complete turn: the question, one answer text, then finished as completed.
  std::string turn(const std::string& text, const std::string& answer) {
    const std::string id = begin(text);
    must(append_assistant_text(connection(), kWorkspace, chat_, id, answer));
    finish(id);
    return id;
  }
  // Turns "问题i" / "回答i" for i in [from, from + count).
  std::vector<std::string> turns(std::size_t count, std::size_t from = 0) {
    std::vector<std::string> ids;
    for (std::size_t i = from; i < from + count; ++i) {
      ids.push_back(turn("问题" + std::to_string(i), "回答" + std::to_string(i)));
    }
    return ids;
  }

  // Registers the turn in runs_ so that runs_->cancel can reach its signal.
  RegisteredRun registered(const std::string& turn) {
    return must(register_run(runs_, RunKey{access_id_, kWorkspace, chat_, turn}));
  }
  // Bundles everything compact_context receives: the shared store and auth, the session, the chat
  // and turn, the model settings and the run's cancel and deadline signal.
  CompactionRun run_of(const std::string& turn, const RunSignal& signal, TurnSettings settings = {}) {
    return CompactionRun{store_, shared_auth(), access_id_, kWorkspace, chat_, turn, settings, signal};
  }
  // call_index is the turn's model-call number. Compactions that overlap on one turn pass 0 and 1
  // so their calls are recorded apart.
  Result<std::uint32_t> compact(const std::string& turn, const RunSignal& signal, std::uint32_t call_index = 0) {
    return compact_context(1'000, run_of(turn, signal), call_index);
  }

  std::optional<SummaryRow> summary_row() {
    auto db = connection().lock();
    if (!db) throw std::runtime_error(db.error());
    auto query = must((*db)->prepare(
        "SELECT through_id,summary,attempt_id FROM local_agent_context_summary WHERE workspace_id=?1 AND chat_id=?2"));
    must(query.bind_text(1, kWorkspace));
    must(query.bind_text(2, chat_));
    // No row means the chat has neither a summary nor a claim, and the result is nullopt.
    if (!must(query.step())) return std::nullopt;
    return SummaryRow{must(query.column_text(0)), must(query.column_text(1)), must(query.column_text(2))};
  }
  // The id record_model_call gives for the turn's call number. It is compared with the request's
  // idempotency key and with a claim's attempt_id.
  std::string model_call_id(const std::string& turn, std::uint32_t index) {
    return must(record_model_call(connection(), kWorkspace, chat_, turn, index));
  }

  // A streamed answer that stops after its first bytes until the test lets it go on.
  static fake::GatewayReply held_answer(const std::string& text) {
    // The gateway writes 16 bytes of the streamed answer and then holds until release_holds. A
    // test can act while the call is in flight, and holding() counts such calls.
    fake::GatewayReply reply;
    reply.body = fake::text_answer({text});
    reply.write_bytes = 16;
    reply.hold_after_bytes = 16;
    return reply;
  }
  // drop_after_bytes cuts the connection after that many bytes, for a stream that ends early.
  static fake::GatewayReply answer(std::string body, std::optional<std::size_t> drop_after_bytes = std::nullopt) {
    fake::GatewayReply reply;
    reply.body = std::move(body);
    reply.drop_after_bytes = drop_after_bytes;
    return reply;
  }
  // An HTTP error status with a small JSON body, for the failure and sign-in cases.
  static fake::GatewayReply status_answer(int status) {
    fake::GatewayReply reply;
    reply.status = status;
    reply.content_type = "application/json";
    reply.body = R"({"message":"stand-in"})";
    return reply;
  }

  std::shared_ptr<AccountStore> store_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  std::string chat_;
};

TEST_F(ContextCompactionTest, TheModelsSummaryIsStoredAndStartsTheNextContext) {
  // A summary through the first turn, then 31 turns after it: one too many.
  const std::string first = turn("我们复习函数吧", "好的。");
  {
    auto db = connection().lock();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->run("INSERT INTO local_agent_context_summary(workspace_id,chat_id,through_id,summary) "
                           "VALUES(?1,?2,?3,?4)",
                           {kWorkspace, chat_, first, "旧摘要：学生在复习函数。"}));
  }
  std::vector<std::string> ids;
  const std::string steered = begin("问题1");
  steer(steered, "换个例子");
  must(append_assistant_text(connection(), kWorkspace, chat_, steered, "回答1"));
  finish(steered);
  ids.push_back(steered);
  ids.push_back(turn("问题2", repeat("甲", 800) + repeat("乙", 800)));  // over its share of 1,500 characters
  // With the steered turn and the long turn, turns 3 to 31 make 31 turns after the summarised one.
  for (const std::string& id : turns(29, 3)) ids.push_back(id);
  const std::string current = begin("那积分呢？");
  // The current turn is registered so that it has a run signal. It stays unfinished and is the
  // question the context leads into.
  const RegisteredRun run = registered(current);

  gateway_->script(answer(fake::text_answer({"学生在复习函数，", "已讲到导数。"})));
  const TurnSettings settings{AgentModel::lintra, ThinkingMode::high, true};
  // One compaction pass, whose result is the number of model calls it made.
  const auto calls = compact_context(1'000, run_of(current, run.signal, settings));
  ASSERT_TRUE(calls.has_value()) << calls.error();
  EXPECT_EQ(*calls, 1u);

  // One call: the turn's model call number 0, the body in the harness form with the chat's
  // model and effort and never web search.
  const auto seen = gateway_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].idempotency_key, model_call_id(current, 0));
  EXPECT_EQ(seen[0].body, golden("handover_request.json"));
  // The summary now covers through ids[15], the turn with question 16. The streamed pieces are
  // joined, and on success the attempt id is empty.
  EXPECT_EQ(summary_row(), (SummaryRow{ids[15], "学生在复习函数，已讲到导数。", ""}));

  const ModelContext context = must(build_model_context(*store_, ContextRequest{kWorkspace, chat_, current}, "", false));
  // One leading message, the placeholder user and summary assistant pair, 15 kept turns of two
  // messages each, and the current question: 34 in all.
  ASSERT_EQ(context.messages.size(), 1u + 2u + 2u * 15u + 1u);
  EXPECT_EQ(context.messages[1], (Json{{"content", "（此前的对话记录）"}, {"role", "user"}}));
  EXPECT_EQ(context.messages[2],
            (Json{{"content", "此前对话的摘要，供继续当前问题时参考：\n学生在复习函数，已讲到导数。"}, {"role", "assistant"}}));
  // The first kept turn is question 17, because questions 1 to 16 went into the new summary.
  EXPECT_EQ(context.messages[3], (Json{{"content", "问题17"}, {"role", "user"}}));
  EXPECT_EQ(context.messages.back(), (Json{{"content", "那积分呢？"}, {"role", "user"}}));
  EXPECT_TRUE(context.has_local_material);

  // The kept turns fit now: nothing more to do.
  EXPECT_EQ(must(compact(current, run.signal)), 0u);
  EXPECT_EQ(gateway_requests(), 1u);
}

TEST_F(ContextCompactionTest, AHistoryThatFitsMakesNoCallAndWritesNothing) {
  // With 31 turns and no summary there is no call and no row. The failure cases below use 32.
  turns(31);
  const std::string current = begin("继续");
  const RegisteredRun run = registered(current);
  EXPECT_EQ(must(compact(current, run.signal)), 0u);
  EXPECT_EQ(gateway_requests(), 0u);
  EXPECT_EQ(summary_row(), std::nullopt);
}

TEST_F(ContextCompactionTest, AFailedCallStoresTheLocalTextAndCountsTheCall) {
  struct Case {
    const char* name;
    fake::GatewayReply reply;
  };
  // Each reply makes the call fail or gives no usable summary: error statuses, a tool call, a
  // summary of only whitespace (including U+3000), and a stream cut after 40 bytes.
  const std::vector<Case> cases{
      {"429", status_answer(429)},
      {"500", status_answer(500)},
      {"a tool call instead of a summary", answer(fake::tool_call_answer("read", R"({"path":"a"})"))},
      {"a blank summary", answer(fake::text_answer({" \n", "\u3000"}))},
      {"a stream cut short", answer(fake::text_answer({"半截"}), 40)},
  };
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh chat per case, so no row from the previous case is present. requests counts calls
    // across all cases.
    chat_ = new_chat();
    const std::vector<std::string> ids = turns(32);
    const std::string current = begin("继续");
    const RegisteredRun run = registered(current);
    gateway_->script(c.reply);
    const auto calls = compact(current, run.signal);
    ASSERT_TRUE(calls.has_value()) << calls.error();
    EXPECT_EQ(*calls, 1u) << "the call was made";
    EXPECT_EQ(gateway_requests(), ++requests);
    // With 32 turns, the fallback text covers questions 0 to 16, through ids[16], and 15 turns
    // remain. The stored row carries no attempt id.
    EXPECT_EQ(summary_row(), (SummaryRow{ids[16], plain_fallback(17), ""}));
  }
}

TEST_F(ContextCompactionTest, ASignInProblemDuringTheCallEndsItAndLeavesTheClaim) {
  turns(32);
  const std::string current = begin("继续");
  const RegisteredRun run = registered(current);
  gateway_->script(status_answer(401));
  // A 401 during the call becomes the re-sign-in error. The row keeps only the claim, whose
  // attempt_id is the call's id, and no summary.
  EXPECT_EQ(test::error_of(compact(current, run.signal)), "AUTH_REQUIRED: 请重新登录Quarvel。");
  EXPECT_EQ(summary_row(), (SummaryRow{"", "", model_call_id(current, 0)}));
}

TEST_F(ContextCompactionTest, ASignOutWhileTheSummaryStreamsEndsItAndLeavesTheClaim) {
  turns(32);
  const std::string current = begin("继续");
  const RegisteredRun run = registered(current);
  gateway_->script(held_answer("不会用到的摘要"));
  auto compacting = std::async(std::launch::async, [&] { return compact(current, run.signal); });
  // Waits until the gateway holds the stream mid-answer, so that the sign-out lands during the
  // call.
  ASSERT_TRUE(test::eventually([&] { return gateway_->holding() == 1; }));
  ASSERT_TRUE(sign_out(auth()));
  gateway_->release_holds();
  // After the sign-out the error is the plain sign-in text, not the 401 one, and the claim stays.
  EXPECT_EQ(test::error_of(compacting.get()), "AUTH_REQUIRED: 请先登录Quarvel");
  EXPECT_EQ(summary_row(), (SummaryRow{"", "", model_call_id(current, 0)}));
}

TEST_F(ContextCompactionTest, AStopDuringTheCallLeavesTheClaimForTheNextTurnToFinishLocally) {
  const std::vector<std::string> ids = turns(32);
  const std::string stopped_turn = begin("继续");
  {
    const RegisteredRun run = registered(stopped_turn);
    gateway_->script(held_answer("不会用到的摘要"));
    auto compacting = std::async(std::launch::async, [&] { return compact(stopped_turn, run.signal); });
    ASSERT_TRUE(test::eventually([&] { return gateway_->holding() == 1; }));
    // Cancels through the registry while the stream is held. The compaction returns the stop text
    // before the gateway is released.
    runs_->cancel(run.registration.key());
    EXPECT_EQ(test::error_of(compacting.get()), "已停止本轮对话");
  }
  gateway_->release_holds();
  EXPECT_EQ(summary_row(), (SummaryRow{"", "", model_call_id(stopped_turn, 0)}));
  finish(stopped_turn, "cancelled");

  const std::string next = begin("再来一次");
  const RegisteredRun run = registered(next);
  // The next turn finds the leftover claim and finishes it with the local fallback text. No model
  // call is made, the gateway count stays 1, and the row holds the plain text through ids[16].
  EXPECT_EQ(must(compact(next, run.signal)), 0u) << "no model call";
  EXPECT_EQ(gateway_requests(), 1u);
  EXPECT_EQ(summary_row(), (SummaryRow{ids[16], plain_fallback(17), ""}));
}

TEST_F(ContextCompactionTest, TheTurnThatFinishesAClaimWinsOverTheAttemptStillWaiting) {
  const std::vector<std::string> ids = turns(32);
  const std::string current = begin("继续");
  LooseRun waiting;
  LooseRun finishing;
  gateway_->script(held_answer("来晚的摘要"));
  // The first attempt uses call index 0 and is held in the gateway, while the second runs below
  // with index 1.
  auto first = std::async(std::launch::async, [&] { return compact(current, waiting.signal, 0); });
  ASSERT_TRUE(test::eventually([&] { return gateway_->holding() == 1; }));

  // The second attempt finds the first one's claim and finishes it locally with the fallback text,
  // making no model call.
  EXPECT_EQ(must(compact(current, finishing.signal, 1)), 0u);
  EXPECT_EQ(summary_row(), (SummaryRow{ids[16], plain_fallback(17), ""}));

  gateway_->release_holds();
  // Once released, the first attempt finds the row changed since its claim and fails instead of
  // overwriting it.
  EXPECT_EQ(test::error_of(first.get()), "会话摘要已变化");
  EXPECT_EQ(summary_row(), (SummaryRow{ids[16], plain_fallback(17), ""})) << "the late summary is not stored";
  EXPECT_EQ(gateway_requests(), 1u);
}

TEST_F(ContextCompactionTest, OfTwoCompactionsStartedTogetherOneWinsAndTheOtherIsToldTheSummaryChanged) {
  const std::vector<std::string> ids = turns(32);
  const std::string current = begin("继续");
  LooseRun one;
  LooseRun two;
  gateway_->script(held_answer("第一份摘要"));
  gateway_->script(held_answer("第二份摘要"));
  // Both start on their own threads with distinct call indexes, and both scripted replies are
  // held.
  auto first = std::async(std::launch::async, [&] { return compact(current, one.signal, 0); });
  auto second = std::async(std::launch::async, [&] { return compact(current, two.signal, 1); });
  // Whichever way they met, one of them ends while the other's call is held.
  ASSERT_TRUE(test::eventually([&] {
    return first.wait_for(0ms) == std::future_status::ready || second.wait_for(0ms) == std::future_status::ready;
  }));
  gateway_->release_holds();
  // Exactly one succeeds and one gets the changed-summary error. Which text is stored depends on
  // the order in which they met, so either summary or the fallback is accepted, but it must cover
  // through ids[16] with no open claim.
  const auto results = std::vector{first.get(), second.get()};
  const auto changed = std::count_if(results.begin(), results.end(), [](const Result<std::uint32_t>& result) {
    return !result.has_value() && result.error() == "会话摘要已变化";
  });
  const auto won = std::count_if(results.begin(), results.end(), [](const auto& result) { return result.has_value(); });
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(won, 1);
  const auto row = summary_row();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->through_id, ids[16]);
  EXPECT_EQ(row->attempt_id, "");
  EXPECT_TRUE(row->summary == "第一份摘要" || row->summary == "第二份摘要" || row->summary == plain_fallback(17))
      << row->summary;
}

TEST_F(ContextCompactionTest, AClaimFailsWhenAnotherWriterStoredASummaryAfterThePlan) {
  turns(32);
  const std::string current = begin("继续");
  const RegisteredRun run = registered(current);
  // Another writer stores its own summary between the plan and the claim (the claim follows
  // the recording of the model call).
  {
    auto db = connection().lock();
    ASSERT_TRUE(db.has_value());
    // The trigger fires when the model call is recorded and inserts a summary with no attempt id.
    // The claim that follows then finds a row that its plan did not see.
    ASSERT_TRUE((*db)->exec("CREATE TRIGGER other_writer AFTER INSERT ON local_agent_model_calls BEGIN "
                            "INSERT INTO local_agent_context_summary(workspace_id,chat_id,through_id,summary) "
                            "VALUES(NEW.workspace_id,NEW.chat_id,'elsewhere','别处的摘要'); END"));
  }
  EXPECT_EQ(test::error_of(compact(current, run.signal)), "会话摘要已变化");
  // The claim failed before any request went out, and the other writer's row is left as it was.
  EXPECT_EQ(gateway_requests(), 0u);
  EXPECT_EQ(summary_row(), (SummaryRow{"elsewhere", "别处的摘要", ""}));
}

TEST_F(ContextCompactionTest, TheSessionAndTheRunAreCheckedBeforeAnything) {
  turns(32);
  const std::string current = begin("继续");
  RegisteredRun run = registered(current);

  // Each check below fails before any call or row is written: a session id never signed in, then a
  // deadline already passed, then a cancelled run.
  CompactionRun other_session = run_of(current, run.signal);
  other_session.access_id = new_uuid_text();
  EXPECT_EQ(test::error_of(compact_context(1'000, other_session)), "AUTH_REQUIRED: 请先登录Quarvel");

  RunSignal late = run.signal;
  late.deadline = std::chrono::steady_clock::now() - 1ms;
  EXPECT_EQ(test::error_of(compact(current, late)), "本轮对话已超时");

  // Cancelling the key through runs_ reaches run.signal's token.
  runs_->cancel(run.registration.key());
  EXPECT_EQ(test::error_of(compact(current, run.signal)), "已停止本轮对话");

  EXPECT_EQ(gateway_requests(), 0u);
  EXPECT_EQ(summary_row(), std::nullopt);
}

TEST(FallbackHandoverText, ThePreviousSummaryThenEachTurnWithinItsShare) {
  CompactionPlan plan;
  plan.previous = "旧摘要";
  plan.history = Json::array({Json{{"assistant", "答一"}, {"user", "问一"}}, Json{{"user", "问二"}},
                              Json{{"assistant", 7}, {"user", nullptr}}});
  // Non-string values (a numeric answer, a null question) and a missing answer become empty text
  // after their labels.
  EXPECT_EQ(fallback_handover_text(plan), "旧摘要\n问：问一\n答：答一\n问：问二\n答：\n问：\n答：");

  // Two items share 12,000 bytes: 3,000 per text; the previous summary keeps 4,000.
  plan.previous = std::string(5'000, 'p');
  plan.history = Json::array({Json{{"assistant", std::string(3'000, 'a')}, {"user", std::string(3'001, 'u')}},
                              Json{{"assistant", "好"}, {"user", "再问"}}});
  const std::string text = fallback_handover_text(plan);
  // A text over its share keeps its first and last parts around a three-byte ellipsis. The
  // 5,000-byte summary becomes 1,998 + 3 + 1,998 = 3,999 bytes, within its 4,000. The 3,001-byte
  // question becomes 1,498 + 3 + 1,498 = 2,999, within its 3,000. The 3,000-byte answer fits its
  // share and is kept whole.
  const std::string expected = std::string(1'998, 'p') + "…" + std::string(1'998, 'p') + "\n问：" +
                               std::string(1'498, 'u') + "…" + std::string(1'498, 'u') + "\n答：" +
                               std::string(3'000, 'a') + "\n问：再问\n答：好";
  EXPECT_EQ(text, expected);

  // No items: the previous summary alone.
  plan.previous = "只有摘要";
  plan.history = Json::array();
  EXPECT_EQ(fallback_handover_text(plan), "只有摘要");
}

}  // namespace
}  // namespace quarvel
