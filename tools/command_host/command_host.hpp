#pragma once
// Drives the real dispatch without a display: one JSON request a line in, one JSON
// object a line out. See README.md ("Headless command host") for the protocol.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "host_output.hpp"
#include "host_profile.hpp"
#include "host_runs.hpp"
#include "main/dispatch.hpp"
#include "platform/headless/headless_app.hpp"

namespace quarvel::host {

class CommandHost {
 public:
  enum class Credentials { memory, libsecret };

  struct Options {
    std::filesystem::path resource_dir;
    Json dialog_script = Json::array();  // [{"kind":..., "answer":...}], queued at start
    Credentials credentials = Credentials::memory;
    std::chrono::milliseconds reveal_after{500};  // the readiness fallback's delay
    // Session and cache ages follow a clock that only "advance_clock" moves.
    bool manual_clock = false;
    // Turn deadlines follow a clock of their own that only "advance_run_clock" moves.
    bool manual_run_clock = false;
  };

  static Result<std::unique_ptr<CommandHost>> start(Options options);
  ~CommandHost();

  // Every line is handled on the UI thread, in the order it arrived.
  void handle_line(std::string_view line);
  // Waits until every call has been answered, then stops the UI thread and the tasks.
  void finish();

 private:
  explicit CommandHost(HostProfile profile);

  Status script_dialog(const Json& request);
  // Shows one dialog of {"kind":K} as a command would; the choice it came back with.
  Result<Json> show_dialog(const Json& request);
  void handle_call(Json id, const Json& request);
  void handle_host_request(const Json& id, const Json& request);
  Result<Json> sign_in(const Json& request);
  Status advance_clock(ManualClock* clock, const Json& request);
  Status set_wall_clock(const Json& request);
  // Runs a schedule tool call as the agent's executor does once the call may go ahead (after
  // its card, for a change): the tool, then the workspace's runner woken or started.
  void schedule_tool(const Json& id, const Json& request);
  void shell_command(Invocation& invocation);
  void call_answered();
  // A page gone away: the channels of this line id refuse every later message.
  void close_channels(const Json& id);
  bool channels_closed(const Json& id);

  HostOutput out_;
  HostProfile profile_;
  // Set with Options::manual_clock and never freed: the runners of scheduled prompts are
  // detached threads that may still wait on it while the process ends.
  ManualClock* clock_ = nullptr;
  std::unique_ptr<ManualClock> run_clock_;  // set with Options::manual_run_clock; outlives the app
  std::shared_ptr<HeadlessApp> app_;
  std::unique_ptr<HostRuns> runs_;  // stand-in turns; made once the state is there
  Dispatch dispatch_;
  std::atomic<std::uint64_t> next_listener_{1};

  std::mutex mutex_;
  std::condition_variable all_answered_;
  std::size_t unanswered_ = 0;  // guarded by mutex_
  std::set<std::string> closed_channels_;  // line ids as JSON text; guarded by mutex_
};

}  // namespace quarvel::host
