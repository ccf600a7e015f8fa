// Terminal commands in whole turns through the command host: the card the user approves or
// declines, the workspace's permission that skips it, the session ending while the card
// waits, a chat file handed to the script, and a cancel while the script runs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "support/folder_processes.hpp"
#include "local_agent/turn/turn_host_fixture.hpp"
#include "support/eventually.hpp"
#include "support/page_texts.hpp"
#include "support/test_files.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Texts the host sends for the card and for a declined or stopped command; the tests compare them
// verbatim.
const std::string kCardTitle = "运行本机命令";
const std::string kCardMessage = "命令将在这台电脑上以当前用户的权限运行。";
const std::string kDeclined = "用户已取消本轮终端操作";
const std::string kStopped = "已停止本轮对话";

// Wraps the tool arguments in a marker inside the message text; the review and tool events in
// these tests show the turn running exec_command with exactly these arguments.
std::string command_marker(const Json& arguments) { return "[[tool:exec_command " + arguments.dump() + "]]"; }

// A turn without a project folder runs its commands here, as the card's cwd shows.
fs::path home() { return std::getenv("HOME"); }

// The files a command may leave in the temporary folder.
std::vector<fs::path> staged_inputs() {
  // Comparing this list before and after a turn shows whether a staged input copy was left behind.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().starts_with("quarvel-input-")) found.push_back(entry.path());
  }
  return found;
}

class TerminalTurns : public test::TurnHost {
 protected:
  using test::TurnHost::TurnHost;

  // A host that does not answer in time yields an "err" object, so checks on "ok" fail instead of
  // throwing.
  Json permission(const std::string& workspace) {
    return host_->run("local_agent_terminal_permission", Json{{"accessId", access_}, {"workspaceId", workspace}})
        .value_or(Json{{"err", "no answer in time"}});
  }
  // enabled is passed as Json so a test can also send a value that is not a boolean.
  Json set_permission(const std::string& workspace, const Json& enabled) {
    return host_
        ->run("local_agent_set_terminal_permission",
              Json{{"accessId", access_}, {"workspaceId", workspace}, {"enabled", enabled}})
        .value_or(Json{{"err", "no answer in time"}});
  }
  // The send's review event, once it is there.
  Json review_of(int call) {
    // Waits up to 20 s for the review event and returns the first one; an empty Json means no card
    // came, so the callers' checks on its id fail.
    if (!wait_for_event(call, "review", std::chrono::seconds(20))) return Json();
    for (const Json& event : events(call)) {
      if (event["type"] == "review") return event;
    }
    return Json();
  }
  // A send whose command would touch `marker`, and its card once shown.
  struct Waiting {
    int call;
    Json review;
  };
  // The command would create `marker`, so its absence afterwards proves the script never ran.
  Waiting touch_behind_a_card(const fs::path& marker, const std::string& turn) {
    const int call = send("运行 " + command_marker({{"command", "touch '" + marker.string() + "'"}}), turn);
    return {call, review_of(call)};
  }
  // Zero means the card was skipped; one means only the first command of the turn showed a card.
  int reviews_of(int call) const {
    int count = 0;
    for (const Json& event : events(call)) count += event["type"] == "review" ? 1 : 0;
    return count;
  }
  // The request id is the turn's id; the review's id and the decision are added to the base
  // arguments.
  Json answer_review(const std::string& request_id, const Json& review, bool approved) {
    Json args = key(request_id);
    args["reviewId"] = review["id"];
    args["approved"] = approved;
    return host_->run("local_agent_answer_review", args).value_or(Json{{"err", "no answer in time"}});
  }
  // Picks one file of the user through the open dialog; its id.
  std::string pick(const std::string& name, const std::string& bytes) {
    // The file is written into the user's folder first; the host's open-files dialog is then set
    // to answer with its path at once (hold false) before pick_files asks for it.
    const fs::path file = user_ / name;
    test::write_file(file, bytes);
    EXPECT_TRUE(host_->answer(
        host_->host("dialog", Json{{"kind", "open_files"}, {"answer", Json::array({file.string()})}, {"hold", false}})));
    const Json picked =
        host_->run("local_agent_pick_files", Json{{"accessId", access_}, {"workspaceId", workspace_}, {"sessionId", chat_}})
            .value_or(Json{{"err", "no answer in time"}});
    // A missing or empty "ok" records a failure and returns an empty id, which the caller asserts
    // against.
    if (!picked.contains("ok") || picked["ok"].empty()) {
      ADD_FAILURE() << picked;
      return {};
    }
    return picked["ok"][0]["id"].get<std::string>();
  }
  int send_with_file(const std::string& text, const std::string& request_id, const std::string& file_id) {
    Json args = send_args(text, request_id);
    // Attaching the id ties the file to this turn's message.
    args["attachmentIds"] = Json::array({file_id});
    return host_->call("local_agent_send", args);
  }

