#pragma once
// One started agent harness: its process, contained so that it and everything it starts
// end together (when the handle drops, and when our process dies however it dies), the
// two pipes of the line protocol and its private run folder.
//
// The harness gets no arguments, an environment holding only HOME, TMPDIR, TMP, TEMP and
// USERPROFILE (all its run folder) and our SystemRoot if we have one, its run folder as
// working folder, and standard error discarded. Its run folder is a fresh
// "quarvel-harness-XXXXXX" in $XDG_DATA_HOME/com.quarvel.derudav/harness-runs.
//
// Thread: a HarnessProcess belongs to the one task that conducts its exchange.
// Failure: every error is one of the texts in sidecar_texts.hpp, ready to end the turn.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/process/child_process.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kHarnessFileName = "quarvel-harness";
inline constexpr std::string_view kOfficeToolFileName = "quarvel-office";
inline constexpr std::string_view kHarnessRunsFolderName = "harness-runs";
inline constexpr std::string_view kRunFolderPrefix = "quarvel-harness-";

// How long the harness may take to accept one message, and to answer with one.
inline constexpr std::chrono::milliseconds kSidecarMessageWait{30'000};
// Room in each pipe to and from the harness: a message of megabytes then crosses in a few
// hand-overs instead of one per 64 KiB. 1 MiB is the most a user may ask for by default.
inline constexpr std::size_t kHarnessPipeCapacity = std::size_t{1} << 20;

struct HarnessLaunch {
  // The local application-data folder to create the runs folder in; none: the user's
  // ($XDG_DATA_HOME, else ~/.local/share).
  std::optional<std::filesystem::path> local_data_folder;
  std::chrono::milliseconds message_wait = kSidecarMessageWait;
};

class HarnessProcess {
 public:
  HarnessProcess(HarnessProcess&& other) noexcept;
  HarnessProcess& operator=(HarnessProcess&&) = delete;
  // Ends the harness and everything it started if they still run, waits for that, then
  // deletes the run folder with its contents (failures to delete are ignored).
  ~HarnessProcess();

  pid_t pid() const { return child_->pid(); }
  const std::filesystem::path& run_folder() const { return run_folder_; }
  std::chrono::milliseconds message_wait() const { return message_wait_; }
  // The process and its pipes, for the line protocol (sidecar_transport.hpp).
  ChildProcess& process() { return *child_; }

 private:
  HarnessProcess(ChildProcess child, std::filesystem::path run_folder, std::chrono::milliseconds message_wait);
  friend Result<HarnessProcess> spawn_harness(const std::filesystem::path& harness, const HarnessLaunch& launch);

  std::optional<ChildProcess> child_;  // empty once moved from
  std::filesystem::path run_folder_;
  std::chrono::milliseconds message_wait_;
};

// Checks the harness file and the runs folder, makes the run folder and starts the
// harness in it; returns once the process runs. Blocking: folder checks and process start.
Result<HarnessProcess> spawn_harness(const std::filesystem::path& harness, const HarnessLaunch& launch = {});

// The Office generator beside the harness: the harness path with its file name replaced.
std::filesystem::path office_tool_path(const std::filesystem::path& harness);

}  // namespace quarvel
