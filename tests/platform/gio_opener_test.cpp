// The desktop's opener hands an address to its default handler, started as a child of ours that
// GLib reaps: a program opened while a terminal command runs (and our process adopts orphans)
// is never left our zombie.
#include "platform/gtk/gio_opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/process/child_process.hpp"
#include "platform/gtk/gtk_headers.hpp"
#include "support/eventually.hpp"
#include "support/process_state.hpp"
#include "support/test_env.hpp"
#include "support/test_files.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// The default handler of the scheme "quarvel-test" for this test process's desktop: a program
// that writes its pid to `record`, then runs `then` and ends.
void install_handler(const std::filesystem::path& record, const std::string& then = {}) {
  const std::filesystem::path data = std::getenv("XDG_DATA_HOME");
  const std::filesystem::path program = test::make_temp_dir("handler") / "handler.sh";
  test::write_file(program, "#!/bin/sh\necho $$ > \"" + record.string() + ".part\" && mv \"" + record.string() +
                                ".part\" \"" + record.string() + "\"\n" + then + "\n");
  ::chmod(program.c_str(), 0755);
  std::filesystem::create_directories(data / "applications");
  test::write_file(data / "applications" / "quarvel-test-handler.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + program.string() +
                       " %u\nMimeType=x-scheme-handler/quarvel-test;\nNoDisplay=true\n");
  test::write_file(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/quarvel-test=quarvel-test-handler.desktop\n");
}

// Opens the test scheme through the opener; the handler's pid once it has written it, else 0.
pid_t open_and_wait_for_handler(const std::filesystem::path& record) {
  GioOpener opener;
  auto opened = opener.open_url("quarvel-test:hello");
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return 0;
  if (!test::eventually([&] { return std::filesystem::exists(record); }, 10s)) {
    ADD_FAILURE() << "the handler never ran";
    return 0;
  }
  return std::atoi(test::read_file(record).c_str());
}

// Whether `done` holds within 10 s while our own main context runs, as the application's does:
// GLib reaps the children it watches there.
template <typename Condition>
bool eventually_with_main_context(Condition done) {
  return test::eventually(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      10s);
}

TEST(GioOpener, AProgramOpenedWhileACommandRunsIsNotLeftOurZombie) {
  const std::filesystem::path record = test::make_temp_dir("opened") / "pid";
  install_handler(record);
  // A terminal command as the terminal starts one: while it runs, our process adopts orphans.
  ChildSpec command;
  command.program = "/bin/sh";
  command.arguments = {"-c", "read line"};
  command.environment = {{"PATH", "/usr/bin:/bin"}};
  command.contain_descendants = true;
  command.new_session = true;
  command.adopt_orphans = true;
  auto running = spawn(command);
  ASSERT_TRUE(running.has_value()) << running.error();

  const pid_t program = open_and_wait_for_handler(record);
  ASSERT_GT(program, 0);
  // It ends at once. Whoever it passed to, or GLib for us, reaps it: then it is gone, or a zombie
  // that is not ours.
  const bool reaped = eventually_with_main_context([&] {
    const auto [state, parent] = test::process_state(program);
    return state == '?' || (state == 'Z' && parent != ::getpid());
  });
  if (!reaped) ::waitpid(program, nullptr, 0);
  EXPECT_TRUE(reaped) << "the opened program stayed our zombie";
  running->close_stdin();
}

// With no command running our process adopts nothing: a program double-forked for the desktop
// would pass to init. The opener starts it as our own child instead, and GLib reaps it for us.
TEST(GioOpener, AProgramOpenedWithNoCommandRunningIsOurChildAndReapedByUs) {
  const std::filesystem::path folder = test::make_temp_dir("opened");
  const std::filesystem::path record = folder / "pid";
  const std::filesystem::path release = folder / "release";
  // It waits for the test, 30 s at most, so that a failed test leaves nothing running.
  install_handler(record, "i=0; while [ ! -e \"" + release.string() +
                              "\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done");

  const pid_t program = open_and_wait_for_handler(record);
  ASSERT_GT(program, 0);
  EXPECT_EQ(test::process_state(program).parent, ::getpid()) << "it is not our own child";

  test::write_file(release, "");
  // Gone from the process table: reaped, and by us, its parent.
  const bool reaped = eventually_with_main_context([&] { return test::process_state(program).letter == '?'; });
  if (!reaped && test::process_state(program).parent == ::getpid()) ::waitpid(program, nullptr, 0);
  EXPECT_TRUE(reaped) << "the opened program was not reaped";
}

}  // namespace
}  // namespace quarvel
