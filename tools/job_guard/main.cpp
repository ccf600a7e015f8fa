// quarvel-job-guard: the guard of one contained child (common/process/child_launch.hpp says how it
// is started). A program of its own, small, static and without a C library
// (system_calls.cpp), so that starting it costs an exec of a few pages rather than a copy
// of the starting process.
#include "common/process/child_launch.hpp"

extern "C" [[noreturn]] void quarvel_job_guard_main(int argc, char** argv) { quarvel::run_job_guard(argc, argv); }