  // The user's files live in their own temporary folder.
  const fs::path user_ = test::make_temp_dir("user files");
};

TEST_F(TerminalTurns, TheCardShowsTheWholeScriptAndTheStartedEventItsHead) {
  // "echo ran\n#" is 10 bytes, so padding with 4,990 bytes makes exactly 5,000.
  const std::string script = "echo ran\n#" + std::string(5000 - 10, 'x');
  ASSERT_EQ(script.size(), 5000u);
  const std::string turn = new_uuid_text();
  const int call = send("运行 " + command_marker({{"command", script}}), turn);

  const Json review = review_of(call);
  EXPECT_EQ(review["title"], kCardTitle);
  EXPECT_EQ(review["message"], kCardMessage);
  // The card carries the whole script, bash as the shell, the home folder as cwd and a 60 s
  // timeout.
  EXPECT_EQ(review["command"],
            (Json{{"shell", "bash"}, {"cwd", home().string()}, {"command", script}, {"timeoutSeconds", 60}}));
  EXPECT_EQ(answer_review(turn, review, true)["ok"], nullptr);
  EXPECT_EQ(answer(call)["ok"], nullptr);

  // Tool events carry only the first 4,096 bytes of the script, then the truncation note.
  const std::string clipped = script.substr(0, 4096) + "\n…（脚本预览已截断）";
  // Two tool events: the start, whose result holds only the command, then the outcome with exit
  // code, flags and the output preview.
  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "exec_command");
  EXPECT_EQ(tools[0]["result"], (Json{{"command", clipped}}));
  EXPECT_EQ(tools[1]["status"], "completed");
  EXPECT_EQ(tools[1]["result"], (Json{{"command", clipped},
                                      {"exitCode", 0},
                                      {"timedOut", false},
                                      {"truncated", false},
                                      {"preview", "ran\n"}}));
  EXPECT_EQ(turn_row(turn), "completed|NULL|已完成。");
}

TEST_F(TerminalTurns, ADeclinedCardRunsNothingAndRefusesTheTurnsNextCommandWithoutACard) {
  const fs::path trace = home() / ("declined-" + new_uuid_text());
  // Two scripted model replies, each asking to touch a different path, so the turn requests two
  // commands in a row.
  fake::GatewayReply first;
  first.body = fake::tool_call_answer("exec_command", Json{{"command", "touch '" + trace.string() + "'"}}.dump());
  fake::GatewayReply second;
  second.body = fake::tool_call_answer("exec_command", Json{{"command", "touch '" + trace.string() + "-2'"}}.dump());
  gateway_->script(first);
  gateway_->script(second);
  const std::string turn = new_uuid_text();
  const int call = send("运行两条命令", turn);

  EXPECT_EQ(answer_review(turn, review_of(call), false)["ok"], nullptr);
  EXPECT_EQ(answer(call)["ok"], nullptr);
  // Only one card was shown: after a decline, the turn's second command is refused without asking.
  // Its events sit at indexes 1 and 3, after each start.
  EXPECT_EQ(reviews_of(call), 1);
  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 4u);
  for (const int outcome : {1, 3}) {
    EXPECT_EQ(tools[outcome]["status"], "failed") << outcome;
    EXPECT_EQ(tools[outcome]["result"], (Json{{"error", kDeclined}})) << outcome;
  }
  EXPECT_FALSE(fs::exists(trace));
  EXPECT_FALSE(fs::exists(trace.string() + "-2"));
}

