#include "command_host.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include "auth/open_account_store.hpp"
#include "auth/require_session.hpp"
#include "common/task_pool.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/schedule/schedule_tools.hpp"
#include "local_agent/tools/tool_texts.hpp"
#include "local_agent_store/schedule_runners.hpp"
#include "main/core.hpp"
#include "main/page_call.hpp"
#include "main/permission_set.hpp"
#include "main/setup_app.hpp"
#include "main/startup_state.hpp"
#include "platform/credential_store_libsecret.hpp"
#include "platform/credential_store_memory.hpp"

namespace quarvel::host {
namespace {

// The schedule tool a test names, as the tool table's schedule family would run it.
std::optional<ScheduleTool> schedule_tool_named(std::string_view name) {
  if (name == "schedule_create") return ScheduleTool::create;
  if (name == "schedule_list") return ScheduleTool::list;
  if (name == "schedule_view") return ScheduleTool::view;
  if (name == "schedule_edit") return ScheduleTool::edit;
  return std::nullopt;
}

// The caller of a line: window "main", top frame, local origin unless it says otherwise.
Result<Caller> read_caller(const Json& request) {
  // Each field of "caller" is optional and overrides only its own part of the main-page default. A
  // present field of the wrong type fails the whole line. For example, {"window":"w2"} changes the
  // window and keeps the default's top frame and origin.
  Caller caller = Caller::main_page();
  auto found = request.find("caller");
  if (found == request.end()) return caller;
  if (!found->is_object()) return fail("\"caller\" must be an object");
  if (auto it = found->find("window"); it != found->end()) {
    if (!it->is_string()) return fail("\"caller.window\" must be a string");
    caller.window = it->get<std::string>();
  }
  if (auto it = found->find("topFrame"); it != found->end()) {
    if (!it->is_boolean()) return fail("\"caller.topFrame\" must be a boolean");
    caller.top_frame = it->get<bool>();
  }
  if (auto it = found->find("localOrigin"); it != found->end()) {
    if (!it->is_boolean()) return fail("\"caller.localOrigin\" must be a boolean");
    caller.local_origin = it->get<bool>();
  }
  return caller;
}

Json window_record(HeadlessWindow& window) {
  return Json{{"visible", window.visible()}, {"shows", window.shows()}, {"focuses", window.focuses()}};
}

}  // namespace

// The dispatch is given a poster that hands its tasks to the async pool.
CommandHost::CommandHost(HostProfile profile)
    : profile_(std::move(profile)),
      dispatch_(make_dispatch([](std::function<void()> task) { async_pool().post(std::move(task)); })) {}

// Destroying the host waits, through finish, for every call that is still unanswered.
CommandHost::~CommandHost() { finish(); }

Result<std::unique_ptr<CommandHost>> CommandHost::start(Options options) {
  // Opened before anything else, so the profile folder exists and is named before setup_app runs.
  auto profile = HostProfile::open();
  if (!profile) return fail(profile.error());
  // The start time passed to setup_app is taken here, before the app is made.
  auto started_at = std::chrono::steady_clock::now();
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<CommandHost> host(new CommandHost(std::move(*profile)));
  CommandHost* self = host.get();
  // Events the app emits go out through this host's HostOutput as {"event":...,"payload":...}
  // lines.
  host->app_ = std::make_shared<HeadlessApp>(HeadlessApp::Options{
      options.resource_dir, [self](std::string_view event, const Json& payload) { self->out_.event(event, payload); }});
  // The run clock is made before manage_startup_state, so that call receives it instead of the
  // system clock when the flag is set.
  if (options.manual_run_clock) host->run_clock_ = std::make_unique<ManualClock>();
  manage_startup_state(*host->app_, host->run_clock_ ? *host->run_clock_ : system_clock_source());
  SetupOptions setup;
  setup.credential_store = options.credentials == Credentials::libsecret
                               ? make_libsecret_credential_store()
                               : std::shared_ptr<CredentialStore>(std::make_shared<MemoryCredentialStore>());
  setup.reveal_fallback_after = options.reveal_after;
  if (options.manual_clock) {
    // Never freed (see clock_), and kept in a static so that it stays reachable to the end: a
    // leak checker sees no leak. A process runs one host.
    static ManualClock* const manual_clock = new ManualClock();
    host->clock_ = manual_clock;
    setup.clock = host->clock_;
  }
  // Any early return destroys the host, and its destructor runs finish on whatever app was already
  // made.
  if (auto ready = setup_app(host->app_, started_at, std::move(setup)); !ready) return fail(ready.error());
  host->runs_ = std::make_unique<HostRuns>(host->app_->state<Runs>(), host->out_);
  // This is checked only after setup, so a bad script fails a host whose app has already started.
  if (!options.dialog_script.is_array()) return fail("the dialog script must be a JSON list");
  // Entries are queued in list order, and the first bad one fails start.
  for (const auto& entry : options.dialog_script) {
    if (auto scripted = host->script_dialog(entry); !scripted) return fail(scripted.error());
  }
  return host;
}

void CommandHost::finish() {
  // A dialog still held open would keep its command from ever answering.
  if (app_) app_->scripted_dialogs().release_held();
  {
    std::unique_lock lock(mutex_);
    // The predicate is checked under mutex_, so a call_answered that brings the count to 0 between
    // checks is not missed.
    all_answered_.wait(lock, [&] { return unanswered_ == 0; });
  }
  // The app stops only after every answer is out. runs_ goes last; its destructor cancels waiting
  // reviews and joins their threads.
  if (app_) app_->stop();
  runs_.reset();
}

void CommandHost::handle_line(std::string_view line) {
  // A parse failure and a non-object line both answer with a null id, since no id can be read.
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) {
    out_.answer(nullptr, Rejection{Json("each line must be one JSON object")});
    return;
  }
  Json request = std::move(*parsed);
  // A line without "id" still gets an answer, with "id":null.
  Json id = request.contains("id") ? request["id"] : Json(nullptr);
  // "cmd" is checked first, so a line with both keys is treated as a page call.
  if (request.contains("cmd")) {
    handle_call(std::move(id), request);
    return;
  }
  if (request.contains("host")) {
    // Host requests run on the UI thread. If the UI thread refuses the task, the refusal text
    // becomes the answer.
    auto queued = app_->run_on_ui_thread(
        [this, id, request = std::move(request)] { handle_host_request(id, request); });
    if (!queued) out_.answer(id, Rejection{Json(queued.error())});
    return;
  }
  out_.answer(id, Rejection{Json("a line needs \"cmd\" or \"host\"")});
}

