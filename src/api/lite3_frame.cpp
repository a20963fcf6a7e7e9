/*
 * Converts the frame header to and from its 20 wire bytes with shifts, so the host's byte order
 * never matters.
 */
#include "api/lite3_frame.hpp"

namespace tarnwick::api {

namespace {

// Fills from the last byte backwards: 0x0102 at width 4 gives 00 00 01 02. Bits above the width
// are dropped.
void put_be(std::uint8_t* out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

std::uint64_t get_be(const std::uint8_t* in, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

std::array<std::uint8_t, kLite3FrameHeaderSize> Lite3FrameHeader::encode() const {
  std::array<std::uint8_t, kLite3FrameHeaderSize> out{};
  put_be(out.data(), seq, 8);
  put_be(out.data() + 8, time_ns, 8);
  put_be(out.data() + 16, length, 4);
  return out;
}

Lite3FrameHeader Lite3FrameHeader::decode(std::span<const std::uint8_t, kLite3FrameHeaderSize> bytes) {
  Lite3FrameHeader h;
  h.seq = get_be(bytes.data(), 8);
  h.time_ns = get_be(bytes.data() + 8, 8);
  // Only four bytes were read, so the narrowing loses nothing.
  h.length = static_cast<std::uint32_t>(get_be(bytes.data() + 16, 4));
  return h;
}

}  // namespace tarnwick::api
