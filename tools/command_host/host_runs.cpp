#include "host_runs.hpp"

#include <stdexcept>

#include "local_agent/tools/reviews.hpp"

namespace quarvel::host {
namespace {

Result<std::string> text_field(const Json& request, const char* key) {
  auto found = request.find(key);
  // A missing key and a non-string value give the same error, which names the key.
  if (found == request.end() || !found->is_string()) return fail("\"" + std::string(key) + "\" must be a string");
  return found->get<std::string>();
}

Result<Json> outcome(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

Result<RunKey> run_key(const Json& request) {
  RunKey key;
  // Each pair names a request key and the RunKey field it fills. The first missing or non-string
  // key fails the whole key.
  for (auto [name, field] : {std::pair{"accessId", &RunKey::access_id}, std::pair{"workspaceId", &RunKey::workspace_id},
                             std::pair{"chatId", &RunKey::chat_id}, std::pair{"requestId", &RunKey::request_id}}) {
    auto value = text_field(request, name);
    if (!value) return fail(value.error());
    key.*field = std::move(*value);
  }
  return key;
}

}  // namespace

HostRuns::~HostRuns() {
  // A review still waiting holds its turn: stop it first.
  if (runs_) cancel_all_runs(*runs_);
  for (auto& thread : reviews_) thread.join();
  // The turns are dropped only after every review thread has ended.
  turns_.clear();
}

Result<Json> HostRuns::register_run(const Json& request) {
  auto key = run_key(request);
  if (!key) return fail(key.error());
  // A duplicate requestId is refused before anything is registered.
  if (turns_.contains(key->request_id)) return fail("a stand-in turn with this requestId is registered already");
  // The name is copied out because the key is moved into register_run.
  const std::string name = key->request_id;
  auto registered = quarvel::register_run(runs_, std::move(*key));
  if (!registered) return fail(registered.error());
  turns_.emplace(name, std::make_shared<RegisteredRun>(std::move(*registered)));
  return Json(nullptr);
}

Result<Json> HostRuns::answer_review(const Json& request) {
  auto key = run_key(request);
  if (!key) return fail(key.error());
  auto review_id = text_field(request, "reviewId");
  if (!review_id) return fail(review_id.error());
  const Json approved = request.value("approved", Json());
  if (!approved.is_boolean()) return fail("\"approved\" must be a boolean");
  // The review is answered with an empty JSON value for its answers.
  return outcome(runs_->answer_review(*key, *review_id, ReviewAnswer{approved.get<bool>(), Json()}));
}

Result<std::shared_ptr<RegisteredRun>> HostRuns::find(const Json& request) const {
  auto name = text_field(request, "requestId");
  if (!name) return fail(name.error());
  auto found = turns_.find(*name);
  if (found == turns_.end()) return fail("no stand-in turn has this requestId");
  // The shared pointer is copied, so the caller's turn survives a later erase.
  return found->second;
}

void HostRuns::review(const Json& id, const Json& request) {
  auto turn = find(request);
  auto tool = text_field(request, "tool");
  // If either field is missing, the request answers at once with the turn's error reported first,
  // and no thread is started.
  if (!turn || !tool) return out_.answer(id, Rejection{Json(!turn ? turn.error() : tool.error())});
  Json details = request.value("details", Json());
  // The thread takes its own copies of id, turn, tool and details, since the request reference
  // does not outlive this call.
  reviews_.emplace_back([this, id, turn = *turn, tool = *tool, details = std::move(details)]() mutable {
    // Messages sent on this channel go out as channel lines under the request's id.
    Channel channel(0, [this, id](ChannelId channel_id, std::string_view text) -> Status {
      out_.channel_message(id, channel_id, text);
      return {};
    });
    auto answer = request_review(turn->registration, turn->signal, channel, tool, details);
    turn.reset();  // a run_end after this answer unregisters at once
    if (!answer) return out_.answer(id, Rejection{Json(answer.error())});
    out_.answer(id, Answer(Json{{"approved", answer->approved}, {"answers", answer->answers}}));
  });
}

bool HostRuns::handle(const std::string& op, const Json& id, const Json& request) {
  auto answer = [&](Result<Json> value) {
    out_.answer(id, value ? ReplyOutcome(Answer(std::move(*value))) : ReplyOutcome(Rejection{Json(value.error())}));
  };
  if (op == "run_register") {
    answer(register_run(request));
  } else if (op == "run_review") {
    review(id, request);
  } else if (op == "run_answer_review") {
    answer(answer_review(request));
  } else if (op == "run_fail_inside") {
    auto turn = find(request);
    if (!turn) {
      answer(fail(turn.error()));
      return true;
    }
    // A null answer means the throw left queue_steering. Any return from it, success or failure,
    // answers an error.
    try {
      auto queued = runs_->queue_steering((*turn)->registration.key(), []() -> Result<std::optional<std::string>> {
        throw std::runtime_error("a steering write that failed inside");
      });
      answer(queued ? fail("the steering write was not reached") : fail(queued.error()));
    } catch (const std::runtime_error&) {
      answer(Json(nullptr));
    }
  } else if (op == "run_open_steering" || op == "run_take_steering" || op == "run_check" || op == "run_end") {
    auto turn = find(request);
    if (!turn) {
      answer(fail(turn.error()));
    } else if (op == "run_open_steering") {
      answer(outcome(open_steering((*turn)->registration)));
    } else if (op == "run_take_steering") {
      // "close" defaults to false.
      const Json close = request.value("close", Json(false));
      if (!close.is_boolean()) {
        answer(fail("\"close\" must be a boolean"));
      } else {
        auto taken = take_steering((*turn)->registration, close.get<bool>());
        answer(taken ? Result<Json>(Json(*taken)) : Result<Json>(fail(taken.error())));
      }
    } else if (op == "run_check") {
      answer(outcome(check_run_cancelled((*turn)->signal)));
    } else {
      // Erasing drops only this map's pointer; a review thread that still holds the turn keeps it
      // until it resets its copy.
      turns_.erase((*turn)->registration.key().request_id);
      answer(Json(nullptr));
    }
  } else {
    // Unknown ops write nothing here.
    return false;
  }
  return true;
}

}  // namespace quarvel::host