void CommandHost::handle_call(Json id, const Json& request) {
  const Json& cmd = request["cmd"];
  if (!cmd.is_string()) {
    out_.answer(id, Rejection{Json("\"cmd\" must be a string")});
    return;
  }
  // Both checks answer at once and leave unanswered_ unchanged, since no Reply exists yet.
  auto caller = read_caller(request);
  if (!caller) {
    out_.answer(id, Rejection{Json(caller.error())});
    return;
  }
  {
    // Raised before the Reply is made, so the call_answered in its callback always has a count to
    // lower.
    std::lock_guard lock(mutex_);
    ++unanswered_;
  }
  // The answer is written before the count falls, so finish never stops the app ahead of a pending
  // answer line.
  Reply reply([this, id](ReplyOutcome outcome) {
    out_.answer(id, outcome);
    call_answered();
  });
  // Checked on each message: after a "close_channels" for this id, every later message fails with
  // "the page is gone" and writes nothing.
  ChannelSink channels = [this, id](ChannelId channel, std::string_view json_text) -> Status {
    if (channels_closed(id)) return fail("the page is gone");
    out_.channel_message(id, channel, json_text);
    return {};
  };
  // A missing "args" becomes an empty object.
  Invocation invocation{cmd.get<std::string>(), request.contains("args") ? request["args"] : Json::object(),
                        std::move(*caller), app_, std::move(channels), std::move(reply)};
  // The page's calls arrive on the UI thread; a refused post drops the reply, which answers.
  (void)app_->run_on_ui_thread([this, invocation = std::move(invocation)] {
    handle_page_call(invocation, program_access(), dispatch_, [this](Invocation& call) { shell_command(call); });
  });
}

