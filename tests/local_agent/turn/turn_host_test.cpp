// Whole turns through the command host: our harness, the stand-in gateway, the real
// account database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "local_agent/turn/turn_host_fixture.hpp"
#include "support/eventually.hpp"

namespace quarvel::test {
namespace {

using fake::gateway_chunk;
using fake::GatewayReply;

// A stream of chunks as the gateway sends them, ending with "stop", usage and "[DONE]".
std::string stream_of(const std::vector<Json>& chunks) {
  // Each chunk becomes one data item. The stop chunk, the usage chunk and the literal [DONE]
  // marker are added after the caller's chunks, so a test lists only its content and activity
  // chunks.
  std::vector<std::string> data;
  for (const Json& chunk : chunks) data.push_back(chunk.dump());
  data.push_back(gateway_chunk(Json::object(), "stop").dump());
  data.push_back(fake::gateway_usage_chunk().dump());
  data.push_back("[DONE]");
  return fake::event_stream(data);
}

Json text_chunk(const std::string& text) { return gateway_chunk(Json{{"content", text}}); }

class TextTurn : public TurnHost {};

// With no scripted reply, the gateway answers with its default text, which streams as three
// pieces.
TEST_F(TextTurn, StreamsTheReplyStoresItAndSaysDone) {
  const std::string turn = new_uuid_text();
  const int call = send("你好", turn);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  EXPECT_EQ(deltas(call), (std::vector<std::string>{"好的，", "这是模拟网关", "的回答。"}));
  const auto seen = events(call);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), Json({{"type", "done"}}));
  // channel_texts holds the raw line the page got, so this also pins the exact serialization of
  // the done event, not just its parsed value.
  EXPECT_EQ(host_->channel_texts(call).back(), R"({"type":"done"})");
  EXPECT_EQ(turn_row(turn), "completed|NULL|好的，这是模拟网关的回答。");
  // Each stored model call carries the idempotency key the gateway received, in call order. There
  // is one call here.
  EXPECT_EQ(model_call_ids(turn), idempotency_keys());
  EXPECT_TRUE(run_folders().empty());
}

// A web step between two pieces of text sits where the page shows it: after the text
// streamed so far, counted in UTF-16 units.
TEST_F(TextTurn, AWebStepSitsAtTheUtf16LengthOfTheTextBeforeIt) {
  GatewayReply reply;
  // A chunk with an empty delta whose first choice carries web activity. The upper-case id checks
  // that operationId comes out lower-cased (see the check below).
  Json activity = gateway_chunk(Json::object());
  activity["choices"][0]["web_activity"] = {
      {"toolName", "web_search"}, {"id", "6F9619FF-8B86-4011-B42D-00C04FC964FF"}, {"output", nullptr}};
  // Offset worked through: "a" is 1 UTF-16 unit and the emoji is 2 (a surrogate pair), so the
  // first chunk is 3. "两个" adds 1 + 1, so the activity sits at 5. The "字" after it does not count.
  reply.body = stream_of({text_chunk("a😀"), text_chunk("两个"), activity, text_chunk("字")});
  gateway_->script(reply);

  const std::string turn = new_uuid_text();
  const int call = send("查一下", turn);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  EXPECT_EQ(deltas(call), (std::vector<std::string>{"a😀", "两个", "字"}));
  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["contentOffset"], 5) << "1 + 2 for the emoji, 1 + 1 for the two characters";
  EXPECT_EQ(tools[0]["operationId"], "6f9619ff-8b86-4011-b42d-00c04fc964ff");
  EXPECT_EQ(tools[0]["status"], "started");
  EXPECT_EQ(turn_row(turn), "completed|NULL|a😀两个字");
  // The stored copy of the web step keeps the same offset as the event the page saw.
  const auto stored = stored_tool_events(turn);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["contentOffset"], 5);
}

// A text answer held by the gateway right after its first piece.
GatewayReply held_after_first_piece(const std::string& first, const std::string& second) {
  GatewayReply reply;
  reply.body = fake::text_answer({first, second});
  // Finds the first piece, then the blank line that closes its event. The +2 keeps that separator,
  // so the client gets the whole first event before the gateway stalls.
  const auto piece = reply.body.find(first);
  reply.hold_after_bytes = reply.body.find("\n\n", piece) + 2;
  return reply;
}

std::string marker(const std::string& code) {
  return "[[tool:run_javascript " + Json{{"code", code}}.dump() + "]]";
}

TEST_F(TextTurn, TheSameRequestAgainOnlySaysDone) {
  const std::string turn = new_uuid_text();
  const int first = send("你好", turn);
  EXPECT_EQ(answer(first), Json({{"id", first}, {"ok", nullptr}}));
  const std::string stored = turn_row(turn);
  const auto calls = model_call_ids(turn);

  // A second send with the same requestId does no new work. The page gets only the done line, and
  // the stored row and its model calls stay unchanged.
  const int again = send("你好", turn);
  EXPECT_EQ(answer(again), Json({{"id", again}, {"ok", nullptr}}));
  EXPECT_EQ(host_->channel_texts(again), (std::vector<std::string>{R"({"type":"done"})"}));
  EXPECT_EQ(turn_row(turn), stored);
  EXPECT_EQ(model_call_ids(turn), calls);
  EXPECT_EQ(gateway_->requests().size(), 1u) << "no second model call";
  EXPECT_EQ(sql_rows(database(), "SELECT count(*) FROM local_agent_turns"), std::vector<std::string>{"1"});
}