TEST_F(TerminalTurns, TheWorkspacesPermissionSkipsTheCardThereOnly) {
  EXPECT_EQ(permission(workspace_)["ok"], false);
  // Enabling twice is accepted both times.
  for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(set_permission(workspace_, true)["ok"], nullptr);
  EXPECT_EQ(permission(workspace_)["ok"], true);
  EXPECT_TRUE(set_permission(workspace_, "yes").contains("err")) << "enabled must be a boolean";

  std::string turn = new_uuid_text();
  int call = send("运行 " + command_marker({{"command", "echo granted"}}), turn);
  EXPECT_EQ(answer(call)["ok"], nullptr);
  EXPECT_EQ(reviews_of(call), 0);
  auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1]["result"]["preview"], "granted\n");

  // Another workspace of the same account still asks.
  workspace_ = "w2";
  chat_ = new_chat();
  EXPECT_EQ(permission("w2")["ok"], false);
  turn = new_uuid_text();
  call = send("运行 " + command_marker({{"command", "echo elsewhere"}}), turn);
  EXPECT_EQ(answer_review(turn, review_of(call), false)["ok"], nullptr);
  EXPECT_EQ(answer(call)["ok"], nullptr);

  // Withdrawn, the first workspace asks again.
  workspace_ = test::kTurnWorkspace;
  EXPECT_EQ(set_permission(workspace_, false)["ok"], nullptr);
  // Disabling twice is also accepted.
  EXPECT_EQ(set_permission(workspace_, false)["ok"], nullptr);
  EXPECT_EQ(permission(workspace_)["ok"], false);
  chat_ = new_chat();
  turn = new_uuid_text();
  call = send("运行 " + command_marker({{"command", "echo asked"}}), turn);
  EXPECT_EQ(answer_review(turn, review_of(call), true)["ok"], nullptr);
  EXPECT_EQ(answer(call)["ok"], nullptr);
  tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1]["result"]["preview"], "asked\n");
}

// Signing out stops every turn, so the card's wait ends and nothing can approve it.
TEST_F(TerminalTurns, ASignOutWhileTheCardWaitsStopsTheTurnAndRunsNothing) {
  const fs::path marker = home() / ("signed-out-" + new_uuid_text());
  const std::string turn = new_uuid_text();
  const auto [call, review] = touch_behind_a_card(marker, turn);
  ASSERT_TRUE(review.contains("id")) << review;
  // After sign-out the waiting turn ends as stopped, and a late approval is refused because
  // sign-in is required.
  EXPECT_EQ(command("auth_logout", Json::object())["ok"], nullptr);
  EXPECT_EQ(answer(call)["err"], kStopped);
  EXPECT_EQ(answer_review(turn, review, true)["err"], test::texts::kSignInRequired);
  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1]["result"], (Json{{"error", kStopped}}));
  EXPECT_FALSE(fs::exists(marker));
}

// Sessions age on the host's manual clock.
class TerminalTurnsOnAManualClock : public TerminalTurns {
 protected:
  // The host starts with "--manual-clock", so sessions lapse only when the test lets them.
  TerminalTurnsOnAManualClock() : TerminalTurns({"--manual-clock"}) {}
};

// A session that lapsed while the card waited ends no turn; an approval that passed the page's
// gate just before still reaches it, and the session is checked again before the script runs.
TEST_F(TerminalTurnsOnAManualClock, AnApprovalAfterTheSessionEndedRunsNothing) {
  const fs::path marker = home() / ("lapsed-" + new_uuid_text());
  const std::string turn = new_uuid_text();
  const auto [call, review] = touch_behind_a_card(marker, turn);
  ASSERT_TRUE(review.contains("id")) << review;
  let_the_session_lapse();
  EXPECT_EQ(answer_review(turn, review, true)["err"], test::texts::kSignInRequired);
  EXPECT_EQ(answer_review_past_the_gate(turn, review["id"].get<std::string>(), true)["ok"], nullptr);
  EXPECT_EQ(answer(call)["err"], test::texts::kSignInRequired);
  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1]["status"], "failed");
  EXPECT_EQ(tools[1]["result"], (Json{{"error", test::texts::kSignInRequired}}));
  EXPECT_FALSE(fs::exists(marker));
}

