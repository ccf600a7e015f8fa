#pragma once
// Stand-in turns for tests: the steps a turn takes in the run registry (register, open and
// take its steering, ask for a review, check its signal, end), each driven by one host line,
// so that the commands acting on a running turn can be tried through the host. Every turn
// is named by its requestId.
//
//   {"host":"run_register","accessId":A,"workspaceId":W,"chatId":C,"requestId":R} → null or the registry's text
//   {"host":"run_open_steering","requestId":R}                → null or text
//   {"host":"run_take_steering","requestId":R,"close":B}      → the queued texts
//   {"host":"run_check","requestId":R}                        → null, "已停止本轮对话" or "本轮对话已超时"
//   {"host":"run_review","requestId":R,"tool":T,"details":D}  → {"approved","answers"} or the review's text,
//        once answered; its "review" event arrives first as channel 0 of the same line id
//   {"host":"run_end","requestId":R}                          → null; unregisters the turn (once a review
//        of it that still waits has ended)
//   {"host":"run_fail_inside","requestId":R}                  → null; a steering write of the turn (its
//        steering open) fails inside the registry's lock, which stays poisoned for the process
//
// One line reaches a turn that local_agent_send started, named by its whole key:
//   {"host":"run_answer_review","accessId":A,"workspaceId":W,"chatId":C,"requestId":R,"reviewId":V,
//    "approved":B}                                           → null or the registry's text; the answer as
//        local_agent_answer_review hands it over after its session gate, for an answer that passed
//        the gate just before the session ended
//
// Lines arrive on the UI thread; a review waits on a thread of its own.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "host_output.hpp"
#include "local_agent/run/runs.hpp"

namespace quarvel::host {

class HostRuns {
 public:
  HostRuns(std::shared_ptr<Runs> runs, HostOutput& out) : runs_(std::move(runs)), out_(out) {}
  // Cancels every run, waits for the reviews' threads and ends the stand-in turns.
  ~HostRuns();

  // True when `op` is one of the lines above; its answer (now or later) goes to `out`.
  bool handle(const std::string& op, const Json& id, const Json& request);

 private:
  Result<Json> register_run(const Json& request);
  Result<Json> answer_review(const Json& request);
  Result<std::shared_ptr<RegisteredRun>> find(const Json& request) const;
  void review(const Json& id, const Json& request);

  std::shared_ptr<Runs> runs_;
  HostOutput& out_;
  std::map<std::string, std::shared_ptr<RegisteredRun>> turns_;  // UI thread only
  std::vector<std::jthread> reviews_;                            // UI thread only
};

}  // namespace quarvel::host
