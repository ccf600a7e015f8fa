// derudav_apply_update in-process: the installer really starts; the exit is the fixture's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/result.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"
#include "support/page_texts.hpp"
#include "update_commands_fixture.hpp"
#include "updates/process_arguments.hpp"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;

// An installer script that writes its own path and its arguments, one a line, to `record`.
std::string recording_installer(const fs::path& interpreter, const fs::path& record) {
  // Prints $0 and each argument on its own line into a .part file, then renames it, so the record
  // only appears once fully written and exists() is enough to wait on.
  return "#!" + interpreter.string() + "\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + ".part' && mv '" +
         record.string() + ".part' '" + record.string() + "'\n";
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  // lstat does not follow links, so the mode is that of the path itself.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // The mask keeps the permission bits together with the setuid, setgid and sticky bits.
  return info.st_mode & 07777;
}

TEST_F(UpdateCommands, ApplyNeedsADownloadOfThatVersion) {
  // The same download-again text for no offer, an offer that was not downloaded, and a request for
  // another version.
  EXPECT_EQ(error_text(apply("0.7.0")), test::texts::kUpdateDownloadAgain) << "nothing pending";
  publish("0.7.0", "#!/bin/sh\n");
  ASSERT_EQ(check_status(), "available");
  EXPECT_EQ(error_text(apply("0.7.0")), test::texts::kUpdateDownloadAgain) << "not downloaded";
  auto dl = download("0.7.0");
  ASSERT_EQ(resolved_json(dl), Json(nullptr)) << error_text(dl);
  EXPECT_EQ(error_text(apply("0.7.1")), test::texts::kUpdateDownloadAgain) << "another version";
  EXPECT_EQ(exits_, 0);
}

TEST_F(UpdateCommands, InstallerStartsPassivelyFromAPrivateFolderThenTheProcessEnds) {
  const fs::path record = make_temp_dir("installer") / "arguments";
  publish("0.7.0", recording_installer("/bin/sh", record));
  ASSERT_EQ(check_status(), "available");
  ASSERT_EQ(resolved_json(download("0.7.0")), Json(nullptr));

  // apply resolves only because the fixture's exit returns; exits_ counts calls to it, and
  // other_exits_ confirms no other way out was taken.
  EXPECT_EQ(resolved_json(apply("0.7.0")), Json(nullptr)) << "answers only because the exit here returns";
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(other_exits_, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));

  auto recorded = lines_of(record);
  ASSERT_GE(recorded.size(), 2u);
  // The first line is $0, the path of the copy that was started.
  const fs::path installer = recorded[0];
  EXPECT_EQ(installer.filename(), "quarvel-installer");
  // Both the copied installer and its folder are 0700.
  EXPECT_EQ(mode_of(installer), 0700u);
  EXPECT_EQ(mode_of(installer.parent_path()), 0700u);
  EXPECT_EQ(recorded[1], "--passive");
  auto own = current_process_arguments();
  ASSERT_TRUE(own.has_value());
  // After --passive come this process's own arguments, in order.
  EXPECT_EQ(std::vector<std::string>(recorded.begin() + 2, recorded.end()), *own)
      << "then this process's own arguments";
  // The private folder is left behind by the installer, so the test removes it.
  fs::remove_all(installer.parent_path());
}

// The interpreter named in the script does not exist, so the installer cannot start; the pending
// package stays for another try.
TEST_F(UpdateCommands, InstallerThatCannotStartIsKeptForARetry) {
  const fs::path dir = make_temp_dir("installer");
  const fs::path interpreter = dir / "missing-shell";
  const fs::path record = dir / "arguments";
  publish("0.7.0", recording_installer(interpreter, record));
  ASSERT_EQ(check_status(), "available");
  ASSERT_EQ(resolved_json(download("0.7.0")), Json(nullptr));

  EXPECT_EQ(error_text(apply("0.7.0")), test::texts::kUpdateInstallFailed);
  EXPECT_EQ(error_text(apply("0.7.0")), test::texts::kUpdateInstallFailed)
      << "still pending: tried again, not re-downloaded";
  EXPECT_EQ(exits_, 0);

  // Once the interpreter exists, the same pending package starts without another download, as the
  // single package request shows.
  fs::create_symlink("/bin/sh", interpreter);
  EXPECT_EQ(resolved_json(apply("0.7.0")), Json(nullptr));
  EXPECT_EQ(exits_, 1);
  EXPECT_TRUE(eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(requests_for("package"), 1);
  if (auto recorded = lines_of(record); !recorded.empty()) fs::remove_all(fs::path(recorded[0]).parent_path());
}

TEST_F(UpdateCommands, OnlyAProgramThatStillVerifiesIsStarted) {
  // Signed and downloaded, but not a program this platform starts.
  publish("0.7.0", "MZ\x90 an installer for another system");
  ASSERT_EQ(check_status(), "available");
  ASSERT_EQ(resolved_json(download("0.7.0")), Json(nullptr));
  EXPECT_EQ(error_text(apply("0.7.0")), test::texts::kUpdateInstallFailed);

  // A package changed after its download is checked again before it runs.
  const fs::path record = make_temp_dir("installer") / "arguments";
  publish("0.8.0", recording_installer("/bin/sh", record));
  ASSERT_EQ(check_status(), "available");
  ASSERT_EQ(resolved_json(download("0.8.0")), Json(nullptr));
  {
    // try_lock gives access to the pending entry so the downloaded package can be changed in
    // place.
    auto locked = pending_->entry.try_lock();
    ASSERT_TRUE(locked.has_value());
    ASSERT_TRUE((**locked)->package->append("\necho changed\n"));
  }
  // The changed package fails its check before running, so the record is never written.
  EXPECT_EQ(error_text(apply("0.8.0")), test::texts::kUpdateInstallFailed);
  EXPECT_EQ(exits_, 0);
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace quarvel::test
