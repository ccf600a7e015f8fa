// Starting the harness: where it must be, the run folder and environment it gets, and
// that it ends with everything it started when the turn ends, is cancelled, or when the
// core itself is killed.
#include "local_agent/sidecar/harness_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <regex>

#include "common/process/child_process.hpp"
#include "local_agent/sidecar/harness_fixture.hpp"
#include "local_agent/sidecar/sidecar_transport.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The data home comes from XDG_DATA_HOME; runs folders are looked for beneath the application
// folder inside it.
fs::path local_data() { return fs::path(std::getenv("XDG_DATA_HOME")); }
fs::path runs_folder() { return local_data() / "com.quarvel.derudav" / "harness-runs"; }

// A missing or unreadable folder counts as 0: on error the iterator built with an `error_code`
// equals the end iterator.
std::size_t entries_in(const fs::path& folder) {
  std::error_code ignored;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder, ignored), fs::directory_iterator()));
}

// Turns a transport failure into an exception whose text names the failure, so the test stops at
// the first missing message.
Json receive(HarnessProcess& harness) {
  auto message = sidecar_recv(harness);
  if (!message) throw std::runtime_error(message.error().text);
  return std::move(*message);
}

// SystemRoot is set here and PATH is checked to be set in the test's own environment, so PATH's
// absence from the reported environment shows that only listed variables are passed on, while
// SystemRoot is taken over with its value.
TEST(HarnessProcess, StartsInItsOwnRunFolderWithOnlyTheListedEnvironment) {
  test::ScopedEnv system_root("SystemRoot", "/opt/system-root");
  ASSERT_NE(std::getenv("PATH"), nullptr);
  auto harness = spawn_harness(test::install_test_harness());
  ASSERT_TRUE(harness.has_value()) << harness.error();
  // The run folder must sit directly in the runs folder and be named with a fixed prefix and six
  // letters or digits.
  const fs::path folder = harness->run_folder();
  EXPECT_EQ(folder.parent_path(), runs_folder());
  EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("quarvel-harness-[A-Za-z0-9]{6}")))
      << folder;
  // `lstat` is used so that a link in place of the folder would not pass as a directory; the mode
  // must be 0700 exactly.
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The "report" step makes the harness answer with its pid, working folder, environment and pipe
  // sizes.
  ASSERT_TRUE(sidecar_send(*harness, test::scripted_start(Json::array({{{"report", true}}}))).has_value());
  const Json report = receive(*harness);
  EXPECT_EQ(report["pid"], harness->pid());
  EXPECT_EQ(report["cwd"], folder.string());
  // HOME, the three temp variables and USERPROFILE all point at the run folder, so anything the
  // harness writes through them lands where the turn's cleanup removes it.
  EXPECT_EQ(report["environment"], (Json{{"HOME", folder.string()},
                                         {"TMPDIR", folder.string()},
                                         {"TMP", folder.string()},
                                         {"TEMP", folder.string()},
                                         {"USERPROFILE", folder.string()},
                                         {"SystemRoot", "/opt/system-root"}}));
  // Room for a message of megabytes to cross in a few hand-overs.
  EXPECT_EQ(report["pipes"], (Json{{"input", 1048576}, {"output", 1048576}}));
}

// The count of 2 also shows that the runs folder held nothing else, so every start adds exactly
// one entry.
TEST(HarnessProcess, EachStartGetsAFreshRunFolder) {
  const auto path = test::install_test_harness();
  auto first = spawn_harness(path);
  auto second = spawn_harness(path);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->run_folder(), second->run_folder());
  EXPECT_EQ(entries_in(runs_folder()), 2u);
}

// Every refused path gets the same missing-component text, whether it is relative, differs in
// case, has the .exe name, is missing, is a directory, is a link, or has no file name.
TEST(HarnessProcess, RefusesAHarnessThatIsNotARegularFileOfThatName) {
  const auto real = test::install_test_harness();
  const fs::path folder = real.parent_path();
  // A directory carrying the harness's exact name, which must be refused as not a regular file.
  fs::create_directories(folder / "as-folder" / "quarvel-harness");
  fs::create_directories(folder / "link");
  // A link to the real, accepted harness: refused even though its target would be accepted.
  fs::create_symlink(real, folder / "link" / "quarvel-harness");
  fs::copy_file(real, folder / "Quarvel-harness");
  fs::copy_file(real, folder / "quarvel-harness.exe");
  const fs::path refused[] = {
      "harness/quarvel-harness",             // not absolute
      folder / "Quarvel-harness",            // the name differs in case
      folder / "quarvel-harness.exe",        // the Windows name
      folder / "missing" / "quarvel-harness",
      folder / "as-folder" / "quarvel-harness",
      folder / "link" / "quarvel-harness",   // a link to the real harness
      folder / "",                           // no file name
  };
  for (const auto& path : refused) {
    SCOPED_TRACE(path.string());
    auto harness = spawn_harness(path);
    ASSERT_FALSE(harness.has_value());
    EXPECT_EQ(harness.error(), "缺少本机智能体运行组件，请重新安装桌面应用");
  }
  // No refusal left a run folder behind, so the path checks come before anything is created.
  EXPECT_EQ(entries_in(runs_folder()), 0u) << "nothing was started";
}

