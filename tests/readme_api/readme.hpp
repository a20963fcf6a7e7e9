// Where the tests of the README's examples find it.
#pragma once

#include <filesystem>

namespace tarnwick::testing {

inline std::filesystem::path readme_path() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "README.md";
}

}  // namespace tarnwick::testing
