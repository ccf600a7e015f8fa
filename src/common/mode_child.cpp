#include "common/mode_child.hpp"

#include <system_error>
#include <utility>

namespace quarvel {

Result<ModeChildProgram> resolve_mode_child(const ModeChildProgram& given, std::string_view mode_switch) {
  if (!given.program.empty()) return given;
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  if (self.empty()) return fail("the executable's path is empty");
  return ModeChildProgram{.program = std::move(self), .arguments = {std::string(mode_switch)}};
}

ChildSpec mode_child_spec(const ModeChildProgram& program) {
  ChildSpec spec;
  spec.program = program.program;
  spec.arguments = program.arguments;
  spec.inherit_environment = false;  // the child sees no variable at all
  spec.stdin_mode = ChildStdio::pipe;
  spec.stdout_mode = ChildStdio::pipe;
  spec.stderr_mode = ChildStdio::discard;
  return spec;
}

}  // namespace quarvel
