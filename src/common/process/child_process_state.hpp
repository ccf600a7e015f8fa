#pragma once
// What a ChildProcess handle owns; shared by the spawn and the handle's methods.
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "common/process/adopted_orphans.hpp"
#include "common/process/child_process.hpp"
#include "common/owned_fd.hpp"
#include "common/pipe_reader.hpp"
#include "common/pipe_writer.hpp"

namespace quarvel {

struct ChildProcess::State {
  // The child stays unreaped (a zombie once it ends) until this is destroyed, so
  // its pid, which is also the group id, cannot be reused while we may signal it.
  pid_t pid = -1;
  bool reaped = false;  // a plain child reaped by end_tree(): its pid is no longer ours
  OwnedFd pidfd;  // readable once the child ends; empty where the kernel has none
  // A contained child is not ours: the guard is, and only it signals the child's tree.
  pid_t guard_pid = -1;
  OwnedFd guard_pidfd;   // readable once the guard ends; empty where the kernel has none
  bool guard_reaped = false;  // or left to the reaper thread: either way its pid is no longer ours
  OwnedFd lifeline;      // a byte asks the guard to end the tree; closing it alone means we are gone
  OwnedFd guard_status;  // the guard's report of the child's end
  // Set for a child whose orphans we adopt: what its guard leaves passes to us, and is ended as
  // what started from this boot tick on (common/process/adopted_orphans.hpp). The window keeps
  // our process a subreaper until the tree's end.
  std::optional<std::uint64_t> adopted_since;
  std::optional<AdoptionWindow> adoption;
  bool tree_whole = false;  // once the guard is reaped: the whole tree ended and was reaped
  std::optional<PipeWriter> input;
  std::optional<PipeReader> output;
  std::optional<PipeReader> error;
  std::optional<ExitStatus> exit_status;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();
};

}  // namespace quarvel
