/*
 * Every copy of a Reply shares one State, and the atomic done flag lets only the first resolve or
 * reject reach the sink. When the last copy goes, the destructor claims an unanswered call and
 * rejects it with kReplyDropped. A sink that throws there is reported on stderr instead.
 */
#include "platform/reply.hpp"

#include <atomic>
#include <cstdio>
#include <exception>

namespace quarvel {

struct Reply::State {
  explicit State(ReplySink s) : sink(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    if (!claim()) return;
    try {
      sink(Rejection{Json(std::string(kReplyDropped))});
    } catch (const std::exception& error) {
      std::fprintf(stderr, "quarvel: reply sink failed: %s\n", error.what());
    }
  }

  bool claim() { return !done.exchange(true); }

  ReplySink sink;
  std::atomic<bool> done{false};
};

Reply::Reply(ReplySink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool Reply::resolve(Answer answer) const {
  if (!state_->claim()) return false;
  if (state_->sink) state_->sink(std::move(answer));
  return true;
}

bool Reply::reject(Json value) const {
  if (!state_->claim()) return false;
  if (state_->sink) state_->sink(Rejection{std::move(value)});
  return true;
}

bool Reply::answered() const { return state_->done.load(); }

}  // namespace quarvel
