/*
 * Turns a choice of child program into launch settings: resolve_mode_child yields the given
 * program or this executable with the mode switch, mode_child_spec gives it no environment, piped
 * input and output and discarded error, and file_reader_spec then switches input to in-memory
 * bytes and, outside sanitizer builds, caps the address space.
 */
#include "common/process/mode_child.hpp"

#include <system_error>
#include <utility>

#include "common/build_config.hpp"
#include "common/sanitizer_build.hpp"

namespace quarvel {

Result<ModeChildProgram> resolve_mode_child(const ModeChildProgram& given, std::string_view mode_switch) {
  // A given program keeps its own arguments; the mode switch is added only when falling back to
  // this executable.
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

FileReaderLimits file_reader_limits(const FileReaderProgram& program) {
  // Outside test builds the program's own limits are ignored, so the defaults hold, such as a 1
  // GiB address space.
  return build::kTesting ? program.limits : FileReaderLimits{};
}

Result<ChildSpec> file_reader_spec(const FileReaderProgram& program, std::string_view mode_switch) {
  auto chosen = resolve_mode_child({program.program, program.arguments}, mode_switch);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  ChildSpec spec = mode_child_spec(*chosen);
  spec.stdin_mode = ChildStdio::bytes;
  // The sanitizers' shadow memory alone would be far past the cap.
  if constexpr (!build::kSanitizerBuild) spec.address_space_limit = file_reader_limits(program).address_space_bytes;
  return spec;
}

}  // namespace quarvel