TEST_F(TextTurn, CancelWhileTheReplyStreamsStoresWhatCameAndEndsTheHarness) {
  // The gateway stalls after the first piece, so the cancel lands mid-stream.
  gateway_->script(held_after_first_piece("第一段", "第二段"));
  const std::string turn = new_uuid_text();
  const int call = send("你好", turn);
  ASSERT_TRUE(wait_for_event(call, "delta"));
  // Confirms a harness is running, so the empty check after the cancel shows the cancel ended it.
  EXPECT_FALSE(harness_processes().empty());

  EXPECT_EQ(cancel(turn)["ok"], nullptr);
  EXPECT_EQ(answer(call)["err"], "已停止本轮对话");
  // The stored assistant text keeps only the piece that streamed before the cancel.
  EXPECT_EQ(turn_row(turn), "cancelled|已停止本轮对话|第一段");
  EXPECT_EQ(deltas(call), std::vector<std::string>{"第一段"});
  EXPECT_TRUE(harness_processes().empty());
  EXPECT_TRUE(run_folders().empty());
}

TEST_F(TextTurn, TheNinthRunningTurnAndASecondOneInAChatAreRefused) {
  std::vector<std::pair<int, std::string>> running;
  GatewayReply held;
  held.body = fake::text_answer({"好"});
  // Eight turns start a harness each before they reach the gateway: on a loaded machine that
  // takes a while, and the first must still be held when the last arrives.
  held.delay = std::chrono::seconds(60);
  // One held reply per turn, each delayed 60 s, so all eight stay held at the same time.
  for (int i = 0; i < 8; ++i) gateway_->script(held);
  std::vector<std::string> chats{chat_};
  while (chats.size() < 8) chats.push_back(new_chat());
  for (const auto& chat : chats) {
    const std::string turn = new_uuid_text();
    running.emplace_back(send("你好", turn, chat), turn);
  }
  // All eight turns wait inside the gateway, so eight are running at once when the next sends
  // arrive.
  ASSERT_TRUE(eventually([&] { return gateway_->holding() == 8; }, std::chrono::seconds(30)));

  // A turn in a fresh, idle chat is still refused as the ninth running one. It gets the same text
  // as a second turn in a busy chat.
  const int ninth = send("你好", new_uuid_text(), new_chat());
  EXPECT_EQ(answer(ninth)["err"], "当前对话正在处理另一条消息");
  const int same_chat = send("再来", new_uuid_text(), chat_);
  EXPECT_EQ(answer(same_chat)["err"], "当前对话正在处理另一条消息");

  // Lets the eight held replies finish, so each accepted turn completes and is stored.
  gateway_->release_holds();
  for (const auto& [call, turn] : running) {
    EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
    EXPECT_EQ(turn_row(turn), "completed|NULL|好");
  }
  // Only the eight accepted turns have rows. The two refused sends stored nothing.
  EXPECT_EQ(sql_rows(database(), "SELECT count(*) FROM local_agent_turns"), std::vector<std::string>{"8"});
}

// How a gateway that fails ends the turn: an outcome nobody can know is stored as
// "unknown", a refusal as "failed"; either way the page gets the text.
TEST_F(TextTurn, AFailedModelCallEndsTheTurnWithItsText) {
  struct Case {
    const char* name;
    GatewayReply reply;
    std::string error;
    std::string status;
  };
  GatewayReply dropped;
  dropped.body = fake::text_answer({"一半", "另一半"});
  // The connection drops right after the event that carries the first half. Some text has arrived,
  // but the call's outcome cannot be known.
  dropped.drop_after_bytes = dropped.body.find("\n\n", dropped.body.find("一半")) + 2;
  GatewayReply quota;
  // A 402 with a JSON message is a refusal the gateway states plainly, so the turn is stored as
  // failed rather than unknown.
  quota.status = 402;
  quota.content_type = "application/json";
  quota.body = R"({"message":"额度不足"})";
  const Case cases[] = {
      {"connection dropped mid-stream", dropped, "UNKNOWN: 模型调用结果未确认，请查看本轮记录和账户用量。", "unknown"},
      {"quota refused", quota, "本次模型调用的账户额度不足。", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->script(c.reply);
    const std::string turn = new_uuid_text();
    // Each case runs in a new chat.
    const int call = send("你好", turn, new_chat());
    EXPECT_EQ(answer(call)["err"], c.error);
    const std::string row = turn_row(turn);
    // Only status and error are checked. The assistant text after the second bar may hold whatever
    // streamed first.
    EXPECT_TRUE(row.starts_with(c.status + "|" + c.error + "|")) << row;
    EXPECT_TRUE(harness_processes().empty());
  }
}

class ToolTurn : public TurnHost {};

TEST_F(ToolTurn, TheGatewaysToolCallRunsAndItsResultReachesTheModel) {
  const std::string turn = new_uuid_text();
  const int call = send("算一下 " + marker("6*7"), turn);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  // The single tool call gives two events, started and completed. Only the completed one carries a
  // result.
  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "run_javascript");
  EXPECT_EQ(tools[0]["status"], "started");
  EXPECT_FALSE(tools[0].contains("result"));
  EXPECT_EQ(tools[1]["status"], "completed");
  EXPECT_EQ(tools[1]["operationId"], tools[0]["operationId"]);
  // The page sees a preview string. The model, in the second request, gets the value as JSON
  // instead.
  EXPECT_EQ(tools[1]["result"], Json({{"preview", "42"}}));
  EXPECT_EQ(stored_tool_events(turn).size(), 2u);

  const auto bodies = gateway_bodies();
  // Two model calls: the one that asked for the tool, and the one that read its result.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(Json::parse(last_tool_content(bodies[1])), Json({{"value", 42}}));
  EXPECT_EQ(model_call_ids(turn), idempotency_keys());
  // The gateway's reply after a tool result is a different three-piece text from its plain answer.
  EXPECT_EQ(deltas(call), (std::vector<std::string>{"已", "完成", "。"}));
  EXPECT_EQ(events(call).back(), Json({{"type", "done"}}));
  EXPECT_EQ(turn_row(turn), "completed|NULL|已完成。");
}

