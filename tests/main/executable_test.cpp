// The images: the executable with the child modes, the application library it opens in
// application mode and the libraries of the PDF reader and image decoder modes. What each loads
// and exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process_runner.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

// The three library paths are built beside the executable under test, so the checks inspect the
// same build folder the executable runs from; lone_executable below leaves these files behind on
// purpose.
std::filesystem::path application_library() { return test::quarvel_exe().parent_path() / "quarvel-application.so"; }
std::filesystem::path pdf_library() { return test::quarvel_exe().parent_path() / "quarvel-pdf.so"; }
std::filesystem::path image_library() { return test::quarvel_exe().parent_path() / "quarvel-image-decoder.so"; }

// The executable copied alone into a fresh folder.
std::filesystem::path lone_executable() {
  // make_temp_dir gives a fresh folder, so the copy has no sibling library, and any mode that
  // opens one by a path beside the executable cannot find it.
  const auto copy = test::make_temp_dir("lone") / "quarvel";
  std::filesystem::copy_file(test::quarvel_exe(), copy);
  return copy;
}

// Splits on '\n' with getline, so a trailing newline adds no empty last line: "a\n" gives one
// line, which the one-line checks on stderr rely on.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The shared objects the dynamic loader brings in for the file, its own dependencies included.
std::vector<std::string> loaded_objects(const std::filesystem::path& file) {
  // ldd prints one line per object it resolves, and the tests match library names as substrings of
  // these lines, so "libjpeg" matches any line containing that text.
  auto run = test::run_process("/usr/bin/ldd", {file.string()}, "");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return lines_of(run.out);
}

// Names of the dynamic symbols the file defines.
std::set<std::string> exported_symbols(const std::filesystem::path& file) {
  // With -D, --defined-only and --format=just-symbols, nm prints one defined dynamic symbol name
  // per line; the set drops duplicates and orders them, so whole sets can be compared.
  auto run = test::run_process("/usr/bin/nm", {"-D", "--defined-only", "--format=just-symbols", file.string()}, "");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto lines = lines_of(run.out);
  return {lines.begin(), lines.end()};
}

TEST(Executable, ChildModesRunWithoutTheApplicationLibrary) {
  const auto exe = lone_executable();
  // Running from the lone copy shows that both child modes answer their stdin input with one JSON
  // line and need no library beside the executable.
  auto sandbox = test::run_process(exe, {"--quarvel-evaluate-js"}, "1+1");
  EXPECT_EQ(sandbox.exit_code, 0) << sandbox.err;
  EXPECT_EQ(sandbox.out, "{\"value\":2}\n");
  auto workflow = test::run_process(exe, {"--quarvel-workflow"}, "{\"script\":\"return 1+1\"}\n");
  EXPECT_EQ(workflow.exit_code, 0) << workflow.err;
  EXPECT_EQ(workflow.out, "{\"progress\":[],\"value\":2}\n");
}

TEST(Executable, ApplicationModeWithoutItsLibraryIsAFailedStart) {
  const auto exe = lone_executable();
  auto run = test::run_process(exe, {}, "");
  // ASSERT rather than EXPECT, because if the exit code differs the stderr checks below say
  // little; 101 is the code these tests expect for a failed start.
  ASSERT_EQ(run.exit_code, 101) << run.out << run.err;
  // The message names the path that was tried, beside the copy and not in the build folder.
  EXPECT_TRUE(run.err.starts_with("无法启动Quarvel: " + (exe.parent_path() / "quarvel-application.so").string()))
      << run.err;
  EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
}

TEST(Executable, ChildModesLoadNoneOfTheApplicationsLibraries) {
  const std::vector<std::string> application_only = {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup",
                                                     "libglib-2.0", "libcurl", "libpoppler", "libsecret",
                                                     "libsqlite3", "libzip", "libmagic", "libre2", "libsodium",
                                                     "libpng", "libjpeg", "libwebp"};
  const auto executable = loaded_objects(test::quarvel_exe());
  ASSERT_FALSE(executable.empty());
  for (const auto& line : executable) {
    // Each pair of ldd line and listed name is checked on its own, so one unwanted dependency in
    // the executable fails with the offending ldd line.
    for (const auto& name : application_only) EXPECT_EQ(line.find(name), std::string::npos) << line;
  }
  // The library is where they went.
  const auto library = loaded_objects(application_library());
  // The same substring test finds some of these names in the library, which shows the check on the
  // executable would catch them if they were loaded.
  for (const std::string name : {"libwebkit2gtk", "libcurl", "libsecret"}) {
    EXPECT_TRUE(std::ranges::any_of(library, [&](const std::string& line) { return line.contains(name); })) << name;
  }
}

TEST(Executable, ThePdfModeAloneLoadsPoppler) {
  const auto library = loaded_objects(pdf_library());
  EXPECT_TRUE(std::ranges::any_of(library, [](const std::string& line) { return line.contains("libpoppler-cpp"); }));
  for (const std::string name : {"libgtk-3", "libwebkit2gtk", "libcurl", "libsecret", "libsqlite3", "libmagic", "libzip"}) {
    for (const auto& line : library) EXPECT_FALSE(line.contains(name)) << line;
  }
  // Without its image beside it, the mode fails with one line and reads nothing.
  auto run = test::run_process(lone_executable(), {"--quarvel-pdf-text"}, "1 3\nabc");
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("quarvel: cannot open the PDF reader: ")) << run.err;
  EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
}

TEST(Executable, TheImageModeAloneLoadsTheImageCodecs) {
  const auto library = loaded_objects(image_library());
  for (const std::string name : {"libpng", "libjpeg", "libwebp"}) {
    EXPECT_TRUE(std::ranges::any_of(library, [&](const std::string& line) { return line.contains(name); })) << name;
  }
  for (const std::string name : {"libpoppler", "libgtk-3", "libwebkit2gtk", "libcurl", "libsecret", "libsqlite3",
                                 "libmagic", "libzip"}) {
    for (const auto& line : library) EXPECT_FALSE(line.contains(name)) << line;
  }
  // Without its image beside it, the mode fails with one line and reads nothing.
  auto run = test::run_process(lone_executable(), {"--quarvel-image-decode"}, "png 3\nabc");
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("quarvel: cannot open the image decoder: ")) << run.err;
  EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
}

TEST(Executable, NoImageExportsSqliteOrQuickJs) {
  // Each library exports exactly one entry point, so the set comparison fails on any extra
  // exported name.
  EXPECT_EQ(exported_symbols(application_library()), std::set<std::string>{"quarvel_run_application"});
  EXPECT_EQ(exported_symbols(pdf_library()), std::set<std::string>{"quarvel_run_pdf_reader"});
  EXPECT_EQ(exported_symbols(image_library()), std::set<std::string>{"quarvel_run_image_decoder"});
  // The executable is scanned too: no image may export a name with the sqlite3_ or JS_ prefix, the
  // API prefixes of SQLite and QuickJS.
  for (const auto& file : {test::quarvel_exe(), application_library(), pdf_library(), image_library()}) {
    for (const auto& symbol : exported_symbols(file)) {
      EXPECT_FALSE(symbol.starts_with("sqlite3_")) << file << ": " << symbol;
      EXPECT_FALSE(symbol.starts_with("JS_")) << file << ": " << symbol;
    }
  }
}

}  // namespace
}  // namespace quarvel
