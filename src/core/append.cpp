/*
 * Appends one frame or a group through the templates with a hook that does nothing; the locked
 * variant runs the group body directly under a lock its caller already holds.
 */
#include "core/append.hpp"

namespace tarnwick::core {

Result<std::uint64_t> append_frame(Pool& pool, std::span<const std::uint8_t> payload, std::uint64_t time_ns,
                                   Durability durability) {
  return append_frame_with(pool, payload, time_ns, durability, [](std::string_view) {});
}

GroupAppended append_frames(Pool& pool, std::span<GroupFrame> frames, Durability durability) {
  return append_frames_with(pool, frames, durability, [](std::string_view) {});
}

GroupAppended append_frames_locked(Pool& pool, const WriterLock& /*lock*/, std::span<GroupFrame> frames,
                                   Durability durability) {
  GroupAppended done;
  if (frames.empty()) return done;
  auto nothing = [](std::string_view) {};
  done = append_detail::append_frames_held(pool, frames, durability, nothing);
  // Waiters are woken while the caller still holds the lock. A failed group flush resets the
  // stored count to zero, so it wakes nobody.
  if (done.stored != 0) (void)notify_pool_waiters(pool.path());
  return done;
}

}  // namespace tarnwick::core
