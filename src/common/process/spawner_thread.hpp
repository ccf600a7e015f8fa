#pragma once
#include <functional>

namespace quarvel {

// Runs `fn` on one thread that lives as long as the process, and waits for it.
// Children are forked there: the parent-death signal fires when the forking
// *thread* ends, so forking on a pool thread that later retires would kill them.
void run_on_spawner_thread(const std::function<void()>& fn);

}  // namespace quarvel
