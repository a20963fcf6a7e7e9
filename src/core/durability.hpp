// How hard an append pushes its writes to the file.
#pragma once

#include <cstdint>

namespace tarnwick::core {

// `Fast` leaves flushing to the system; `Flush` flushes the frame, any wrap
// marker, the index slot and the header after each append.
enum class Durability : std::uint8_t { Fast, Flush };

}  // namespace tarnwick::core
