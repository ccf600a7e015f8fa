// The sandbox child's confinement (what confine_javascript_child does), for the confined floor
// (floor_child.c). Linked alone, it brings libseccomp and the C++ runtime, no more of the core.
#include "local_agent/javascript/engine_confinement.hpp"

extern "C" int bench_confine() { return quarvel::confine_engine_child() ? 0 : 1; }
