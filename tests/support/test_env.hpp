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

}  // namespace quarvel::test
