// The pool file format, version 3: header page, index slots, frames and wrap
// markers, with the codecs and validation rules every engine part shares.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>

#include "core/error.hpp"

namespace tarnwick::platform {
class File;
}

namespace tarnwick::core {

inline constexpr std::uint32_t kFormatVersion = 3;
inline constexpr std::uint64_t kHeaderPageSize = 4096;
inline constexpr std::uint64_t kIndexOffset = 4096;
inline constexpr std::uint64_t kIndexSlotSize = 16;
inline constexpr std::uint64_t kFrameHeaderSize = 64;
inline constexpr std::uint64_t kCommitMarkerSize = 8;
// Frame header plus commit marker: the bytes a frame needs besides its payload.
inline constexpr std::uint64_t kFrameOverhead = kFrameHeaderSize + kCommitMarkerSize;
inline constexpr std::uint64_t kMaxPayload = 268'435'456;  // 256 MiB
inline constexpr std::uint32_t kMaxIndexCapacity = 65'536;
// The header fields an append rewrites end here.
inline constexpr std::uint64_t kHeaderFieldsEnd = 0x68;

inline constexpr char kPoolMagic[4] = {'T', 'W', 'K', 'M'};
inline constexpr char kFrameMagic[4] = {'F', 'R', 'M', '1'};
inline constexpr char kCommitMarker[8] = {'T', 'W', 'K', 'M', 'C', 'M', 'I', 'T'};

struct PoolHeader {
  std::uint64_t file_size = 0;
  std::uint64_t index_offset = 0;
  std::uint64_t ring_offset = 0;
  std::uint64_t ring_size = 0;
  std::uint64_t reserved = 0;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::uint64_t tail_next = 0;
  std::uint64_t oldest_seq = 0;  // 0: the pool is empty
  std::uint64_t newest_seq = 0;
  std::uint32_t index_capacity = 0;

  bool operator==(const PoolHeader&) const = default;
  bool empty() const { return oldest_seq == 0; }
};

struct CreateOptions {
  std::uint64_t file_size = 0;
  std::optional<std::uint32_t> index_capacity;
};

enum class FrameState : std::uint32_t { Free = 0, Writing = 1, Committed = 2, WrapMarker = 3 };

struct FrameHeader {
  std::uint64_t seq = 0;
  std::uint64_t time = 0;
  std::uint32_t flags = 0;
  std::uint32_t header_len = 0;
  std::uint32_t payload_len = 0;
  std::uint32_t payload_len_inv = 0;
  std::uint32_t reserved = 0;
  FrameState state = FrameState::Free;
};

// Where the header keeps newest_seq (pollers peek at it without a lock).
inline constexpr std::size_t kHeaderNewestSeqOffset = 0x60;

// The fields an append changes: head, tail, tail_next, oldest_seq and
// newest_seq, five u64 in a row.
inline constexpr std::size_t kHeaderMovingFields = 0x40;
inline constexpr std::size_t kHeaderMovingCount = 5;
// A header update in progress. An append never lets a reader or the next
// writer meet those five fields half rewritten: it stages the new values at
// 0x70 (same order), marks them pending with one 8-byte store of the mark at
// 0x68, copies them into the fields, clears the mark and then the staged
// values. A process killed anywhere in between leaves either no mark (the
// fields hold one whole state) or the mark (the staged values are the whole
// new state, and parse_header reads them in place of the fields). The next
// writer finishes such an update before it plans. Zero outside an update, so
// pools written before it existed read the same.
inline constexpr std::size_t kHeaderUpdateMarkOffset = 0x68;
inline constexpr std::size_t kHeaderStagedFields = 0x70;
inline constexpr std::size_t kHeaderUpdateEnd = kHeaderStagedFields + 8 * kHeaderMovingCount;
// "TWKMPEND" as a little-endian u64.
inline constexpr std::uint64_t kHeaderUpdatePending = 0x444E45504D4B5754ull;

// Little-endian field access on mapped or buffered bytes.
inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
inline void store_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
static_assert(std::endian::native == std::endian::little, "the pool format is little-endian");

// Payload length + 72 rounded up to a multiple of 8.
constexpr std::uint64_t frame_length(std::uint64_t payload_len) { return (payload_len + 79) & ~std::uint64_t{7}; }
// The largest payload a ring of this size accepts.
constexpr std::uint64_t max_payload_len(std::uint64_t ring_size) {
  std::uint64_t by_ring = ring_size >= kFrameOverhead ? ring_size - kFrameOverhead : 0;
  return by_ring < kMaxPayload ? by_ring : kMaxPayload;
}
// File offset of the index slot that `seq` uses; capacity must not be 0.
constexpr std::uint64_t index_slot_offset(const PoolHeader& h, std::uint64_t seq) {
  return h.index_offset + kIndexSlotSize * (seq % h.index_capacity);
}
// Ring bytes between tail and head, in ring order.
constexpr std::uint64_t retained_bytes(const PoolHeader& h) {
  if (h.head == h.tail) return h.empty() ? 0 : h.ring_size;
  if (h.head > h.tail) return h.head - h.tail;
  return h.ring_size - (h.tail - h.head);
}

std::uint32_t default_index_capacity(const CreateOptions& options);
Result<PoolHeader> build_header(std::uint64_t file_size, std::uint32_t index_capacity);

// Writes magic, version, byte-order flag and every header field into the
// first 0x68 bytes of `page`, leaving the other bytes as they are. Create
// calls it on a zeroed page.
void store_header_fields(std::uint8_t* page, const PoolHeader& header);

// The five moving fields of `header`, in their stored order.
constexpr std::array<std::uint64_t, kHeaderMovingCount> moving_fields(const PoolHeader& h) {
  return {h.head, h.tail, h.tail_next, h.oldest_seq, h.newest_seq};
}
// Whether a header update was left in `page` (any byte of the mark or the
// staged values is not zero), for the writer to finish.
bool header_update_left(const std::uint8_t* page);
// newest_seq as a reader would parse it, read from a page that a writer may
// be updating right now: a hint for pollers, exact once no update runs.
std::uint64_t peek_header_newest_seq(const std::uint8_t* page);

Status write_header_page(const platform::File& file, const PoolHeader& header, const std::filesystem::path& path);
Result<PoolHeader> read_header_page(const platform::File& file, const std::filesystem::path& path);
Result<PoolHeader> parse_header(std::span<const std::uint8_t> bytes);
Status validate_header(const PoolHeader& header, std::uint64_t expected_len);
// parse_header, then validate_header against the length of `bytes`: what
// every reader of the mapped header does before using a field.
Result<PoolHeader> load_mapped_header(std::span<const std::uint8_t> bytes);

Result<FrameHeader> decode_frame_header(std::span<const std::uint8_t> bytes);
Status validate_frame_header(const FrameHeader& frame, std::uint64_t ring_size);
// Encodes a 64-byte frame header (magic, fields, zero reserved bytes).
void encode_frame_header(std::uint8_t* out, const FrameHeader& frame);
FrameHeader wrap_marker_header();

}  // namespace tarnwick::core
