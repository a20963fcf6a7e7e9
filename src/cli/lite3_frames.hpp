// Framed and raw Lite3 streams: the writers over a file
// descriptor. A framed stream is "TWK1" once, then header + payload per message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "api/lite3_frame.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

inline constexpr std::string_view kLite3StreamPrefix = "TWK1";
inline constexpr std::uint64_t kLite3MaxPayload = 268'435'456;  // 256 MiB

// `Usage` "Lite3 payload exceeds 256 MiB" for a payload over the limit.
core::Error lite3_payload_too_large_error();

// Each writer writes everything or fails with `Io` "failed to write message
// output" and the system error as cause; nothing is buffered, so every call
// reaches the descriptor before it returns. The caller serialises writers.
core::Status write_stream_prefix(int fd);
// Refuses a payload over the limit before writing anything.
core::Status write_lite3_frame(int fd, std::uint64_t seq, std::uint64_t time_ns,
                         std::span<const std::uint8_t> payload);
core::Status write_lite3_raw(int fd, std::span<const std::uint8_t> payload);

}  // namespace tarnwick::cli
