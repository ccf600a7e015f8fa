#include "updates/installer_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/file_ops.hpp"
#include "common/owned_fd.hpp"
#include "common/process/adopted_orphans.hpp"

extern char** environ;

namespace quarvel {
namespace {

// Another thread's fork may briefly hold a copy of the write descriptor (until its exec
// closes it), which makes exec refuse the file as busy.
constexpr int kBusyRetries = 20;
constexpr std::chrono::milliseconds kBusyPause{10};

std::filesystem::path temporary_folder() {
  std::error_code error;
  auto folder = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : folder;
}

Status write_program(const std::string& path, std::string_view package) {
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return fail(system_error_text("create", path, errno));
  FileOps& files = system_file_ops();
  while (!package.empty()) {
    auto written = files.write_some(fd.get(), package, path);
    if (!written) return fail(written.error());
    package.remove_prefix(*written);
  }
  // The umask may have taken bits away from the mode given to open.
  if (::fchmod(fd.get(), 0700) != 0) return fail(system_error_text("chmod", path, errno));
  return files.close(fd.release(), path);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Detached from our session and our pipes, with default signal handling and no blocked signals.
  bool prepare() {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    return posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF) == 0 &&
           posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attributes_, &all) == 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

Status spawn_program(const std::string& path, const std::vector<std::string>& arguments) {
  SpawnSetup setup;
  if (!setup.prepare()) return fail("cannot prepare the installer's start");
  std::vector<char*> argv;
  std::string program = path;
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int result = 0;
  for (int attempt = 0;; ++attempt) {
    {
      // A child of our own: no terminal command's end takes it for something the command left,
      // though it leads a session of its own as that would. Never reaped: we exit right after.
      OwnChildStart own;
      pid_t pid = -1;
      result = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
      if (result == 0) own.started(pid);
    }
    if (result != ETXTBSY || attempt == kBusyRetries) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  if (result != 0) return fail(system_error_text("start", path, result));
  return {};
}

}  // namespace

bool is_startable_package(std::string_view package) {
  return package.starts_with("\x7f" "ELF") || package.starts_with("#!");
}

Status start_installer(std::string_view package, const std::vector<std::string>& arguments) {
  if (!is_startable_package(package)) return fail("the package is not a program this platform can start");
  std::string folder = (temporary_folder() / "quarvel-update-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return fail(system_error_text("mkdtemp", folder, errno));
  const std::string program = folder + "/" + std::string(kInstallerFileName);
  Status started = write_program(program, package);
  if (started) started = spawn_program(program, arguments);
  if (!started) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return started;
}

}  // namespace quarvel