// visual_design through a whole turn: the test engine beside the harness makes the chat's
// first design; a second turn reads it back without starting the engine.
TEST_F(ToolTurn, TheVisualDesignIsMadeOnceAndKeptOnTheChat) {
  const auto engine_folder = test::make_temp_dir("engine");
  const auto starts = engine_folder / "starts";
  const auto engine = resources_ / "harness" / "quarvel-office";
  // A shell script stands in as the engine. It appends its arguments to `starts`, then execs the
  // fault engine with two fixed arguments before its own. The file thus logs every start.
  std::ofstream(engine) << "#!/bin/sh\n"
                        << "echo \"$@\" >> '" << starts.string() << "'\n"
                        << "exec '" << QUARVEL_VISUAL_FAULT_ENGINE_EXE << "' null '" << engine_folder.string()
                        << "' \"$@\"\n";
  ::chmod(engine.c_str(), 0755);
  const std::string design_marker = "[[tool:visual_design " + Json{{"brief", "physics"}}.dump() + "]]";

  // Both rounds send the same marker in the same chat. The first makes revision 1, and the second
  // must read that revision back.
  for (int round = 0; round < 2; ++round) {
    const std::string turn = new_uuid_text();
    const int call = send("做课件 " + design_marker, turn);
    EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
    const auto tools = tool_events(call);
    ASSERT_EQ(tools.size(), 2u) << round;
    EXPECT_EQ(tools[0]["name"], "visual_design");
    EXPECT_EQ(tools[1]["status"], "completed");
    EXPECT_EQ(tools[1]["result"], Json({{"name", nullptr}, {"revision", 1}}));
    // What the model got from the tool carries the revision and a usage text, in both rounds.
    const Json seen = Json::parse(last_tool_content(gateway_bodies().back()));
    EXPECT_EQ(seen["revision"], 1);
    EXPECT_TRUE(seen["usage"].get<std::string>().starts_with("# 样式设计")) << round;
    EXPECT_EQ(turn_row(turn), "completed|NULL|已完成。");
  }
  EXPECT_EQ(sql_rows(database(), "SELECT visual_design FROM local_agent_chats WHERE id='" + chat_ + "'"),
            (std::vector<std::string>{R"({"revision":1})"}));
  std::ifstream started(starts);
  const std::string lines((std::istreambuf_iterator<char>(started)), std::istreambuf_iterator<char>());
  // Exactly one logged start, with --visual-system: the second round read the stored design
  // without running the engine.
  EXPECT_EQ(lines, "--visual-system\n");
}

// The script runs until the sandbox stops it, long enough to steer meanwhile; its failure
// goes back to the model with the steering.
TEST_F(ToolTurn, SteeringSentDuringAToolReachesTheModelWithItsResult) {
  const std::string turn = new_uuid_text();
  // The script never finishes by itself, which leaves time to steer while the tool runs.
  const int call = send("循环 " + marker("while (true) {}"), turn);
  // Steering is sent only once the tool's started event is out, so it arrives during the tool.
  ASSERT_TRUE(wait_for_event(call, "tool"));
  EXPECT_EQ(steer(turn, "改成算 1+1")["ok"], nullptr);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1]["status"], "failed");
  const auto bodies = gateway_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const Json& messages = bodies[1]["messages"];
  ASSERT_GE(messages.size(), 2u);
  // The tool message comes second to last and the steering last. The model reads the failure, then
  // the new instruction.
  EXPECT_EQ(messages[messages.size() - 2]["role"], "tool");
  EXPECT_TRUE(Json::parse(last_tool_content(bodies[1])).contains("error"));
  EXPECT_EQ(messages.back(), Json({{"content", "改成算 1+1"}, {"role", "user"}}));
}

TEST_F(ToolTurn, CancelDuringAToolRecordsItsOutcomeAndEndsTheHarnessFirst) {
  const std::string turn = new_uuid_text();
  const int call = send("循环 " + marker("while (true) {}"), turn);
  ASSERT_TRUE(wait_for_event(call, "tool"));
  EXPECT_EQ(cancel(turn)["ok"], nullptr);
  EXPECT_EQ(answer(call)["err"], "已停止本轮对话");

  const auto stored = stored_tool_events(turn);
  // Besides the started event, an outcome was stored for the interrupted call.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["status"], "started");
  EXPECT_NE(stored[1]["status"], "started") << "the outcome is recorded before the turn ends";
  EXPECT_EQ(turn_row(turn), "cancelled|已停止本轮对话|");
  // Only the call that asked for the tool reached the gateway: no follow-up model call after the
  // cancel.
  EXPECT_EQ(gateway_->requests().size(), 1u);
  EXPECT_TRUE(harness_processes().empty());
  EXPECT_TRUE(run_folders().empty());
}

