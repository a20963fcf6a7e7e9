// Bytes from the system random source.
#pragma once

#include <cstdint>
#include <span>

namespace tarnwick::platform {

// Fills `out` from getrandom(2), waiting for the pool once at boot; 0 or errno.
int fill_random(std::span<std::uint8_t> out);

}  // namespace tarnwick::platform
