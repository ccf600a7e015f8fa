/*
 * Carries one terminal request from its arguments to a finished bash run. run_terminal_command
 * checks the request and copies an optional chat file to the temporary folder. It then resolves
 * the project folder and shows a review card unless the workspace holds a terminal grant. After
 * approval it checks the session, resolves the folder again and runs the script with a small fixed
 * environment. The call's declined flag, once set by a refusal, makes every later request on that
 * call refuse unasked.
 */
#include "local_agent/terminal/terminal_call.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "auth/require_workspace_access.hpp"
#include "common/completion.hpp"
#include "common/ids.hpp"
#include "common/json_members.hpp"
#include "common/owned_fd.hpp"
#include "local_agent_files/artifacts/output_location.hpp"
#include "local_agent_files/attachment_names.hpp"
#include "local_agent_files/attachment_store.hpp"
#include "local_agent_folder/project_resolution.hpp"
#include "local_agent_store/terminal_grants.hpp"
#include "local_agent_store/visual_designs.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kRandomNameChars = 6;
// A name taken by someone else is drawn again, this often at most.
constexpr int kNameAttempts = 16;

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// Loops because write may take only part of the bytes. EINTR retries, and a write of zero is
// reported as EIO so the loop cannot spin.
Status write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::strerror(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The visual design of the project the call resolves to, or of the chat.
Result<std::optional<std::string>> stored_design(const TerminalCall& call, const Json& arguments) {
  auto owner = resolve_tool_project(*call.store->connection, call.workspace_id, call.chat_id, call.scope, arguments);
  if (!owner) return std::unexpected(owner.error());
  // Any owner table other than the projects table's name is read as a chat.
  const VisualDesignTable table = owner->table == visual_design_table_name(VisualDesignTable::projects)
                                      ? VisualDesignTable::projects
                                      : VisualDesignTable::chats;
  return read_visual_design(table, *call.store->connection, call.workspace_id, owner->id);
}

// The chat file named by "input_file_id", copied on the blocking pool after the workspace gate.
Result<std::optional<StagedInput>> stage_input(const TerminalCall& call, const Json& arguments) {
  // An absent member means no input and is not an error. A member that is not text, or that names
  // a file this chat cannot see, is refused.
  if (!arguments.contains("input_file_id")) return std::optional<StagedInput>();
  const std::string* file_id = text_member(arguments, "input_file_id");
  if (file_id == nullptr || !call.visible_file_ids.contains(*file_id)) return refuse(terminal_text::kNotAChatFile);
  // The job holds call by reference, which stays valid because wait() blocks until the job has
  // finished. The workspace gate runs on the pool, not on the caller's thread.
  auto job = spawn_blocking([&call, id = *file_id]() -> Result<std::optional<StagedInput>> {
    if (call.auth == nullptr) return fail("the sign-in is not available");
    auto store = require_workspace_access(*call.auth, call.access_id, call.workspace_id);
    if (!store) return std::unexpected(store.error());
    auto staged = stage_terminal_input_file(**store, call.workspace_id, call.chat_id, id);
    if (!staged) return std::unexpected(staged.error());
    return std::optional<StagedInput>(std::move(*staged));
  });
  auto& outcome = job->wait();
  // A job with no outcome gives kStagingLost; an outcome holding an error passes that error on.
  if (!outcome) return refuse(terminal_text::kStagingLost);
  return std::move(*outcome);
}

}  // namespace

StagedInput::StagedInput(StagedInput&& other) noexcept
    : path_(std::move(other.path_)), name_(std::move(other.name_)) {
  // Clearing the source's path leaves a single owner, so the file is unlinked only once.
  other.path_.clear();
}

StagedInput::~StagedInput() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<StagedInput> stage_terminal_input_file(AccountStore& store, std::string_view workspace_id,
                                              std::string_view chat_id, std::string_view file_id) {
  auto files = chat_files_dir(store, workspace_id, chat_id);
  if (!files) return std::unexpected(files.error());
  auto loaded = load_attachment(*files, file_id);
  if (!loaded) return std::unexpected(loaded.error());
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) return fail(error.message());
  const std::string extension = file_extension_lower(loaded->record.name);
  // A name that already exists is drawn again, while any other open error ends the call at once.
  // After 16 collisions the call fails with the EEXIST text.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::filesystem::path path =
        folder / (std::string(kInputFilePrefix) + random_alphanumeric(kRandomNameChars) + "." + extension);
    // The temporary folder is shared: never an existing name, never through a link.
    OwnedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!file) {
      if (errno == EEXIST) continue;
      return fail(path.string() + ": " + std::strerror(errno));
    }
    // Made before writing, so when a write fails and this returns, the staged object's destructor
    // removes the partial file.
    StagedInput staged(path, loaded->record.name);
    if (Status written = write_whole(file.get(), loaded->content); !written) {
      return fail(path.string() + ": " + written.error());
    }
    return staged;
  }
  return fail(folder.string() + ": " + std::strerror(EEXIST));
}

