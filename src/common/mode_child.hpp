#pragma once
// Children that are copies of this program in one of its modes (the sandbox, the workflow
// runner): no environment at all, standard input and output piped, standard error discarded.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.hpp"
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

}  // namespace quarvel