void CommandHost::shell_command(Invocation& invocation) {
  // Listener ids come from an atomic counter that starts at 1, so the first listen answers 1 and
  // the next answers 2.
  if (invocation.command == kEventListen) {
    // Every emitted event is written out anyway; the id only lets the page unlisten.
    invocation.reply.resolve(Json(next_listener_++));
  } else {
    // Every other shell command succeeds with null.
    invocation.reply.resolve(Json(nullptr));
  }
}

void CommandHost::call_answered() {
  std::lock_guard lock(mutex_);
  // Only the call that brings the count to 0 wakes finish.
  if (--unanswered_ == 0) all_answered_.notify_all();
}

void CommandHost::close_channels(const Json& id) {
  std::lock_guard lock(mutex_);
  // Ids are stored as their JSON text, so they also compare by type: 7 is kept as 7 and "7" as
  // "\"7\"", and closing one leaves the other open.
  closed_channels_.insert(id.dump());
}

bool CommandHost::channels_closed(const Json& id) {
  std::lock_guard lock(mutex_);
  return closed_channels_.contains(id.dump());
}

// Serves both the start-up dialog script and the "dialog" host request.
Status CommandHost::script_dialog(const Json& request) {
  auto kind = request.find("kind");
  if (kind == request.end() || !kind->is_string()) return fail("a dialog script entry needs \"kind\"");
  auto parsed = dialog_kind_from_name(kind->get<std::string>());
  if (!parsed) return fail("unknown dialog kind " + kind->get<std::string>());
  // When absent, "hold" defaults to false and "answer" defaults to null.
  auto held = request.value("hold", Json(false));
  if (!held.is_boolean()) return fail("\"hold\" must be true or false");
  return app_->scripted_dialogs().script(*parsed, request.value("answer", Json(nullptr)), held.get<bool>());
}

Result<Json> CommandHost::show_dialog(const Json& request) {
  auto kind = request.find("kind");
  if (kind == request.end() || !kind->is_string()) return fail("\"kind\" must be a string");
  auto parsed = dialog_kind_from_name(kind->get<std::string>());
  if (!parsed) return fail("unknown dialog kind " + kind->get<std::string>());
  Dialogs& dialogs = app_->dialogs();
  // A cancelled dialog (an empty optional) answers null; a chosen path answers its string.
  auto one_path = [](const Result<std::optional<std::filesystem::path>>& chosen) -> Result<Json> {
    if (!chosen) return fail(chosen.error());
    return *chosen ? Json((*chosen)->string()) : Json(nullptr);
  };
  switch (*parsed) {
    case DialogKind::open_file:
      return one_path(dialogs.open_file({}));
    case DialogKind::pick_folder:
      return one_path(dialogs.pick_folder({}));
    case DialogKind::save_file:
      return one_path(dialogs.save_file({}));
    // Several chosen paths answer a JSON array of strings, or null if the dialog was cancelled.
    case DialogKind::open_files: {
      auto chosen = dialogs.open_files({});
      if (!chosen) return fail(chosen.error());
      if (!*chosen) return Json(nullptr);
      Json paths = Json::array();
      for (const auto& path : **chosen) paths.push_back(path.string());
      return paths;
    }
    case DialogKind::message: {
      auto shown = dialogs.message({});
      if (!shown) return fail(shown.error());
      return Json(nullptr);
    }
    case DialogKind::confirm: {
      auto answer = dialogs.confirm({});
      if (!answer) return fail(answer.error());
      return Json(*answer);
    }
  }
  // Reached only for a DialogKind value outside the cases above.
  return fail("unknown dialog kind");
}

