#pragma once
// Child processes with pipes. Each child leads its own process group; dropping the
// handle kills the whole group (the child and whatever it started and left running)
// and reaps the child. The child also gets SIGKILL when our process ends: children
// are forked on one process-lifetime thread, because the parent-death signal
// follows the forking thread, not the process.
#include <sys/types.h>

#include <cstddef>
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

enum class ChildStdio { pipe, discard };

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

  // Waits for the child to end (its group may live on until the handle drops).
  // One waiting thread at a time; later calls return the same status.
  StreamResult<ExitStatus> wait(Deadline deadline, std::stop_token stop = {});

  // SIGKILL to the whole group; safe from any thread while the handle lives.
  void kill();

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  friend Result<ChildProcess> spawn(const ChildSpec& launch);

  std::unique_ptr<State> state_;
};

// Starts the child. The error text is technical (English): callers give their own sentence.
Result<ChildProcess> spawn(const ChildSpec& launch);

}  // namespace quarvel
