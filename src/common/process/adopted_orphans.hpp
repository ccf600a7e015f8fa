#pragma once
// For a contained child whose tree runs as our user (a terminal command): it can kill its guard,
// and what the guard held would then pass to init and run on. While such a child runs, our
// process is a subreaper (an AdoptionWindow is open), so such a tree passes to us, and the
// handle's end kills and reaps it. Outside the windows we adopt nothing: a program the desktop
// opens that double-forks (GLib does) passes to init, and is never left our zombie.
//
// What passes to us is told apart from other children of ours by two marks no process can
// shed: its session is not ours (the command's shell leads a session of its own, and a process
// can only make a new session, never join ours), and it started after the command. Our own
// children (the guards, the plain children, the toolkit's helpers) share our session and are
// never touched; nor is a child we started ourselves in a session of its own (the update
// installer), which is noted as ours (OwnChildStart) before any end can see it. A program of
// another session that some library started during the command could still be taken.
//
// No end waits without a bound, and none holds a lock while it waits. A process that refuses
// our SIGKILL (one that the user's own sudo or pkexec gave rights we lack) is left running; one
// that took it but has not ended within a short bound (asleep in the kernel, on a hung network
// mount say, or its exit held by a tracer that has not waited for it) is left too. Both are
// reaped by one process-lifetime thread when they end, and what passed to us from them
// meanwhile is then ended by the same rule. One that took our SIGKILL keeps our process a
// subreaper until it has ended, so that what it started still passes to us; one that refused it
// does not (it may run for the whole session, with rights we lack: it would make us a subreaper
// for good). Every end, that thread's too, holds a window of its own while it runs, so that what
// the processes it kills started passes to us even when the last command's window closes
// meanwhile.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>

#include "common/owned_fd.hpp"

namespace quarvel {

// How long an end waits for a process it killed: SIGKILL ends one within milliseconds, unless it
// sleeps in the kernel (on a hung network mount, say) or a tracer holds its exit.
inline constexpr std::chrono::milliseconds kDyingBound{250};

// The boot clock in the kernel's process start-time ticks (/proc/PID/stat, field 22).
std::uint64_t boot_ticks_now();

// Keeps our process a subreaper while it lives; when the last one ends, orphans go to init
// again. What was adopted meanwhile stays ours: a command's end ends it (end_adopted_tree).
// Any thread; move-only.
class AdoptionWindow {
 public:
  // None when the system refuses to make our process a subreaper.
  static std::optional<AdoptionWindow> open();

  AdoptionWindow(AdoptionWindow&& other) noexcept;
  AdoptionWindow& operator=(AdoptionWindow&& other) noexcept;
  AdoptionWindow(const AdoptionWindow&) = delete;
  AdoptionWindow& operator=(const AdoptionWindow&) = delete;
  ~AdoptionWindow();

 private:
  AdoptionWindow() = default;
  void close() noexcept;

  bool open_ = false;
};

// Around the start of a child of ours that no command's end may touch, whatever its session:
// from construction to destruction no end looks at our children, so the child is noted as ours
// (started()) before any can see it. Short: held only around the start itself. Any thread.
class OwnChildStart {
 public:
  OwnChildStart();
  OwnChildStart(const OwnChildStart&) = delete;
  OwnChildStart& operator=(const OwnChildStart&) = delete;
  ~OwnChildStart() = default;

  // `pid`, a child of ours that has just started, is ours until forget_own_child.
  void started(pid_t pid);

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Once a child noted by OwnChildStart::started has been reaped.
void forget_own_child(pid_t pid);

// Kills and reaps every child of ours outside our session that started at `since` (boot
// ticks) or later, and what passes to us as they die, until none is left, skipping our own
// children and what an earlier end left. What refuses SIGKILL, or took it and has not ended
// within kDyingBound, is left to the reaper thread (above). Returns within that bound (plus
// the time to list and signal), holding no lock while it waits; true when nothing was left.
// Our process is a subreaper while it runs (its own AdoptionWindow). Any thread; several may run
// at once.
bool end_adopted_tree(std::uint64_t since);

// Hands the reaper thread a child of ours that took SIGKILL but has not ended within
// kDyingBound (a guard asleep in the kernel, or one whose exit a tracer holds); it is reaped once
// it can be. With `since`, our process stays a subreaper until then, and what passed to us from
// it is then ended as end_adopted_tree(since) ends it. `process`, its pidfd, may be empty where the
// kernel has none: the child is then looked at by its pid. Any thread.
void leave_killed_child(OwnedFd process, pid_t pid, std::optional<std::uint64_t> since);

}  // namespace quarvel
