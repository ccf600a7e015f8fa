#include "main/application_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "main/application.hpp"
#include "platform/resource_dir.hpp"

namespace quarvel {
namespace {

[[noreturn]] void fail_open(const std::string& reason) {
  std::fprintf(stderr, "无法启动Quarvel: %s\n", reason.c_str());
  std::fflush(nullptr);
  std::_Exit(kStartFailed);
}

}  // namespace

void open_application(int argc, char** argv) {
  auto folder = executable_dir();
  if (!folder) fail_open(folder.error());
  const auto library = *folder / kApplicationLibrary;
  // Global, as if linked: plug-ins that GTK and GIO open later find the libraries it brought.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) fail_open(dlerror());
  using Entry = int(int, char**);
  auto* entry = reinterpret_cast<Entry*>(dlsym(handle, kApplicationEntry));
  if (entry == nullptr) fail_open(library.string() + ": no " + kApplicationEntry);
  std::exit(entry(argc, argv));
}

}  // namespace quarvel