// 47 rounds of tools, then the 48th call of the turn goes without tools and asks for the
// final answer.
TEST_F(ToolTurn, TheFortyEighthModelCallIsTheLastAndHasNoTools) {
  GatewayReply tool_reply;
  tool_reply.body = fake::tool_call_answer("run_javascript", R"({"code":"1"})");
  // The first 47 calls each get a tool call. The 48th falls back to the gateway's default text.
  for (int i = 0; i < 47; ++i) gateway_->script(tool_reply);
  // Web search is turned on so the test can see it dropped from the last call.
  settings_ = Json{{"webSearchEnabled", true}};
  const std::string turn = new_uuid_text();
  const int call = send("多轮", turn);
  EXPECT_EQ(answer(call, std::chrono::seconds(60)), Json({{"id", call}, {"ok", nullptr}}));

  const auto bodies = gateway_bodies();
  // 47 tool rounds plus the final call make 48 requests.
  ASSERT_EQ(bodies.size(), 48u);
  // bodies[46] is the 47th call, the last one that still offers tools.
  EXPECT_TRUE(bodies[46].contains("tools"));
  EXPECT_EQ(bodies[46]["web_search"], true) << "the chat asked for web search";
  EXPECT_FALSE(bodies[47].contains("tools"));
  EXPECT_FALSE(bodies[47].contains("web_search")) << "never on the last call";
  const std::string first = bodies[47]["messages"][0]["content"].get<std::string>();
  EXPECT_TRUE(first.ends_with("\n本轮执行已到步数上限。现在根据已完成的工具结果给用户最终回复，说明已交付的文件，以及仍未完成的步骤。"));
  // The jobs line ends with a newline, so it comes before the step-limit text that closes the
  // first message.
  EXPECT_NE(first.find("已有子任务：[]。需要独立核对材料时可委派，使用 job_output 取得实际结果再汇总。\n"), std::string::npos);
  EXPECT_EQ(model_call_ids(turn).size(), 48u);
  // 94 = 47 tool calls, each with a started event and an outcome.
  EXPECT_EQ(tool_events(call).size(), 94u);
  EXPECT_EQ(turn_row(turn), "completed|NULL|已完成。");
}

class DeadlineTurn : public TurnHost {
 protected:
  // --manual-run-clock lets the test move the turn's run clock with advance_run_clock instead of
  // waiting.
  DeadlineTurn() : TurnHost({"--manual-run-clock"}) {}
};

TEST_F(DeadlineTurn, TheDeadlinePassingWhileTheReplyStreamsLeavesItsOutcomeUnknown) {
  gateway_->script(held_after_first_piece("前半", "后半"));
  const std::string turn = new_uuid_text();
  const int call = send("你好", turn);
  ASSERT_TRUE(wait_for_event(call, "delta"));
  // At 719 s the turn is still within its deadline; ATurnWithinItsDeadlineEndsNormally finishes
  // after the same move. The next second brings the total to 720 s.
  auto moved = host_->answer(host_->host("advance_run_clock", Json{{"seconds", 719}}));
  ASSERT_TRUE(moved && moved->contains("ok")) << moved.value_or(Json());
  moved = host_->answer(host_->host("advance_run_clock", Json{{"seconds", 1}}));
  ASSERT_TRUE(moved && moved->contains("ok"));
  // The stream is let go only after the deadline has passed, so its end cannot save the turn.
  gateway_->release_holds();

  EXPECT_EQ(answer(call)["err"], "UNKNOWN: 本轮对话已超时");
  // The stored text keeps the piece that streamed before the deadline.
  EXPECT_EQ(turn_row(turn), "unknown|UNKNOWN: 本轮对话已超时|前半");
  EXPECT_TRUE(harness_processes().empty());
}

// The held stream is never released: the move alone ends the read, as the steady clock would.
TEST_F(DeadlineTurn, TheDeadlineEndsAReadOfAHeldReplyWithoutWaitingForIt) {
  gateway_->script(held_after_first_piece("前半", "后半"));
  const std::string turn = new_uuid_text();
  const int call = send("你好", turn);
  ASSERT_TRUE(wait_for_event(call, "delta"));
  // The read must be held inside the gateway before the clock moves, so that the move is what ends
  // it.
  ASSERT_TRUE(eventually([&] { return gateway_->holding() == 1; }));
  auto moved = host_->answer(host_->host("advance_run_clock", Json{{"seconds", 720}}));
  ASSERT_TRUE(moved && moved->contains("ok")) << moved.value_or(Json());
  // The 10 s bound shows the turn ends without waiting for the held stream.
  EXPECT_EQ(answer(call, std::chrono::seconds(10))["err"], "UNKNOWN: 本轮对话已超时");
  EXPECT_EQ(turn_row(turn), "unknown|UNKNOWN: 本轮对话已超时|前半");
}

