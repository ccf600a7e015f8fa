#pragma once
// One exec_command call of a turn: the checks, the optional copy of a chat file for the
// script to read, the folder it starts in, the user's review (unless the workspace holds the
// terminal permission), the folder once more, then the script in bash (bash_run.hpp).
//
// Blocking: runs on the tool's worker thread; the review waits for the user without any
// lock held.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth_state.hpp"
#include "common/cancel_wake.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/terminal/bash_run.hpp"
#include "local_agent/terminal/terminal_command.hpp"
#include "local_agent_folder/project_scope.hpp"
#include "store/account_store.hpp"

namespace quarvel {

namespace terminal_text {
inline constexpr std::string_view kDeclined = "用户已取消本轮终端操作";
inline constexpr std::string_view kNotAChatFile = "请使用当前对话中的附件或笔记编号";
inline constexpr std::string_view kStagingLost = "本地任务意外中断";
inline constexpr std::string_view kFolderChanged = "命令的起始目录已改变";
}  // namespace terminal_text

inline constexpr std::string_view kInputFilePrefix = "quarvel-input-";

// The variables a command gets from the core's own environment, when the core has them.
inline constexpr std::string_view kKeptVariables[] = {
    "PATH",         "HOME",        "USER",    "LOGNAME",      "LANG",    "LC_CTYPE",
    "TMPDIR",       "TMP",         "TEMP",    "SystemRoot",   "SystemDrive", "USERPROFILE",
    "LOCALAPPDATA", "APPDATA",     "PATHEXT", "ComSpec",      "ProgramFiles", "ProgramFiles(x86)",
};

// A chat file copied for one command, deleted when this is dropped.
class StagedInput {
 public:
  StagedInput(std::filesystem::path path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}
  StagedInput(StagedInput&& other) noexcept;
  StagedInput& operator=(StagedInput&&) = delete;
  ~StagedInput();
  const std::filesystem::path& path() const { return path_; }
  const std::string& name() const { return name_; }  // the attachment's name

 private:
  std::filesystem::path path_;
  std::string name_;
};

// Copies the chat's attachment or note into a new file of the system's temporary folder
// named "quarvel-input-", six letters or digits, "." and the attachment's extension in
// lower case. The file is made only if no such name exists (never through a link), for the
// user alone (0600). The attachment store's texts pass through.
Result<StagedInput> stage_terminal_input_file(AccountStore& store, std::string_view workspace_id,
                                              std::string_view chat_id, std::string_view file_id);

// The command's variables: QUARVEL_OUTPUT_DIR, QUARVEL_OFFICE_TOOL, QUARVEL_VISUAL_DESIGN
// (when one is stored), QUARVEL_INPUT_FILE (when a file was staged), then each kept variable
// the core has.
std::vector<std::pair<std::string, std::string>> terminal_environment(const std::filesystem::path& outputs,
                                                                      const std::filesystem::path& office_tool,
                                                                      const std::optional<std::string>& visual_design,
                                                                      const std::optional<std::filesystem::path>& input);

// {"shell": "bash", "cwd", "command" (whole), "timeoutSeconds"}.
Json terminal_review_card(const TerminalRequest& request, const std::filesystem::path& folder);

struct TerminalCall {
  std::shared_ptr<AccountStore> store;  // the turn's
  std::shared_ptr<AuthState> auth;
  std::string access_id;
  std::string workspace_id;
  std::string chat_id;
  std::shared_ptr<ProjectScope> scope;
  std::filesystem::path office_tool;
  const std::set<std::string, std::less<>>& visible_file_ids;
  bool& declined;  // the turn's terminal_declined
  // Shows the card and waits: whether the user approved, or the review's error.
  std::function<Result<bool>(const Json& card)> review;
  // check_run_cancelled, then require_session.
  std::function<Status()> recheck_session;
  // The run's text once its cancel or deadline ended the command.
  std::function<std::string()> run_ended_text;
  std::stop_token cancel;
  Deadline run_deadline = kNoDeadline;
  std::filesystem::path shell{kBashProgram};
};

// The tool's result ({"exitCode", "timedOut", "truncated", "stdout", "stderr"}) or its error.
Result<Json> run_terminal_command(const TerminalCall& call, const Json& arguments);

}  // namespace quarvel
