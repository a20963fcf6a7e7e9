// The 20-byte header before each message of a framed Lite3 stream: on
// standard input and output (after the stream prefix) and in the server's
// Lite3 tails (without one).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick::api {

inline constexpr std::size_t kLite3FrameHeaderSize = 20;

struct Lite3FrameHeader {
  std::uint64_t seq = 0;
  std::uint64_t time_ns = 0;
  std::uint32_t length = 0;

  // All fields big-endian: seq, time, payload length.
  std::array<std::uint8_t, kLite3FrameHeaderSize> encode() const;
  static Lite3FrameHeader decode(std::span<const std::uint8_t, kLite3FrameHeaderSize> bytes);
};

}  // namespace tarnwick::api
