// The confined floor's twin without the filter (floor_child.c): the same C++ runtime loaded,
// nothing installed.
extern "C" int bench_confine() { return 0; }