// Each row puts a link or a file where the application or runs folder should be, and every start
// must fail with the invalid-runs-folder text.
TEST(HarnessProcess, RefusesALinkedOrMisplacedRunsFolder) {
  const auto harness = test::install_test_harness();
  const auto elsewhere = test::make_temp_dir("elsewhere");
  struct Row {
    const char* name;
    // A plain function pointer, which the captureless lambdas below convert to.
    void (*arrange)(const fs::path& data, const fs::path& elsewhere);
  };
  const Row rows[] = {
      {"the application folder is a link",
       [](const fs::path& data, const fs::path& other) { fs::create_directory_symlink(other, data / "com.quarvel.derudav"); }},
      {"the runs folder is a link",
       [](const fs::path& data, const fs::path& other) {
         // The application folder is real here, so only the runs folder below it is a link.
         fs::create_directories(data / "com.quarvel.derudav");
         fs::create_directory_symlink(other, data / "com.quarvel.derudav" / "harness-runs");
       }},
      {"the runs folder is a file",
       [](const fs::path& data, const fs::path&) {
         fs::create_directories(data / "com.quarvel.derudav");
         // A regular file takes the place the runs folder would occupy.
         std::ofstream(data / "com.quarvel.derudav" / "harness-runs") << "x";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh data home for each row, so one row's arrangement cannot affect the next; the link
    // target `elsewhere` is shared.
    const auto data = test::make_temp_dir("data");
    row.arrange(data, elsewhere);
    auto started = spawn_harness(harness, HarnessLaunch{data});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "账户的运行目录无效");
  }
  // The shared link target stays empty, so no row created a run folder through a link.
  EXPECT_EQ(entries_in(elsewhere), 0u) << "no run folder went through a link";
}

// Missing folders between the data home and the runs folder are created, a relative data home is
// refused, and a file blocking the path gives the cannot-create text.
TEST(HarnessProcess, MakesTheMissingFoldersOnItsWayToTheRunsFolder) {
  const auto data = test::make_temp_dir("data") / "not" / "yet";
  auto harness = spawn_harness(test::install_test_harness(), HarnessLaunch{data});
  ASSERT_TRUE(harness.has_value()) << harness.error();
  EXPECT_EQ(harness->run_folder().parent_path(), data / "com.quarvel.derudav" / "harness-runs");

  auto relative = spawn_harness(test::install_test_harness(), HarnessLaunch{fs::path("relative/data")});
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), "无法定位账户的本地应用目录");

  const auto blocked = test::make_temp_dir("data");
  std::ofstream(blocked / "com.quarvel.derudav") << "a file where the folder goes";
  // The application folder's place holds a file, so no folder can be made beneath it.
  auto refused = spawn_harness(test::install_test_harness(), HarnessLaunch{blocked / "com.quarvel.derudav" / "below"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "无法创建账户的运行目录");
}

// With execute permission removed the start fails, and the count of 0 shows no run folder is left
// after the failed start.
TEST(HarnessProcess, AHarnessThatCannotRunLeavesNoRunFolder) {
  const auto harness = test::install_test_harness();
  fs::permissions(harness, fs::perms::owner_read | fs::perms::owner_write);  // not executable
  auto started = spawn_harness(harness);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "无法启动本机智能体");
  EXPECT_EQ(entries_in(runs_folder()), 0u);
}

// The office tool takes the harness's file name's place: "/opt/quarvel/harness/quarvel-harness"
// gives "/opt/quarvel/harness/quarvel-office", and a path ending in "/" has an empty file name, so
// it gives the same result.
TEST(HarnessProcess, OfficeToolLiesBesideTheHarness) {
  EXPECT_EQ(office_tool_path("/opt/quarvel/harness/quarvel-harness"), "/opt/quarvel/harness/quarvel-office");
  EXPECT_EQ(office_tool_path("/opt/quarvel/harness/"), "/opt/quarvel/harness/quarvel-office");
}

// What a harness with two sleeping grandchildren (one still in its process group, one
// in a session of its own) leaves to check afterwards.
struct Started {
  pid_t harness = 0;
  pid_t in_group = 0;
  pid_t escaped = 0;
  fs::path run_folder;
};

// The two "grandchild" steps make the harness start one grandchild in its group and one in a
// session of its own; it reports their pids in that order, one message each.
Started start_with_grandchildren(HarnessProcess& harness) {
  const Json script = Json::array({{{"grandchild", "group"}}, {{"grandchild", "escaped"}}});
  if (!sidecar_send(harness, test::scripted_start(script))) throw std::runtime_error("start not sent");
  Started started{harness.pid(), 0, 0, harness.run_folder()};
  started.in_group = receive(harness)["pid"].get<pid_t>();
  started.escaped = receive(harness)["pid"].get<pid_t>();
  return started;
}

