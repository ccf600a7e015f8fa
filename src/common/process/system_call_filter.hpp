#pragma once
// Confinement of a child that reads hostile input (a script, a PDF, a picture): no_new_privs,
// then a seccomp filter that lets through only the system calls on the child's list. Any other
// call kills the whole process with SIGSYS before the call does anything, so a parser or engine
// whose memory safety breaks can still only compute and speak on the pipes it holds: it opens
// nothing, connects nowhere, starts no program and no process.
//
// The child installs it itself, once, before it reads the first byte of its input; it holds for
// every thread of the process, those that exist and those made later, for good. Whatever the
// child would load or open lazily (a library, the time zone) must be ready before, unless it is
// a file that a path rule (file_read_limit.hpp) lets it read.
// x86-64 only: a call of another architecture's numbering (x32, i386) kills the whole process
// too, whichever thread makes it.
#include <string>
#include <vector>

#include "common/result.hpp"

namespace quarvel {

struct SystemCallFilter {
  // System call numbers (SYS_...) allowed with any arguments.
  std::vector<int> allowed;
  // Threads of the process's own: clone only with exactly the flags the C library gives a thread
  // (never a new process, nor a thread with anything more); clone3, whose flags sit in memory a
  // filter cannot read, answers ENOSYS so that the C library falls back to clone.
  bool threads = false;
  // Opens for reading only: openat with no flag that writes, creates, truncates or takes a bare
  // path handle. Which files, the path rule decides: only with one in force (file_read_limit.hpp).
  // newfstatat, given a path, would tell of any file: it answers EPERM, and the C library's
  // streams, which size their buffers with it, do without.
  bool read_only_opens = false;
  // The calls that tell of a file by its path (access, faccessat, faccessat2, readlink,
  // readlinkat, stat, lstat, newfstatat, statx) answer EPERM rather than kill: a library that
  // looks for optional files late (fontconfig, for a font a page needs) finds none and goes on
  // without, having learnt nothing. The C library's fstat is a newfstatat too, which no filter
  // can tell from a lookup by path (it cannot read the path): it answers EPERM as well.
  bool failing_path_lookups = false;
};

// What every confined child needs to compute and to speak on the pipes it holds: memory, futexes,
// clocks, reads, writes and polls, signal masks and returns (a pipe writer blocks SIGPIPE and
// takes its own off again), its end.
SystemCallFilter computing_filter();

// Installs the filter on the calling process. An error (the kernel refused) means the process is
// not confined: the child must end rather than read its input. A sanitizer build
// (common/sanitizer_build.hpp) sets no_new_privs and installs no filter: the sanitizers' runtime
// makes calls of its own (a pipe, an open, a write of its report) at any moment.
Status confine_system_calls(const SystemCallFilter& filter);

// Reads the local time zone now and keeps it, for a child about to be confined: while TZ is
// unset the C library reads /etc/localtime again at every mktime or localtime, so TZ is set
// to that file (the same zone), which it then reads only this once. Before any thread starts.
void load_time_zone_for_good();

// The end of a child that could not be confined: the reason on standard error, for a person who
// runs it by hand, and the exit code 101, which its parent reads as a child that ended abnormally.
int unconfined_exit(const std::string& why);

}  // namespace quarvel
