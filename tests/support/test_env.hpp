#pragma once
// Every test process runs in a private folder: HOME, the XDG folders and the
// profile folder all point below it, so tests never share a keyring, a
// window-state file or a single-instance socket.
#include <filesystem>
#include <string>

namespace quarvel::test {

// The private root of this test process (created by the test main).
const std::filesystem::path& test_root();

// A fresh empty folder below the test root.
std::filesystem::path make_temp_dir(const std::string& hint = "dir");

// Paths of the programs built beside the tests.
inline std::filesystem::path quarvel_exe() { return QUARVEL_EXE; }
inline std::filesystem::path tools_dir() { return QUARVEL_TOOLS_DIR; }
inline std::filesystem::path source_dir() { return QUARVEL_SOURCE_DIR; }
// Quarvel's agent harness as the build places it, beside the executable.
inline std::filesystem::path product_harness_exe() { return QUARVEL_HARNESS_EXE; }
// The misbehaving test harness and the stand-in core that holds a harness (tests/programs).
inline std::filesystem::path test_harness_exe() { return QUARVEL_TEST_HARNESS_EXE; }
inline std::filesystem::path harness_holder_exe() { return QUARVEL_HARNESS_HOLDER_EXE; }

}  // namespace quarvel::test