TEST_F(DeadlineTurn, ATurnWithinItsDeadlineEndsNormally) {
  gateway_->script(held_after_first_piece("前半", "后半"));
  const std::string turn = new_uuid_text();
  const int call = send("你好", turn);
  ASSERT_TRUE(wait_for_event(call, "delta"));
  ASSERT_TRUE(host_->answer(host_->host("advance_run_clock", Json{{"seconds", 719}})));
  gateway_->release_holds();
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
  // Both pieces arrived, so the stored text is the whole answer.
  EXPECT_EQ(turn_row(turn), "completed|NULL|前半后半");
}

// The test harness, told what to say by a script file beside it: how the turn judges what a
// harness asks for.
class HarnessMessages : public TurnHost {
 protected:
  // Runs the test harness in place of the product one, so each case can script what the harness
  // sends.
  HarnessMessages() : TurnHost({}, test_harness_exe()) {}

  void script(const Json& steps) {
    // Each case writes its steps here before its send, so that turn's harness follows them.
    std::ofstream(resources_ / "harness" / "quarvel-harness.script") << steps.dump();
  }
};

Json send_step(const Json& message) { return Json{{"send", message}}; }
Json await_step(const std::string& type) { return Json{{"await", type}}; }
// A model request shaped as the harness sends it: a system message and one user message.
// first_content may be a non-string to exercise validation.
Json model_step(const Json& first_content = "你是学习助手。", const std::string& user = "你好") {
  return send_step(Json{{"type", "model"},
                        {"body",
                         {{"model", "quarvel-sabrel"},
                          {"stream", true},
                          {"stream_options", {{"include_usage", true}}},
                          {"messages", Json::array({Json{{"role", "system"}, {"content", first_content}},
                                                    Json{{"role", "user"}, {"content", user}}})}}}});
}
Json tool_step(const std::string& name, const Json& arguments) {
  return send_step(Json{{"type", "tool"}, {"name", name}, {"arguments", arguments}});
}

TEST_F(HarnessMessages, WhatTheHarnessMayAskForAndWhenTheTurnEnds) {
  const std::string js_marker = marker("1");
  const Json js_arguments{{"code", "1"}};
  struct Case {
    const char* name;
    Json steps;
    std::string error;
    // Set only for cases that need the gateway to answer with a particular tool call.
    std::optional<GatewayReply> gateway = std::nullopt;
  };
  GatewayReply with_number;
  // The gateway's call has "n":1 while the harness sends 1.0. The turn matches arguments as
  // written, not by numeric value.
  with_number.body = fake::tool_call_answer("run_javascript", R"({"code":"1","n":1})");
  GatewayReply not_offered;
  // The gateway asks for "read", a tool this turn does not offer.
  not_offered.body = fake::tool_call_answer("read", R"({"path":"a.md"})");
  const Case cases[] = {
      {"done before any model call", {send_step({{"type", "done"}})}, "本机智能体返回了无效的运行结果"},
      {"an error, whatever it carries",
       {send_step({{"type", "error"}, {"message", "内部细节"}})},
       "本机智能体运行失败，本轮记录已保存"},
      {"a type that is a number", {send_step({{"type", 5}})}, "本机智能体返回了无效的运行结果"},
      {"no type", {send_step(Json::object())}, "本机智能体返回了无效的运行结果"},
      {"an unknown type", {send_step({{"type", "think"}})}, "本机智能体返回了无效的运行结果"},
      {"a tool before any model call", {tool_step("run_javascript", js_arguments)},
       "本轮不能继续执行工具，请根据已有结果继续对话。"},
      {"a model call whose first content is not text", {model_step(Json::array({{{"type", "text"}, {"text", "s"}}}))},
       "本机智能体返回了无效的运行结果"},
      {"a model call without a body", {send_step({{"type", "model"}})}, "本机智能体返回了无效的运行结果"},
      {"done after a reply that asked for a tool",
       {model_step("s", js_marker), await_step("model_end"), send_step({{"type", "done"}})},
       "本机智能体返回了无效的运行结果"},
      {"another model call before the reply's tool ran",
       {model_step("s", js_marker), await_step("model_end"), model_step()},
       "本机智能体返回了无效的运行结果"},
      {"a model call after a final answer",
       {model_step(), await_step("model_end"), model_step()},
       "本机智能体返回了无效的运行结果"},
      {"a tool the reply did not ask for",
       {model_step("s", js_marker), await_step("model_end"), tool_step("run_javascript", {{"code", "2"}})},
       "本机智能体请求的操作与本轮模型调用不一致"},
      {"the reply's one call run twice",
       {model_step("s", js_marker), await_step("model_end"), tool_step("run_javascript", js_arguments),
        await_step("tool_result"), tool_step("run_javascript", js_arguments)},
       "本机智能体请求的操作与本轮模型调用不一致"},
      {"1 written as 1.0",
       {model_step(), await_step("model_end"), tool_step("run_javascript", {{"code", "1"}, {"n", 1.0}})},
       "本机智能体请求的操作与本轮模型调用不一致",
       with_number},
      {"a tool the turn does not offer",
       {model_step(), await_step("model_end"), tool_step("read", {{"path", "a.md"}})},
       "本机智能体返回了无效的运行结果",
       not_offered},
      {"the harness ends", {Json{{"exit", 0}}}, "本机智能体已退出"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.steps);
    // Cases without their own reply rely on the gateway's default text, or on js_marker in the
    // user content.
    if (c.gateway) gateway_->script(*c.gateway);
    const std::string turn = new_uuid_text();
    const int call = send("你好", turn, new_chat());
    EXPECT_EQ(answer(call)["err"], c.error);
    const std::string row = turn_row(turn);
    // Every case is stored as a failed turn with its error text.
    EXPECT_TRUE(row.starts_with("failed|" + c.error + "|")) << row;
  }
}

