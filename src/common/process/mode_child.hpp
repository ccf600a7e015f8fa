#pragma once
// Children that are copies of this program in one of its modes (the sandbox, the workflow
// runner, the file readers): no environment at all, standard input and output piped, standard
// error discarded.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/process/child_process.hpp"
#include "common/result.hpp"

namespace quarvel {

// Which program plays the child. Empty program: this executable (/proc/self/exe) with the
// mode's switch. Tests put a stand-in child here.
struct ModeChildProgram {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

// The program given, or this executable with `mode_switch`; the system's text when this
// executable's path cannot be read.
Result<ModeChildProgram> resolve_mode_child(const ModeChildProgram& given, std::string_view mode_switch);

// The launch settings of such a child.
ChildSpec mode_child_spec(const ModeChildProgram& program);

// A child that parses one file the user picked (the PDF reader, the image decoder): its address
// space is capped, and it is killed at a wall-clock limit; both sit far above what any
// well-formed file needs.
struct FileReaderLimits {
  std::uint64_t address_space_bytes = std::uint64_t{1} << 30;
  std::chrono::milliseconds wall_clock = std::chrono::seconds(30);
};

// Which program plays a file reader. Empty program: this executable with the mode's switch.
// Tests put a stand-in child here. `limits` count only in test builds; a product build always
// runs with the defaults.
struct FileReaderProgram {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  FileReaderLimits limits;
};

// The limits that hold for the program in this build.
FileReaderLimits file_reader_limits(const FileReaderProgram& program);

// The launch settings of a file reader: a mode child whose standard input is the in-memory
// request (ChildSpec::stdin_bytes, for the caller to fill), its address space capped (except in a
// sanitizer build: common/sanitizer_build.hpp). The system's text when this executable's path
// cannot be read.
Result<ChildSpec> file_reader_spec(const FileReaderProgram& program, std::string_view mode_switch);

}  // namespace quarvel
