#pragma once
// Child processes with pipes. Each child leads its own process group; dropping the
// handle kills the whole group (the child and whatever it started and left running)
// and reaps the child. The child also gets SIGKILL when our process ends: such
// children are started on one process-lifetime thread, because the parent-death
// signal follows the starting thread, not the process.
//
// A contained child (our stand-in for a kill-on-close job object) runs below a small
// guard process, the child's parent and a subreaper: what the child starts stays below
// the guard even after leaving the child's process group. Dropping the handle or kill()
// ends that whole tree, and so does the end of our process however it ends (SIGKILL
// included), after which the guard also deletes the orphan folder. The guard is a program
// of its own, "quarvel-job-guard" beside our executable, started without copying our
// address space (common/process/child_launch.hpp): without it a contained child cannot start
// (SpawnStep::contain). Every wait for a guard is bounded: one that has not ended its tree
// within a short grace (stopped, say) is killed.
//
// A contained child runs in our own namespaces, as our user: a tree that runs hostile code can
// kill, stop or limit its guard. Such a child has our process adopt what its guard leaves
// (ChildSpec::adopt_orphans): from its start until its tree's end we are a subreaper, so a
// tree whose guard did not end it passes to us, and we end it (common/process/adopted_orphans.hpp).
// A process of the tree that its user may not signal (a set-user-ID program that took root's
// ids, as sudo does) is left running, by the guard and by us, and reaped when it ends: the
// tree's end never waits for it.
//
// Every plain child is noted as a child of our own (common/process/adopted_orphans.hpp), so that
// no adopted tree's end touches it, until it is reaped.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_wake.hpp"
#include "common/result.hpp"
#include "common/stream_error.hpp"

namespace quarvel {

// `bytes` (standard input only): the child reads ChildSpec::stdin_bytes from an in-memory file,
// whole and at once, then the end of input; nothing is written to it later.
enum class ChildStdio { pipe, discard, bytes };

struct ChildSpec {
  std::filesystem::path program;       // run as given, never searched in PATH
  std::vector<std::string> arguments;  // after argv[0], which is the program path
  // true: the core's own environment, and `environment` must be empty;
  // false: exactly the variables in `environment`.
  bool inherit_environment = false;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::filesystem::path> working_folder;  // none: the core's own
  ChildStdio stdin_mode = ChildStdio::pipe;
  ChildStdio stdout_mode = ChildStdio::pipe;
  ChildStdio stderr_mode = ChildStdio::discard;
  std::vector<std::string_view> stdin_bytes;  // for ChildStdio::bytes: written in this order at the start
  bool contain_descendants = false;  // run below a guard, as above
  // Contained children only: deleted with everything in it, without following links, by
  // the guard when our process ended without dropping the handle. Otherwise the handle's
  // owner deletes what it made.
  std::optional<std::filesystem::path> orphan_folder;
  // Set: the child's address space is capped here from its first instruction (RLIMIT_AS; an
  // allocation past it fails), and it writes no core file. For children that parse hostile input.
  // Each limit a child gets stays within the hard limit our process has: a machine that limits
  // the user already keeps its own, lower bound.
  std::optional<std::uint64_t> address_space_limit;
  // Set: the processes and threads the child and what it starts may add to what its user
  // already runs (RLIMIT_NPROC, counted from the user's tasks at the start; root is exempt). For
  // children that run hostile scripts.
  std::optional<std::uint64_t> added_process_limit;
  // A session of its own, so it has no controlling terminal (opening /dev/tty fails).
  bool new_session = false;
  // Contained children in a session of their own only, for a tree that may turn on its guard:
  // what the guard leaves passes to our process, and the handle's end ends it (see above). Our
  // process is a subreaper from the start until the tree's end (end_tree() or the handle's drop).
  bool adopt_orphans = false;
  // Set: the room asked for in each pipe to and from the child, for children that exchange
  // messages of megabytes (fewer hand-overs between the two processes per message). The
  // system's default stays when it refuses (over the user's share of pipe memory).
  std::optional<std::size_t> pipe_capacity;
};

enum class SpawnStep { start, contain };

struct SpawnError {
  SpawnStep step;       // contain: the child could not be put under a guard
  std::string message;  // technical (English)
  int system_error = 0;  // the errno of a program that could not be started, else 0
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
};

enum class ChildOutput { standard_output, standard_error };

class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const;

  // Standard input. One writer thread at a time.
  StreamResult<void> write_all(std::string_view bytes, Deadline deadline, std::stop_token stop = {});
  void close_stdin();

  // Standard output or error (see PipeReader); each stream has one reader thread at a time.
  StreamResult<std::string> read_line(std::size_t max_bytes, Deadline deadline, std::stop_token stop = {},
                                      ChildOutput from = ChildOutput::standard_output);
  StreamResult<std::string> read_to_end(std::size_t max_bytes, Deadline deadline, std::stop_token stop = {},
                                        ChildOutput from = ChildOutput::standard_output);
  StreamResult<std::string> read_some(std::size_t max_bytes, Deadline deadline, std::stop_token stop = {},
                                      ChildOutput from = ChildOutput::standard_output);

  // Waits for the child to end (its group, or a contained child's tree, may live on
  // until the handle drops). One waiting thread at a time; later calls return the same status.
  StreamResult<ExitStatus> wait(Deadline deadline, std::stop_token stop = {});

  // SIGKILL to the whole group, or for a contained child to its whole tree; safe from
  // any thread while the handle lives. Returns at once: wait() sees the end.
  void kill();

  // Ends the child (a contained child's whole tree) and returns once it is gone and reaped,
  // within about a second whatever the tree did to its guard, or left what it cannot end:
  // processes its user may not signal, and any that took SIGKILL but sleep on in the kernel
  // (they are reaped when they end; see common/process/adopted_orphans.hpp). True when the
  // whole tree ended and was reaped; false when something may run on, holding what it was
  // given (the pipes' write ends among them). The pipes stay readable; the handle's other
  // calls answer as after the end; later calls give the same answer at once. One thread, not
  // beside wait().
  bool end_tree();

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  friend std::expected<ChildProcess, SpawnError> spawn_child(const ChildSpec& launch);

  std::unique_ptr<State> state_;
};

// Starts the child; returns once it runs the program. The error text is technical
// (English): callers give their own sentence.
Result<ChildProcess> spawn(const ChildSpec& launch);
// The same, saying which step failed.
std::expected<ChildProcess, SpawnError> spawn_child(const ChildSpec& launch);

}  // namespace quarvel