std::vector<std::pair<std::string, std::string>> terminal_environment(const std::filesystem::path& outputs,
                                                                      const std::filesystem::path& office_tool,
                                                                      const std::optional<std::string>& visual_design,
                                                                      const std::optional<std::filesystem::path>& input) {
  // These pairs are the child's whole environment. Besides two to four QUARVEL_ variables, only
  // the kKeptVariables names that are set in this process are passed, each with this process's
  // value.
  std::vector<std::pair<std::string, std::string>> variables = {{"QUARVEL_OUTPUT_DIR", outputs.string()},
                                                                {"QUARVEL_OFFICE_TOOL", office_tool.string()}};
  if (visual_design) variables.emplace_back("QUARVEL_VISUAL_DESIGN", *visual_design);
  if (input) variables.emplace_back("QUARVEL_INPUT_FILE", input->string());
  for (std::string_view name : kKeptVariables) {
    if (const char* value = std::getenv(std::string(name).c_str())) variables.emplace_back(name, value);
  }
  return variables;
}

Json terminal_review_card(const TerminalRequest& request, const std::filesystem::path& folder) {
  return Json{{"shell", std::string(bash_text::kShellName)},
              {"cwd", folder.string()},
              {"command", request.command},
              {"timeoutSeconds", request.timeout_seconds}};
}

Result<Json> run_terminal_command(const TerminalCall& call, const Json& arguments) {
  // A decline earlier on the same call refuses at once, without a second review.
  if (call.declined) return refuse(terminal_text::kDeclined);
  auto request = check_terminal_command(arguments);
  if (!request) return std::unexpected(request.error());
  if (call.store == nullptr) return fail("the account database is not open");

  // Staged before the review so the card can name the input file. The object lives to the end of
  // this function, which keeps the file in place for the run.
  auto staged = stage_input(call, arguments);
  if (!staged) return std::unexpected(staged.error());

  auto folder = project_argument_path(call.scope, *call.store, call.workspace_id, arguments);
  if (!folder) return std::unexpected(folder.error());
  Json card = terminal_review_card(*request, *folder);
  if (*staged) card["inputName"] = (*staged)->name();

  auto granted = terminal_granted(*call.store->connection, call.workspace_id);
  if (!granted) return std::unexpected(granted.error());
  // The review runs only without a workspace grant. A review error is passed on, and a refusal
  // sets declined.
  if (!*granted) {
    auto approved = call.review(card);
    if (!approved) return std::unexpected(approved.error());
    if (!*approved) {
      call.declined = true;
      return refuse(terminal_text::kDeclined);
    }
  }

  if (call.recheck_session) {
    if (Status session = call.recheck_session(); !session) return std::unexpected(session.error());
  }
  // The folder is resolved again after the review and the session check. If it differs from the
  // folder on the card, the command is refused rather than run somewhere the user did not approve.
  auto again = project_argument_path(call.scope, *call.store, call.workspace_id, arguments);
  if (!again) return std::unexpected(again.error());
  if (*again != *folder) return refuse(terminal_text::kFolderChanged);

  auto outputs = chat_outputs_dir(*call.store, call.workspace_id, call.chat_id);
  if (!outputs) return std::unexpected(outputs.error());
  auto design = stored_design(call, arguments);
  if (!design) return std::unexpected(design.error());

  BashRun run;
  run.script = request->command;
  run.folder = *folder;
  run.environment = terminal_environment(*outputs, call.office_tool, *design,
                                         *staged ? std::optional((*staged)->path()) : std::nullopt);
  // timeout_seconds becomes the run's own limit; the run's cancel signal and deadline may end it
  // earlier.
  run.limit = std::chrono::seconds(request->timeout_seconds);
  run.cancel = call.cancel;
  run.run_deadline = call.run_deadline;
  run.shell = call.shell;
  auto ran = run_bash_script(run);
  if (!ran) {
    // A cancelled or expired run answers with the run's own ended text, because bash_run leaves
    // the failure text empty in that case.
    if (ran.error().stopped) return fail(call.run_ended_text());
    return fail(std::move(ran.error().text));
  }
  return bash_result_json(*ran);
}

}  // namespace quarvel
