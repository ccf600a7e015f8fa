#pragma once
// A path rule (Landlock) for a child that reads hostile input but whose library opens a data file
// late, after its system call filter (system_call_filter.hpp) is in place: from then on the
// process opens files beneath the given folders for reading and nothing else: no other file, no
// folder listing, no write, no new name, no program. The filter then lets read-only opens through
// (SystemCallFilter::read_only_opens) and the rule picks the files.
//
// Holds for the calling thread and every thread and process it makes later, for good; a thread
// that already runs would keep what it had, so the rule is refused (an error) unless the calling
// thread is the process's only one. Files opened before stay open as they were.
#include <string>
#include <vector>

#include "common/result.hpp"

namespace quarvel {

enum class FileReadLimit {
  in_force,
  // No path rules here: the kernel has no Landlock (too old, or switched off at boot), or a
  // container's or sandbox's filter refuses its calls, at any step. Nothing was changed. The child
  // must then open nothing at all, which its filter sees to when read-only opens stay off.
  unavailable,
};

// Sets no_new_privs (the rule needs it) and puts the rule in force. A folder that does not exist
// grants nothing. An error means the kernel has Landlock and took the rule set, but the rule could
// not be put in force, or would not bind the whole process: the child must end. A sanitizer build
// (common/sanitizer_build.hpp) puts no rule in force and answers unavailable, so that the
// sanitizers' runtime can write its reports; it installs no system call filter either.
Result<FileReadLimit> limit_file_reads_to(const std::vector<std::string>& folders);

}  // namespace quarvel
