#pragma once
// Application mode lives in a shared object beside the executable and is opened only in
// that mode, so the child modes start without loading the window shell, libcurl, poppler,
// libsecret and the rest of the application's libraries.
#include <string_view>

namespace quarvel {

inline constexpr std::string_view kApplicationLibrary = "quarvel-application.so";
// The library's one exported symbol: int (int argc, char** argv), run_application.
inline constexpr const char* kApplicationEntry = "quarvel_run_application";

// Opens the library beside the running executable and runs application mode from it.
// Never returns: when the library cannot be opened, prints one line on standard error
// and exits 101, as any failed start does.
[[noreturn]] void open_application(int argc, char** argv);

}  // namespace quarvel
