/*
 * Wraps dlopen() and dlsym(); no handle is passed to dlclose(), so addresses obtained from
 * symbol() remain usable.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace tarnwick::platform {

namespace {

std::expected<SharedLibrary, std::string> loader_failure() {
  // dlerror() returns null when it has no error to report, and a std::string cannot be built from
  // null.
  const char* text = dlerror();
  return std::unexpected(std::string(text != nullptr ? text : "the library could not be loaded"));
}

}  // namespace

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* name, Binding binding) {
  void* handle = dlopen(name, (binding == Binding::now ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
  if (handle == nullptr) return loader_failure();
  return SharedLibrary(handle);
}

std::expected<SharedLibrary, std::string> SharedLibrary::already_loaded(const char* name) {
  // RTLD_NOLOAD makes this a lookup: a library not yet in the process gives null instead of being
  // loaded.
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) return loader_failure();
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* symbol) const { return dlsym(handle_, symbol); }

}  // namespace tarnwick::platform
