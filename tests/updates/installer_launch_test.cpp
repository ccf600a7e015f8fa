// The update installer is a program the core starts itself, in a session of its own: no
// terminal command's end touches it, not even one that ends what the command's killed guard left.
#include "updates/installer_launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "common/process/child_process.hpp"
#include "support/eventually.hpp"
#include "support/process_state.hpp"
#include "support/test_env.hpp"
#include "support/test_files.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

TEST(InstallerLaunch, AnInstallerStartedWhileACommandRunsOutlivesTheCommandsEnd) {
  // A terminal command as the terminal starts one: it adopts what its guard leaves. Told to, it
  // kills its guard and stays, so its end must end what passed to us.
  ChildSpec command;
  command.program = "/bin/sh";
  command.arguments = {"-c", "echo ready; read line; kill -KILL $PPID; exec sleep 60"};
  command.environment = {{"PATH", "/usr/bin:/bin"}};
  command.contain_descendants = true;
  command.new_session = true;
  command.adopt_orphans = true;
  auto child = spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_EQ(child->read_line(100, test::in()), "ready");
  const pid_t guard = test::process_state(child->pid()).parent;
  ASSERT_GT(guard, 0);

  const std::filesystem::path record = test::make_temp_dir("installer") / "started";
  ASSERT_TRUE(start_installer("#!/bin/sh\necho \"$$ $0\" > \"$1.part\" && mv \"$1.part\" \"$1\"\nexec sleep 60\n",
                              {record.string()}));
  std::istringstream started;
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(record); }));
  started.str(test::read_file(record));
  pid_t installer = 0;
  std::filesystem::path program;
  started >> installer >> program;
  ASSERT_GT(installer, 0);
  struct End {
    pid_t pid;
    std::filesystem::path folder;
    ~End() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      std::filesystem::remove_all(folder);
    }
  } end{installer, program.parent_path()};
  ASSERT_EQ(::getsid(installer), installer) << "in a session of its own, as what a command leaves is";

  ASSERT_TRUE(child->write_all("go\n", test::in()).has_value());
  ASSERT_TRUE(test::eventually([&] { return test::process_state(guard).letter == 'Z'; })) << "the guard was not killed";
  child->end_tree();
  const auto [state, parent] = test::process_state(installer);
  EXPECT_TRUE(state != '?' && state != 'Z') << "the installer was ended";
  EXPECT_EQ(parent, ::getpid());
}

}  // namespace
}  // namespace quarvel