// `exists_itself` looks at the entry, not at a link's target, so a leftover link inside a removed
// folder cannot count as gone.
void expect_all_gone(const Started& started) {
  EXPECT_TRUE(test::process_gone(started.harness));
  EXPECT_TRUE(test::process_gone(started.in_group));
  EXPECT_TRUE(test::process_gone(started.escaped));
  EXPECT_FALSE(test::exists_itself(started.run_folder));
}

// The harness object ends at the closing brace, so the checks after it see what remains once it is
// destroyed.
TEST(HarnessLifetime, EverythingIsGoneAfterTheTurn) {
  Started started;
  {
    auto harness = spawn_harness(test::install_test_harness());
    ASSERT_TRUE(harness.has_value()) << harness.error();
    started = start_with_grandchildren(*harness);
    ASSERT_FALSE(test::process_gone(started.in_group));
    ASSERT_FALSE(test::process_gone(started.escaped));
    // The run folder is filled with a file, nested folders and a link to the test root, so removal
    // must cope with depth and with links.
    std::ofstream(started.run_folder / "note.txt") << "left by the harness";
    fs::create_directories(started.run_folder / "deep" / "er");
    fs::create_symlink(test::test_root(), started.run_folder / "deep" / "outside");
    sidecar_wait(*harness);
    EXPECT_TRUE(test::process_gone(started.harness));
  }
  expect_all_gone(started);
  // The test root still exists, so the link was deleted as a link rather than followed.
  EXPECT_TRUE(fs::exists(test::test_root())) << "the link was removed, not followed";
}

TEST(HarnessLifetime, EverythingIsGoneAfterACancel) {
  Started started;
  {
    auto harness = spawn_harness(test::install_test_harness());
    ASSERT_TRUE(harness.has_value()) << harness.error();
    started = start_with_grandchildren(*harness);
    std::stop_source cancel;
    // The receive runs on another thread with the stop token; whether the stop arrives before or
    // during the wait, it must return within five seconds with a cancelled failure.
    auto waiting = std::async(std::launch::async, [&] { return sidecar_recv(*harness, RunBounds{cancel.get_token()}); });
    cancel.request_stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto cancelled = waiting.get();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, SidecarFailure::cancelled);
    sidecar_wait(*harness);
  }
  expect_all_gone(started);
}

// The "ignore_end" step makes the harness keep running after its input ends; `sidecar_wait` must
// still return within the wait limit and leave no process.
TEST(HarnessLifetime, AHarnessIgnoringTheEndOfItsInputIsStillEnded) {
  auto harness = spawn_harness(test::install_test_harness());
  ASSERT_TRUE(harness.has_value()) << harness.error();
  ASSERT_TRUE(sidecar_send(*harness, test::scripted_start(Json::array({{{"ignore_end", true}}}))).has_value());
  const pid_t pid = harness->pid();
  auto ended = std::async(std::launch::async, [&] { sidecar_wait(*harness); });
  ASSERT_EQ(ended.wait_for(test::kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(test::process_gone(pid));
}

TEST(HarnessLifetime, EverythingIsGoneAfterTheCoreIsKilled) {
  const auto harness_path = test::install_test_harness();
  ChildSpec spec;
  spec.program = test::harness_holder_exe();
  // The holder starts the harness from the installed path with this data home, standing in for a
  // core that can be killed from outside.
  spec.arguments = {harness_path.string(), local_data().string(), "3"};
  auto holder = spawn(spec);
  ASSERT_TRUE(holder.has_value()) << holder.error();
  const Json script = Json::array({{{"grandchild", "group"}}, {{"grandchild", "escaped"}}, {{"report", true}}});
  ASSERT_TRUE(holder->write_all(write_json(test::scripted_start(script)) + "\n", test::in()).has_value());
  Started started;
  // Reads one line of up to 65536 bytes; a read or parse failure becomes a null Json, which the
  // object check below catches.
  auto line = [&] { return parse_json(holder->read_line(1 << 16, test::in()).value_or("null")).value_or(Json()); };
  // The holder's first line gives the harness pid and run folder; then come the two grandchild
  // pids and the harness's report.
  const Json held = line();
  ASSERT_TRUE(held.is_object()) << "the stand-in core did not start the harness";
  started.harness = held["harness"].get<pid_t>();
  started.run_folder = held["runFolder"].get<std::string>();
  started.in_group = line()["pid"].get<pid_t>();
  started.escaped = line()["pid"].get<pid_t>();
  ASSERT_EQ(line()["type"], "report");
  ASSERT_FALSE(test::process_gone(started.harness));
  ASSERT_FALSE(test::process_gone(started.escaped));

  // SIGKILL gives the holder no chance to clean up, so what follows shows that the harness and its
  // grandchildren end and the run folder goes without the core's help.
  ASSERT_EQ(::kill(holder->pid(), SIGKILL), 0);
  ASSERT_TRUE(holder->wait(test::in()).has_value());
  // Polled, since the cleanup happens outside this process after the kill and may take a while.
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(started.harness); }));
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(started.in_group); }));
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(started.escaped); }));
  EXPECT_TRUE(test::eventually([&] { return !test::exists_itself(started.run_folder); }));
}

}  // namespace
}  // namespace quarvel
