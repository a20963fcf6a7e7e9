// simdjson's out-of-line functions, forwarded to its shared library, which
// is loaded on the first call: Debian ships simdjson only as a shared
// library, and that library brings the shared C++ runtime, whose loading and
// relocation at every start costs a short command more than all of its own
// work. Loaded here, it costs only the commands that parse JSON, and the
// program can carry the C++ runtime linked in.
//
// The five functions are those the header declares and the library exports;
// the rest of simdjson is inline in the header, and reaches the library's
// parsers through the implementation these functions return.
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>

#include "platform/shared_library.hpp"

namespace {

struct SimdjsonLibrary {
  simdjson::internal::atomic_ptr<const simdjson::implementation>& (*active_implementation)();
  bool (*validate_utf8)(const char*, size_t) noexcept;
  char* (*to_chars)(char*, const char*, double);
  double (*from_chars)(const char*) noexcept;
  double (*from_chars_until)(const char*, const char*) noexcept;
};

template <typename F>
void bind_simdjson(const tarnwick::platform::SharedLibrary& library, const char* name, F& out) {
  out = reinterpret_cast<F>(library.symbol(name));
  if (out == nullptr) {
    std::fprintf(stderr, "tarnwick: error while loading shared libraries: %s: undefined symbol: %s\n",
                 TARNWICK_SIMDJSON_SONAME, name);
    std::_Exit(127);
  }
}

// Without the library no JSON can be read: the program fails as it would
// have at start had the library been linked, with the loader's text.
SimdjsonLibrary load_simdjson() {
  auto library = tarnwick::platform::SharedLibrary::open(TARNWICK_SIMDJSON_SONAME,
                                                              tarnwick::platform::SharedLibrary::Binding::lazy);
  if (!library) {
    std::fprintf(stderr, "tarnwick: error while loading shared libraries: %s\n", library.error().c_str());
    std::_Exit(127);
  }
  SimdjsonLibrary functions{};
  bind_simdjson(*library, "_ZN8simdjson25get_active_implementationEv", functions.active_implementation);
  bind_simdjson(*library, "_ZN8simdjson13validate_utf8EPKcm", functions.validate_utf8);
  bind_simdjson(*library, "_ZN8simdjson8internal8to_charsEPcPKcd", functions.to_chars);
  bind_simdjson(*library, "_ZN8simdjson8internal10from_charsEPKc", functions.from_chars);
  bind_simdjson(*library, "_ZN8simdjson8internal10from_charsEPKcS2_", functions.from_chars_until);
  return functions;
}

const SimdjsonLibrary& simdjson_library() {
  static const SimdjsonLibrary library = load_simdjson();
  return library;
}

}  // namespace

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  return simdjson_library().active_implementation();
}

bool validate_utf8(const char* buf, size_t len) noexcept { return simdjson_library().validate_utf8(buf, len); }

namespace internal {

char* to_chars(char* first, const char* last, double value) {
  return simdjson_library().to_chars(first, last, value);
}

double from_chars(const char* first) noexcept { return simdjson_library().from_chars(first); }

double from_chars(const char* first, const char* end) noexcept {
  return simdjson_library().from_chars_until(first, end);
}

}  // namespace internal

}  // namespace simdjson
