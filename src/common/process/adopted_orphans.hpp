#pragma once
// For a contained child whose tree runs as our user (a terminal command): it can kill its guard,
// and what the guard held would then pass to init and run on. Our process becomes a subreaper
// instead, so such a tree passes to us, and the handle's end kills and reaps it.
//
// What passes to us is told apart from other children of ours by two marks no process can
// shed: its session is not ours (the command's shell leads a session of its own, and a process
// can only make a new session, never join ours), and it started after the guard. Our own
// children (the guards, the plain children, the toolkit's helpers) share our session and are
// never touched; a program of another session that some library started during the command and
// that was orphaned to us in that time could be.
#include <cstdint>

namespace quarvel {

// The boot clock in the kernel's process start-time ticks (/proc/PID/stat, field 22).
std::uint64_t boot_ticks_now();

// Makes our process a subreaper, once; false when the system refuses.
bool adopt_orphaned_descendants();

// Kills and reaps every child of ours outside our session that started at `since` (boot
// ticks) or later, and what passes to us as they die, until none is left. Blocking; calls run
// one at a time.
void end_adopted_tree(std::uint64_t since);

}  // namespace quarvel
