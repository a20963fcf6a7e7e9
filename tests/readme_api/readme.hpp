// Where the tests of the README's examples find it.
#pragma once

#include <filesystem>

namespace tarnwick::testing {

inline std::filesystem::path readme_path() { return TARNWICK_README; }

}  // namespace tarnwick::testing