// Each branch writes one answer before returning, except schedule_tool and some runs_ requests,
// which answer later from another thread.
void CommandHost::handle_host_request(const Json& id, const Json& request) {
  const Json& what = request["host"];
  auto ok = [&](Json value) { out_.answer(id, Answer(std::move(value))); };
  auto err = [&](std::string text) { out_.answer(id, Rejection{Json(std::move(text))}); };
  if (!what.is_string()) return err("\"host\" must be a string");
  const auto& name = what.get_ref<const std::string&>();

  if (name == "dialog") {
    auto scripted = script_dialog(request);
    return scripted ? ok(nullptr) : err(scripted.error());
  }
  if (name == "dialogs") return ok(app_->scripted_dialogs().shown());
  if (name == "release_dialogs") {
    app_->scripted_dialogs().release_held();
    return ok(nullptr);
  }
  if (name == "show_dialog") {
    auto chosen = show_dialog(request);
    return chosen ? ok(std::move(*chosen)) : err(chosen.error());
  }
  if (name == "opened") return ok(app_->recording_opener().opened());
  if (name == "openerFails") {
    auto text = request.value("text", Json(nullptr));
    if (!text.is_null() && !text.is_string()) return err("\"text\" must be a string or null");
    app_->recording_opener().fail_with(text.is_null() ? std::nullopt
                                                      : std::optional<std::string>(text.get<std::string>()));
    return ok(nullptr);
  }
  if (name == "window") {
    // A missing label means the main window. Any other label answers null rather than an error.
    auto label = request.value("label", Json(std::string(kMainWindowLabel)));
    if (!label.is_string() || label.get<std::string>() != kMainWindowLabel) return ok(nullptr);
    return ok(window_record(app_->main_window()));
  }
  if (name == "profile") {
    auto core = app_->state<Core>();
    return ok(Json{{"profileDir", core->auth->profile_dir.string()}, {"filesDir", core->auth->files_dir.string()}});
  }
  if (name == "sign_in") {
    auto status = sign_in(request);
    return status ? ok(std::move(*status)) : err(status.error());
  }
  if (name == "close_channels") {
    auto call = request.find("call");
    // The id is the one the closed call's line carried, and it is matched as JSON text against
    // later channel messages.
    if (call == request.end() || call->is_null()) return err("\"call\" must name a line id");
    close_channels(*call);
    return ok(nullptr);
  }
  if (name == "advance_clock" || name == "advance_run_clock") {
    // "advance_clock" moves clock_ and "advance_run_clock" moves run_clock_; each is null unless
    // its start option was set.
    auto moved = advance_clock(name == "advance_clock" ? clock_ : run_clock_.get(), request);
    return moved ? ok(nullptr) : err(moved.error());
  }
  if (name == "set_wall_clock") {
    auto set = set_wall_clock(request);
    return set ? ok(nullptr) : err(set.error());
  }
  if (name == "clock_waiters") {
    if (clock_ == nullptr) return err("the clock is the system's (start the host with --manual-clock)");
    return ok(clock_->waiters());
  }
  // Writes its own answer later, from the blocking pool.
  if (name == "schedule_tool") return schedule_tool(id, request);
  if (name == "schedule_runner") {
    const Json access = request.value("accessId", Json());
    const Json workspace = request.value("workspaceId", Json());
    if (!access.is_string() || !workspace.is_string()) return err("\"accessId\" and \"workspaceId\" must be strings");
    return ok(schedule_runner_exists(access.get<std::string>(), workspace.get<std::string>()));
  }
  // Any request that runs_ does not recognise falls through to the error below.
  if (runs_ && runs_->handle(name, id, request)) return;
  err("unknown host request " + name);
}