// The card showed one folder; the command runs there or not at all.
TEST_F(TerminalTurns, AStartFolderRenamedWhileTheCardIsOpenRunsNothing) {
  // A project folder with a non-ASCII name; the folder dialog is set to pick it, and a chat
  // created in that project makes it the command's start folder.
  const fs::path project = user_ / "课程";
  fs::create_directories(project);
  ASSERT_TRUE(host_->answer(
      host_->host("dialog", Json{{"kind", "pick_folder"}, {"answer", project.string()}, {"hold", false}})));
  const Json added = host_->run("local_agent_add_project", Json{{"accessId", access_}, {"workspaceId", workspace_}})
                         .value_or(Json{{"err", "no answer in time"}});
  ASSERT_TRUE(added.contains("ok")) << added;
  const Json created = host_->run("local_agent_create_chat", Json{{"accessId", access_},
                                                                  {"workspaceId", workspace_},
                                                                  {"projectId", added["ok"]["id"]}})
                           .value_or(Json{{"err", "no answer in time"}});
  ASSERT_TRUE(created.contains("ok")) << created;
  chat_ = created["ok"]["id"].get<std::string>();

  const std::string turn = new_uuid_text();
  const int call = send("运行 " + command_marker({{"command", "touch ran"}}), turn);
  const Json review = review_of(call);
  // The card names the project folder; renaming it before approval makes the approved command fail
  // with the folder-moved text, and nothing is created under either name.
  EXPECT_EQ(review["command"]["cwd"], project.string());
  const fs::path renamed = user_ / "课程（改名）";
  fs::rename(project, renamed);
  EXPECT_EQ(answer_review(turn, review, true)["ok"], nullptr);
  EXPECT_EQ(answer(call)["ok"], nullptr);
  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1]["status"], "failed");
  EXPECT_EQ(tools[1]["result"], (Json{{"error", "工作文件夹已移动、被替换或无法访问，请重新选择。"}}));
  EXPECT_FALSE(fs::exists(renamed / "ran"));
  EXPECT_FALSE(fs::exists(project / "ran"));
}

TEST_F(TerminalTurns, ACancelWhileTheScriptRunsEndsItAndWhatItStarted) {
  // Permission skips the card, so the script starts at once.
  ASSERT_EQ(set_permission(workspace_, true)["ok"], nullptr);
  const fs::path folder = home() / ("cancelled-" + new_uuid_text());
  fs::create_directories(folder);
  // The first part runs `sleep 300` in the background inside the folder; the second touches
  // "started" and sleeps in the foreground there. The cancel must end both, so no process remains
  // in the folder.
  const std::string script = "cd '" + folder.string() + "' && sleep 300 & cd '" + folder.string() +
                             "' && touch started && sleep 300";
  const std::string turn = new_uuid_text();
  const int call = send("运行 " + command_marker({{"command", script}}), turn);
  // Cancelling only after "started" exists ensures the script and its background sleep are
  // running.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / "started"); }, std::chrono::seconds(20)));
  EXPECT_EQ(cancel(turn)["ok"], nullptr);
  EXPECT_EQ(answer(call)["err"], "已停止本轮对话");
  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1]["status"], "failed");
  EXPECT_EQ(tools[1]["result"], (Json{{"error", "已停止本轮对话"}}));
  EXPECT_EQ(test::processes_in_folder(folder), std::vector<pid_t>{});
}

