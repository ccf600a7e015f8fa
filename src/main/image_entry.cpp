/*
 * Loads a library from the executable's folder with every symbol resolved at once, then returns
 * the address of its named entry symbol.
 */
#include "main/image_entry.hpp"

#include <dlfcn.h>

#include <string>

#include "platform/resource_dir.hpp"

namespace quarvel {

Result<void*> open_image_entry(std::string_view library, const char* entry, bool global) {
  auto folder = executable_dir();
  if (!folder) return std::unexpected(folder.error());
  const auto path = *folder / library;
  void* handle = dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  // The dlerror text from a failed dlopen names the file.
  if (handle == nullptr) return fail(dlerror());
  void* symbol = dlsym(handle, entry);
  if (symbol == nullptr) return fail(path.string() + ": no " + entry);
  return symbol;
}

}  // namespace quarvel