// A session as a confirming reply of the account service would establish it, without
// asking the service: {"userId":U[,"cookie":"sessionId=..."]} gives the status object. The
// reply sets "sessionId=host-session" unless another cookie is given.
Result<Json> CommandHost::sign_in(const Json& request) {
  auto user_id = request.find("userId");
  if (user_id == request.end() || !user_id->is_string()) return fail("\"userId\" must be a string");
  std::optional<std::string> cookie = "sessionId=host-session";
  if (auto given = request.find("cookie"); given != request.end()) {
    if (!given->is_string()) return fail("\"cookie\" must be a string");
    cookie = given->get<std::string>();
  }
  auto core = app_->state<Core>();
  std::uint64_t generation = 0;
  {
    // The slot is locked only inside this block, so its lock is released before open_account_store
    // runs, with the generation read while it was held.
    auto slot = core->auth->slot.lock();
    if (!slot) return fail(slot.error());
    generation = (*slot)->generation;
  }
  const Json reply{{"success", true}, {"user", {{"id", *user_id}}}};
  return open_account_store(*core->auth, reply, std::move(cookie), generation);
}

// {"unixMs":N}: sets the --manual-clock wall clock alone (back or forward), as a change of the
// system time would; session ages, which follow the monotonic clock, stay as they were.
Status CommandHost::set_wall_clock(const Json& request) {
  if (clock_ == nullptr) return fail("the clock is the system's (start the host with --manual-clock)");
  auto ms = request.find("unixMs");
  // Any signed whole number is accepted, so {"unixMs":0} sets the wall clock to the Unix epoch and
  // a negative value sets it earlier.
  if (ms == request.end() || !ms->is_number_integer()) return fail("\"unixMs\" must be a whole number");
  clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->get<std::int64_t>())));
  return {};
}

// {"accessId","workspaceId","chatId","tool","arguments"}: answers the tool's result or text.
void CommandHost::schedule_tool(const Json& id, const Json& request) {
  // All four keys are checked here, before the count is raised, so a malformed request answers at
  // once.
  for (const char* key : {"accessId", "workspaceId", "chatId", "tool"}) {
    if (!request.value(key, Json()).is_string()) {
      out_.answer(id, Rejection{Json(std::string("\"") + key + "\" must be a string")});
      return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    ++unanswered_;
  }
  // The auth state is captured by shared pointer, so the task can still use it after this handler
  // returns.
  auto auth = app_->state<AuthState>();
  const bool posted = blocking_pool().post([this, id, request, auth] {
    const auto access_id = request["accessId"].get<std::string>();
    const auto workspace_id = request["workspaceId"].get<std::string>();
    const auto chat_id = request["chatId"].get<std::string>();
    auto store = require_session(*auth, access_id);
    // A failed session check puts its error in the result and skips both tool steps below.
    Result<Json> result = store ? Result<Json>() : Result<Json>(fail(store.error()));
    const auto tool = schedule_tool_named(request["tool"].get<std::string>());
    if (store && !tool) result = fail(std::string(tool_text::kUnsupportedTool));
    if (store && tool) {
      const ScheduleToolTarget target{*(*store)->connection, auth->clock, workspace_id, chat_id};
      // A missing "arguments" becomes an empty object.
      result = schedule_run_and_wake(auth, access_id, target, *tool, request.value("arguments", Json::object()));
    }
    out_.answer(id, result ? ReplyOutcome(Answer(std::move(*result))) : ReplyOutcome(Rejection{Json(result.error())}));
    call_answered();
  });
  // A refused post runs no task, so the answer and the count's decrease happen here instead;
  // without this, finish would wait forever.
  if (!posted) {
    out_.answer(id, Rejection{Json("the blocking pool has stopped")});
    call_answered();
  }
}

// {"seconds":N}: moves a manual clock forward.
Status CommandHost::advance_clock(ManualClock* clock, const Json& request) {
  if (clock == nullptr) return fail("that clock is the system's (start the host with --manual-clock or --manual-run-clock)");
  auto seconds = request.find("seconds");
  // Only an unsigned whole number is accepted, so a clock is never moved back; {"seconds":90}
  // moves it forward 90 seconds.
  if (seconds == request.end() || !seconds->is_number_unsigned()) return fail("\"seconds\" must be a whole number");
  clock->advance(std::chrono::seconds(seconds->get<std::uint64_t>()));
  return {};
}

}  // namespace quarvel::host