TEST_F(TerminalTurns, AChatFileReachesTheScriptAsATemporaryCopyThatIsGoneAfterwards) {
  // Snapshot of copies already present, so the comparisons ignore files from elsewhere.
  const std::vector<fs::path> before = staged_inputs();
  const std::string id = pick("report.md", "# 报告\n第一行\n");
  ASSERT_FALSE(id.empty());
  // The script prints the copy's mode, its base name and its contents, and writes its full path to
  // HOME so the test can look for it after the turn.
  const std::string script =
      "stat -c %a \"$QUARVEL_INPUT_FILE\"; basename \"$QUARVEL_INPUT_FILE\"; cat \"$QUARVEL_INPUT_FILE\"; "
      "echo \"$QUARVEL_INPUT_FILE\" > \"$HOME/staged-path\"";
  const std::string marker = command_marker({{"command", script}, {"input_file_id", id}});

  // Declined: the card names the file, and its copy is gone.
  std::string turn = new_uuid_text();
  int call = send_with_file("转换 " + marker, turn, id);
  const Json review = review_of(call);
  // The card names the original file, not the temporary copy.
  EXPECT_EQ(review["command"]["inputName"], "report.md");
  EXPECT_EQ(answer_review(turn, review, false)["ok"], nullptr);
  EXPECT_EQ(answer(call)["ok"], nullptr);
  // A declined turn leaves no copy behind.
  EXPECT_EQ(staged_inputs(), before);

  // Approved: the script reads the copy, which is the user's alone.
  ASSERT_EQ(set_permission(workspace_, true)["ok"], nullptr);
  turn = new_uuid_text();
  call = send_with_file("转换 " + marker, turn, id);
  EXPECT_EQ(answer(call)["ok"], nullptr);
  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  const std::string preview = tools[1]["result"]["preview"].get<std::string>();
  // "600" means only the owner can read and write the copy.
  ASSERT_TRUE(preview.starts_with("600\nquarvel-input-")) << preview;
  // The name runs from offset 4 to the next newline; e.g. "600\nquarvel-input-ab12Cd.md\n…" gives
  // "quarvel-input-ab12Cd.md".
  const std::string name = preview.substr(4, preview.find('\n', 4) - 4);
  // 23 characters, like the template: six between the prefix and the kept ".md" extension.
  EXPECT_EQ(name.size(), std::string("quarvel-input-XXXXXX.md").size()) << name;
  EXPECT_TRUE(name.ends_with(".md")) << name;
  EXPECT_TRUE(preview.ends_with("\n# 报告\n第一行\n")) << preview;
  std::string staged = test::read_file(home() / "staged-path");
  ASSERT_FALSE(staged.empty());
  // Drops the newline echo added, so the path compares exactly.
  staged.pop_back();
  EXPECT_EQ(fs::path(staged).filename(), name);
  EXPECT_FALSE(fs::exists(staged));

  // Gone after a time-out too, and after a cancel.
  // Written whole, then renamed: the test reads it as soon as the name shows.
  const std::string waits =
      "echo \"$QUARVEL_INPUT_FILE\" > \"$HOME/waiting-path.part\" && mv \"$HOME/waiting-path.part\" "
      "\"$HOME/waiting-path\"; sleep 300";
  // Two runs: one with a 1 s timeout, one cancelled while sleeping; each must remove its copy.
  for (const bool cancelled : {false, true}) {
    // Removing the previous run's file makes the wait below see only this run's path.
    fs::remove(home() / "waiting-path");
    Json arguments{{"command", waits}, {"input_file_id", id}};
    if (!cancelled) arguments["timeout_seconds"] = 1;
    turn = new_uuid_text();
    call = send_with_file("转换 " + command_marker(arguments), turn, id);
    if (cancelled) {
      ASSERT_TRUE(test::eventually([] { return fs::exists(home() / "waiting-path"); }, std::chrono::seconds(20)));
      EXPECT_EQ(cancel(turn)["ok"], nullptr);
      EXPECT_EQ(answer(call)["err"], "已停止本轮对话");
    } else {
      EXPECT_EQ(answer(call)["ok"], nullptr);
      // The time-out still lets the turn finish; only the tool's result reports timedOut.
      EXPECT_EQ(tool_events(call).at(1)["result"]["timedOut"], true);
    }
    std::string waited = test::read_file(home() / "waiting-path");
    ASSERT_FALSE(waited.empty()) << cancelled;
    waited.pop_back();
    EXPECT_TRUE(fs::path(waited).filename().string().starts_with("quarvel-input-")) << waited;
    EXPECT_FALSE(fs::exists(waited)) << cancelled;
  }

  // A file of another chat is refused before anything else.
  chat_ = new_chat();
  turn = new_uuid_text();
  call = send("转换 " + marker, turn);
  EXPECT_EQ(answer(call)["ok"], nullptr);
  EXPECT_EQ(tool_events(call).at(1)["result"], (Json{{"error", "请使用当前对话中的附件或笔记编号"}}));
  EXPECT_EQ(staged_inputs(), before);
}

}  // namespace
}  // namespace quarvel
