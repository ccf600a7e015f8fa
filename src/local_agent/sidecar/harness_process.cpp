/*
 * Starts the harness program in a fresh private folder of its own and owns both for their
 * lifetime. spawn_harness checks the program file and finds or creates the runs folder under the
 * local data folder. It then makes a uniquely named run folder there and starts the child with
 * that folder as working folder and home. HarnessProcess holds the child and the folder, and its
 * destructor ends the child before deleting the folder. Folders are created with mode 0700, and
 * the harness file and runs levels are inspected with lstat, so a symbolic link there is refused.
 */
#include "local_agent/sidecar/harness_process.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/ids.hpp"
#include "local_agent/sidecar/sidecar_texts.hpp"
#include "platform/known_folders.hpp"

namespace quarvel {
namespace {

// Names that already exist are replaced by fresh random ones up to this many times.
constexpr int kRunFolderAttempts = 65'536;
constexpr std::size_t kRunFolderRandomChars = 6;

std::string random_run_folder_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(kRunFolderPrefix);
  // Random bytes are drawn 16 at a time until six characters follow the prefix; bytes of 248 and
  // above are skipped, so one draw may not be enough.
  while (name.size() < kRunFolderPrefix.size() + kRunFolderRandomChars) {
    unsigned char bytes[16];
    fill_random_bytes(bytes);
    for (unsigned char byte : bytes) {
      // 248 is the largest multiple of 62 that fits a byte: every letter is as likely.
      if (byte < 248 && name.size() < kRunFolderPrefix.size() + kRunFolderRandomChars) {
        // Example: byte 130 gives 130 % 62 = 6, the letter G.
        name += kAlphabet[byte % kAlphabet.size()];
      }
    }
  }
  return name;
}

bool is_regular_file_itself(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow a link, so a symbolic link to a regular file is not accepted.
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The XDG base folder may be missing on a fresh account, where the Windows folder it
// stands for always exists: its missing levels are made private, as XDG asks.
bool ensure_folder_chain(const std::filesystem::path& folder) {
  std::filesystem::path path;
  // Each prefix of the path is made in turn, starting at the root; a level that already exists
  // (EEXIST) is left as it is, whatever its mode.
  for (const auto& part : folder) {
    path /= part;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

Result<std::filesystem::path> runs_folder(const HarnessLaunch& launch) {
  std::filesystem::path folder;
  if (launch.local_data_folder) {
    folder = *launch.local_data_folder;
  } else {
    auto home = local_data_home();
    if (!home) return fail(std::string(sidecar_text::kNoLocalDataFolder));
    folder = std::move(*home);
  }
  // A relative folder from either source is refused, so the runs folder never depends on the
  // current working folder.
  if (!folder.is_absolute()) return fail(std::string(sidecar_text::kNoLocalDataFolder));
  if (!ensure_folder_chain(folder)) return fail(std::string(sidecar_text::kCannotCreateRunsFolder));
  for (std::string_view level : {std::string_view(kAppIdentifier), kHarnessRunsFolderName}) {
    folder /= level;
    // mkdir also reports EEXIST for a file or link of that name, which is why each level is
    // inspected afterwards.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(std::string(sidecar_text::kCannotCreateRunsFolder));
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fail(std::string(sidecar_text::kCannotInspectRunsFolder));
    if (!S_ISDIR(info.st_mode)) return fail(std::string(sidecar_text::kInvalidRunsFolder));  // links included
  }
  return folder;
}

Result<std::filesystem::path> make_run_folder(const std::filesystem::path& runs) {
  for (int attempt = 0; attempt < kRunFolderAttempts; ++attempt) {
    auto folder = runs / random_run_folder_name();
    // mkdir fails with EEXIST on a taken name instead of reusing it, so a success means a folder
    // no other run has; any other error ends the attempts at once.
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) break;
  }
  return fail(std::string(sidecar_text::kCannotCreateRunFolder));
}

void remove_run_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);  // removes links, never follows them
}

}  // namespace

HarnessProcess::HarnessProcess(ChildProcess child, std::filesystem::path run_folder,
                               std::chrono::milliseconds message_wait)
    : child_(std::move(child)), run_folder_(std::move(run_folder)), message_wait_(message_wait) {}

HarnessProcess::HarnessProcess(HarnessProcess&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      run_folder_(std::exchange(other.run_folder_, {})),
      message_wait_(other.message_wait_) {}

HarnessProcess::~HarnessProcess() {
  if (!child_) return;
  // The child is ended before its folder is removed, since that folder is its working folder and
  // home.
  child_.reset();  // ends the harness's whole tree and waits for it
  remove_run_folder(run_folder_);
}

Result<HarnessProcess> spawn_harness(const std::filesystem::path& harness, const HarnessLaunch& launch) {
  // The program must be an absolute path with the expected file name, and must be a regular file
  // itself.
  if (!harness.is_absolute() || harness.filename() != kHarnessFileName || !is_regular_file_itself(harness)) {
    return fail(std::string(sidecar_text::kHarnessMissing));
  }
  auto runs = runs_folder(launch);
  if (!runs) return fail(runs.error());
  auto run_folder = make_run_folder(*runs);
  if (!run_folder) return fail(run_folder.error());

  ChildSpec spec;
  spec.program = harness;
  spec.working_folder = *run_folder;
  const std::string folder = run_folder->string();
  // Home and temporary-folder variables all point into the run folder, so programs that follow
  // them write inside it, and what they write is removed with it.
  spec.environment = {{"HOME", folder}, {"TMPDIR", folder}, {"TMP", folder}, {"TEMP", folder}, {"USERPROFILE", folder}};
  // SystemRoot is passed on only when this process has it set.
  if (const char* system_root = std::getenv("SystemRoot")) spec.environment.emplace_back("SystemRoot", system_root);
  spec.stdin_mode = ChildStdio::pipe;
  spec.stdout_mode = ChildStdio::pipe;
  spec.stderr_mode = ChildStdio::discard;
  spec.contain_descendants = true;
  spec.orphan_folder = *run_folder;
  spec.pipe_capacity = kHarnessPipeCapacity;

  auto child = spawn_child(spec);
  if (!child) {
    // No HarnessProcess owns the folder yet, so it is removed here; a failure at the containment
    // step gets its own text.
    remove_run_folder(*run_folder);
    return fail(std::string(child.error().step == SpawnStep::contain ? sidecar_text::kCannotProtect
                                                                     : sidecar_text::kCannotStart));
  }
  return HarnessProcess(std::move(*child), std::move(*run_folder), launch.message_wait);
}

std::filesystem::path office_tool_path(const std::filesystem::path& harness) {
  // The office tool is looked for beside the harness program, in the same folder.
  return harness.parent_path() / kOfficeToolFileName;
}

}  // namespace quarvel
