/*
 * Hands out the TARNWICK_BIN macro, which the build must define.
 */
#include "support/program_path.hpp"

namespace tarnwick::testing {

const char* program_path() { return TARNWICK_BIN; }

}  // namespace tarnwick::testing
