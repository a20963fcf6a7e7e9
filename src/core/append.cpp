#include "core/append.hpp"

namespace tarnwick::core {

Result<std::uint64_t> append_frame(Pool& pool, std::span<const std::uint8_t> payload, std::uint64_t time_ns,
                                   Durability durability) {
  return append_frame_with(pool, payload, time_ns, durability, [](std::string_view) {});
}

GroupAppended append_frames(Pool& pool, std::span<GroupFrame> frames, Durability durability) {
  return append_frames_with(pool, frames, durability, [](std::string_view) {});
}

std::optional<GroupAppended> try_append_frames(Pool& pool, std::span<GroupFrame> frames, Durability durability) {
  return try_append_frames_with(pool, frames, durability, [](std::string_view) {});
}

}  // namespace tarnwick::core
