// Libraries loaded when first needed rather than at start-up, so that the
// commands that never use them do not pay for loading them.
#pragma once

#include <expected>
#include <string>

namespace tarnwick::platform {

// A loaded shared library; it stays loaded for the life of the process.
class SharedLibrary {
 public:
  // When the symbols that a library's code calls are bound: all at load, or
  // each at its first call (for a library whose dependencies are large and
  // mostly unused, such as the C++ runtime).
  enum class Binding { now, lazy };

  // Loads `name` (a soname such as "libz.so.1") with its dependencies,
  // keeping their symbols out of the global namespace. The failure is the
  // loader's text.
  static std::expected<SharedLibrary, std::string> open(const char* name, Binding binding = Binding::now);
  // A library that this process has already loaded; the failure is the
  // loader's text.
  static std::expected<SharedLibrary, std::string> already_loaded(const char* name);

  // The address of `symbol`, or null when the library has none.
  void* symbol(const char* symbol) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace tarnwick::platform