TEST_F(HarnessMessages, AMalformedModelCallStillUsesUpItsIndex) {
  // The first content is an empty array, not text. The "never" await keeps the harness waiting for
  // an event that does not come.
  script(Json::array({model_step(Json::array()), await_step("never")}));
  const std::string turn = new_uuid_text();
  EXPECT_EQ(answer(send("你好", turn))["err"], "本机智能体返回了无效的运行结果");
  // The malformed call still takes index 0 and gets a stored row, though nothing reached the
  // gateway.
  EXPECT_EQ(model_call_ids(turn).size(), 1u);
  EXPECT_TRUE(gateway_->requests().empty());
}

TEST_F(HarnessMessages, TheTurnsFirstMessageNamesTheTodoListAndTheJobsBeforeTheHarnessesText) {
  script(Json::array({model_step("你是学习助手。"), await_step("model_end"), send_step({{"type", "done"}})}));
  const std::string turn = new_uuid_text();
  const int call = send("你好", turn);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
  const auto bodies = gateway_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string first = bodies[0]["messages"][0]["content"].get<std::string>();
  // The turn puts its own lines, ending with the jobs line, before the system text the harness
  // sent.
  EXPECT_TRUE(first.ends_with("已有子任务：[]。需要独立核对材料时可委派，使用 job_output 取得实际结果再汇总。\n你是学习助手。"))
      << first;
  // The harness's model step had no tools, and the turn adds none.
  EXPECT_TRUE(bodies[0].contains("tools") == false) << "the harness sent none";
}

