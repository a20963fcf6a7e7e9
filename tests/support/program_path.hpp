#pragma once

namespace tarnwick::testing {

// The path of the built program. It is compiled into one source only, so
// that the other test sources do not depend on where the build tree lies.
const char* program_path();

}  // namespace tarnwick::testing
