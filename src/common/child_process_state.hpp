#pragma once
// What a ChildProcess handle owns; shared by the spawn and the handle's methods.
#include <sys/types.h>

#include <optional>

#include "common/child_process.hpp"
#include "common/owned_fd.hpp"
#include "common/pipe_reader.hpp"
#include "common/pipe_writer.hpp"

namespace quarvel {

struct ChildProcess::State {
  // The child stays unreaped (a zombie once it ends) until this is destroyed, so
  // its pid, which is also the group id, cannot be reused while we may signal it.
  pid_t pid = -1;
  OwnedFd pidfd;  // readable once the child ends; empty where the kernel has none
  // A contained child is not ours: the guard is, and only it signals the child's tree.
  pid_t guard_pid = -1;
  OwnedFd lifeline;      // a byte asks the guard to end the tree; closing it alone means we are gone
  OwnedFd guard_status;  // the guard's report of the child's end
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