// A named pipe where the test harness holds until the test lets it go on.
class HarnessHold {
 public:
  HarnessHold() : path_(make_temp_dir("hold") / "pipe") {
    // Mode 0600 limits the pipe to the user running the test.
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("cannot make a named pipe");
  }
  // A harness still on its way to the hold is let go too, so that the turn can end.
  ~HarnessHold() {
    // If the harness never got to the hold, this waits for it here (up to 20 s), so release() can
    // still let it go.
    if (!opened_) reached();
    release();
  }
  Json step() const { return Json{{"hold", path_.string()}}; }
  // Waits until the harness holds there.
  bool reached() {
    // A non-blocking write-only open of a FIFO fails while no reader has it open. Polling this
    // open therefore succeeds once the harness opens the pipe to read.
    opened_ = eventually([&] { return (writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
                         std::chrono::seconds(20));
    return opened_;
  }
  void release() {
    // Closing the only writer gives the reader end-of-file, which lets the harness continue.
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  std::filesystem::path path_;
  int writer_ = -1;
  bool opened_ = false;
};

// A write lock on the account database, taken on a connection of its own: the turn's writes
// wait for it (up to their busy timeout).
class DatabaseLock {
 public:
  explicit DatabaseLock(const std::filesystem::path& file) {
    // Opened read-write without the create flag, so a missing database file fails here instead of
    // making a new one.
    const bool opened = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (opened) sqlite3_busy_timeout(db_, 5000);  // a write of the turn may still be on its way
    // BEGIN IMMEDIATE takes the write lock at once, so the turn's writes wait on this connection
    // until the rollback.
    if (!opened || sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db_);
      throw std::runtime_error("cannot lock the account database");
    }
  }
  ~DatabaseLock() {
    // Rolling back writes nothing and frees the lock, so the turn's waiting writes can go ahead.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The end of a turn that went well: the model answered, the harness said "done".
class TurnEnd : public HarnessMessages {
 protected:
  // Sends a message and does `meanwhile` after the exchange is over (the harness is gone)
  // and before the turn has stored its end. The send's line id.
  int send_and_at_the_end(const std::string& turn, const std::function<void(int call)>& meanwhile) {
    HarnessHold hold;
    // Model call, wait for its end, then stop at the pipe before "done". The model exchange is
    // over by the time the test holds the database.
    script(Json::array({model_step(), await_step("model_end"), hold.step(), send_step({{"type", "done"}})}));
    const int call = send("你好", turn);
    // The lock is taken while the harness is held, so the write that records the turn's end cannot
    // get in before it.
    EXPECT_TRUE(hold.reached());
    DatabaseLock lock(database());
    hold.release();
    // Once released, the harness sends "done" and exits. Its end then waits on the database lock,
    // and `meanwhile` runs in that gap.
    EXPECT_TRUE(eventually([&] { return harness_processes().empty(); }));
    meanwhile(call);
    // The lock is released on return, so the stored end lands after `meanwhile` has run.
    return call;
  }
};

TEST_F(TurnEnd, SigningOutAsTheTurnEndsStoresItButRefusesTheDone) {
  const std::string turn = new_uuid_text();
  const int call = send_and_at_the_end(turn, [&](int) {
    const auto signed_out = host_->run("auth_logout");
    EXPECT_TRUE(signed_out && signed_out->contains("ok")) << signed_out.value_or(Json());
  });

  // The stored row shows the turn completed, but after sign-out the send answers with the auth
  // error and no done event.
  EXPECT_EQ(answer(call)["err"], "AUTH_REQUIRED: 请先登录Quarvel");
  EXPECT_EQ(turn_row(turn), "completed|NULL|好的，这是模拟网关的回答。");
  EXPECT_FALSE(deltas(call).empty());
  for (const Json& event : events(call)) EXPECT_NE(event["type"], "done");
}

TEST_F(TurnEnd, APageGoneAsTheTurnEndsStoresItAndSaysTheWindowIsClosed) {
  const std::string turn = new_uuid_text();
  const int call = send_and_at_the_end(turn, [&](int sent) {
    // Closes the page's channels of this send while the turn's end waits on the lock.
    const auto closed = host_->answer(host_->host("close_channels", Json{{"call", sent}}));
    EXPECT_TRUE(closed && closed->contains("ok")) << closed.value_or(Json());
  });

  EXPECT_EQ(answer(call)["err"], "对话窗口已关闭");
  EXPECT_EQ(turn_row(turn), "completed|NULL|好的，这是模拟网关的回答。");
  for (const Json& event : events(call)) EXPECT_NE(event["type"], "done");
}

// Sessions age on the host's manual clock, so the membership check that creating the chat
// cached can run out before a send.
class RegistryTurn : public TurnHost {
 protected:
  // --manual-clock lets advance_clock age the session and the cached workspace check.
  RegistryTurn() : TurnHost({"--manual-clock"}) {}
};

// The run registry's lock is left poisoned by a task that failed inside it while the turn
// waited for its workspace check: the turn, begun in the database, cannot open its
// steering. It ends with the registry's text as a failed turn, not left running.
TEST_F(RegistryTurn, ATurnThatCannotOpenItsSteeringEndsAsFailed) {
  // Moving 31 s makes the send repeat its workspace check, so it reaches the account service
  // instead of using the cached result.
  auto advanced = host_->answer(host_->host("advance_clock", Json{{"seconds", 31}}));
  ASSERT_TRUE(advanced && advanced->contains("ok")) << advanced.value_or(Json());
  account_service_.hold_next("GET", "/workspaces/" + workspace_);
  const std::string turn = new_uuid_text();
  const int call = send("你好", turn);
  // The turn is now stopped inside its workspace check, in the window where the registry lock can
  // be poisoned.
  ASSERT_TRUE(account_service_.wait_until_held(std::chrono::seconds(10)));
  auto line = [&](const char* op, Json fields) {
    fields["requestId"] = "stand-in";
    auto answered = host_->answer(host_->host(op, std::move(fields)));
    EXPECT_TRUE(answered && answered->contains("ok")) << op << ": " << answered.value_or(Json());
  };
  line("run_register", Json{{"accessId", access_}, {"workspaceId", workspace_}, {"chatId", "another-chat"}});
  line("run_open_steering", Json::object());
  // The registry lock is left poisoned before the held workspace check returns.
  line("run_fail_inside", Json::object());
  account_service_.release_hold();

  EXPECT_EQ(answer(call)["err"], "本地任务繁忙");
  EXPECT_EQ(turn_row(turn), "failed|本地任务繁忙|");
  // The turn was begun in the database but did not stay running.
  EXPECT_EQ(sql_rows(database(), "SELECT count(*) FROM local_agent_turns WHERE status='running'"),
            std::vector<std::string>{"0"});
}

class SendChecks : public TurnHost {};

// The message's own checks refuse it before anything is registered or stored.
TEST_F(SendChecks, AMessageIsCheckedBeforeItsTurnBegins) {
  const std::string rules = "请输入消息或选择附件，每条消息最多 64 KiB 和 16 个附件";
  struct Case {
    const char* name;
    std::string request_id;
    std::string text;
    Json attachments;
    std::string error;
  };
  // The lower-case, version-4 form of the id refused in upper case above.
  const std::string id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  const Case cases[] = {
      {"an upper-case request id", "6F9619FF-8B86-4011-B42D-00C04FC964FF", "你好", Json::array(), "消息编号无效"},
      {"a version-1 request id", "6f9619ff-8b86-1011-b42d-00c04fc964ff", "你好", Json::array(), "消息编号无效"},
      {"a request id in braces", "{" + id + "}", "你好", Json::array(), "消息编号无效"},
      {"65,537 bytes of text", id, std::string(65'537, 'a'), Json::array(), rules},
      {"17 attachments", id, "你好", Json(std::vector<std::string>(17, "a")), rules},
      {"an attachment id of 129 bytes", id, "你好", Json::array({std::string(129, 'a')}), rules},
      {"blank text without attachments", id, " \n\u3000", Json::array(), rules},
      // Past the checks: the attachment is looked up in the chat, which has none.
      {"16 attachment ids of 128 bytes", id, "你好", Json(std::vector<std::string>(16, std::string(128, 'a'))),
       "文件编号无效"},
      {"attachments with blank text", id, "  ", Json::array({"a"}), "文件编号无效"},
      {"a file id the chat does not have", id, "  ", Json::array({"0f9e8d7c-6b5a-4c3d-8e1f-2a3b4c5d6e7f"}),
       "此对话中找不到该文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = send_args(c.text, c.request_id);
    args["attachmentIds"] = c.attachments;
    const int call = host_->call("local_agent_send", args);
    EXPECT_EQ(answer(call)["err"], c.error);
    // A refused message sends no events to the page.
    EXPECT_TRUE(events(call).empty());
  }
  // No case stored a turn or reached the gateway.
  EXPECT_EQ(sql_rows(database(), "SELECT count(*) FROM local_agent_turns"), std::vector<std::string>{"0"});
  EXPECT_TRUE(gateway_->requests().empty());
}

TEST_F(SendChecks, AMessageOfExactly64KiBRuns) {
  const std::string turn = new_uuid_text();
  // 65,536 bytes, exactly 64 KiB: the largest text allowed.
  const int call = send(std::string(65'536, 'a'), turn);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
  EXPECT_TRUE(turn_row(turn).starts_with("completed|"));
}

TEST_F(SendChecks, ACancelThatCameFirstStopsTheSend) {
  const std::string turn = new_uuid_text();
  EXPECT_EQ(cancel(turn)["ok"], nullptr);
  EXPECT_EQ(answer(send("你好", turn))["err"], "已停止本轮对话");
  // The early cancel leaves no stored turn and makes no gateway request.
  EXPECT_EQ(turn_row(turn), "");
  EXPECT_TRUE(gateway_->requests().empty());
}

TEST_F(SendChecks, ASendInAnotherWorkspaceStopsTheAccountsRunningTurn) {
  gateway_->script(held_after_first_piece("先", "后"));
  const std::string first = new_uuid_text();
  const int running = send("你好", first);
  ASSERT_TRUE(wait_for_event(running, "delta"));

  // From here on, new_chat, send_args and key all use the second workspace.
  workspace_ = "w2";
  const std::string other_chat = new_chat();
  const std::string second = new_uuid_text();
  // Sending in the second workspace stops the account's running turn in the first.
  const int elsewhere = send("你好", second, other_chat);
  EXPECT_EQ(answer(running)["err"], "已停止本轮对话");
  // The stopped turn keeps the piece it streamed before the stop.
  EXPECT_EQ(turn_row(first), "cancelled|已停止本轮对话|先");
  gateway_->release_holds();
  EXPECT_EQ(answer(elsewhere), Json({{"id", elsewhere}, {"ok", nullptr}}));
}

// Steering that arrives while the model streams a final answer goes back with model_end;
// the harness asks again and the steering reaches the model.
TEST_F(TextTurn, SteeringDuringAFinalAnswerAsksTheModelAgain) {
  gateway_->script(held_after_first_piece("第一版", "。"));
  const std::string turn = new_uuid_text();
  const int call = send("你好", turn);
  ASSERT_TRUE(wait_for_event(call, "delta"));
  // Steering arrives while the held final answer is still streaming.
  EXPECT_EQ(steer(turn, "请更简短")["ok"], nullptr);
  gateway_->release_holds();
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  const auto bodies = gateway_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // A second model call ends with the steering as a user message.
  EXPECT_EQ(bodies[1]["messages"].back(), Json({{"content", "请更简短"}, {"role", "user"}}));
  // The stored text joins the first reply with the default answer of the second call.
  EXPECT_EQ(turn_row(turn), "completed|NULL|第一版。好的，这是模拟网关的回答。");
  EXPECT_EQ(model_call_ids(turn), idempotency_keys());
}

// One reply that calls run_javascript `count` times at once.
std::string parallel_calls(int count) {
  // One stream whose assistant delta holds `count` tool calls, with indexes 0..count-1 and ids
  // call_0 onward, finishing with reason "tool_calls".
  Json calls = Json::array();
  for (int i = 0; i < count; ++i) {
    calls.push_back(Json{{"index", i},
                         {"id", "call_" + std::to_string(i)},
                         {"type", "function"},
                         {"function", {{"name", "run_javascript"}, {"arguments", R"({"code":"1"})"}}}});
  }
  return fake::event_stream({gateway_chunk(Json{{"role", "assistant"}, {"tool_calls", calls}}).dump(),
                             gateway_chunk(Json::object(), "tool_calls").dump(), fake::gateway_usage_chunk().dump(),
                             "[DONE]"});
}

// Six replies of 16 calls each: the seventh call of the turn comes after 96 tool steps and
// is its last; another model call after it ends the turn.
TEST_F(ToolTurn, NinetySixToolStepsMakeTheNextCallTheLast) {
  GatewayReply sixteen;
  sixteen.body = parallel_calls(16);
  // Six replies of 16 calls make 96 tool steps.
  for (int i = 0; i < 6; ++i) gateway_->script(sixteen);
  GatewayReply more = sixteen;  // the last call asks for tools anyway
  // The seventh reply still asks for one tool, although that call is the last one and offers none.
  more.body = parallel_calls(1);
  gateway_->script(more);
  const std::string turn = new_uuid_text();
  const int call = send("很多步骤", turn);
  EXPECT_EQ(answer(call, std::chrono::seconds(90))["err"], "本轮不能继续执行工具，请根据已有结果继续对话。");

  const auto bodies = gateway_bodies();
  // Six tool rounds plus the last call make seven requests.
  ASSERT_EQ(bodies.size(), 7u);
  EXPECT_TRUE(bodies[5].contains("tools"));
  EXPECT_FALSE(bodies[6].contains("tools"));
  // 192 = 96 steps, each with a started event and an outcome. The last reply's call never ran.
  EXPECT_EQ(stored_tool_events(turn).size(), 192u);
  EXPECT_TRUE(turn_row(turn).starts_with("failed|本轮不能继续执行工具，请根据已有结果继续对话。|"));
}

}  // namespace
}  // namespace quarvel::test
