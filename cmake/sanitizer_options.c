// The sanitizers' options, compiled into every program of a sanitizer build (cmake/sanitizer.cmake):
// the children that read hostile input start with no environment, so ASAN_OPTIONS and the like never
// reach them. Each runtime reads these first, then its variable, which may add to them or override
// them. Reports go to the build's sanitizer-reports folder, one file a process, which scripts/sanitize
// lists; only third-party code's pass (scripts/sanitize_suppressions/).
#include <dlfcn.h>
#include <stddef.h>

#define QUARVEL_SANITIZER_CALLBACK __attribute__((visibility("default"), used, no_sanitize("address", "undefined")))

QUARVEL_SANITIZER_CALLBACK const char* __asan_default_options(void) {
  return "log_path=" QUARVEL_SANITIZER_REPORTS "/report:log_exe_name=1:detect_stack_use_after_return=1"
         ":check_initialization_order=1:strict_init_order=1";
}

QUARVEL_SANITIZER_CALLBACK const char* __ubsan_default_options(void) {
  return "halt_on_error=1:print_stacktrace=1:log_exe_name=1:suppressions=" QUARVEL_SANITIZER_SUPPRESSIONS "/ubsan.txt";
}

QUARVEL_SANITIZER_CALLBACK const char* __lsan_default_options(void) {
  return "print_suppressions=0:suppressions=" QUARVEL_SANITIZER_SUPPRESSIONS "/lsan.txt";
}

// UndefinedBehaviorSanitizer's runtime, linked beside AddressSanitizer's, never takes log_path from
// its options: its reports went to standard error, which the children's parents discard or read as
// their answer. Its own report path is set here, through its own copy of the call (the plain call
// reaches AddressSanitizer's), before any code of the program runs.
__attribute__((constructor(101))) static void route_undefined_behaviour_reports(void) {
  void* runtime = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (runtime == NULL) return;
  void (*set_report_path)(const char*) = (void (*)(const char*))dlsym(runtime, "__sanitizer_set_report_path");
  if (set_report_path != NULL) set_report_path(QUARVEL_SANITIZER_REPORTS "/undefined");
  dlclose(runtime);
}
