/*
 * Turns pool headers and frame headers into bytes and back, and rejects stored values that
 * contradict each other. A new pool's geometry comes from build_header and reaches the file
 * through write_header_page. On the way in, parse_header checks only size and identity and picks
 * the live copy of the moving fields; validate_header must then approve the offsets before they
 * are used, and load_mapped_header joins the two. Frames follow the same split between
 * decode_frame_header and validate_frame_header. Nothing here holds state between calls.
 */
#include "core/ring_layout.hpp"

#include <array>
#include <cerrno>
#include <limits>
#include <string>

#include "platform/file.hpp"

namespace tarnwick::core {

// These tie the separately written offsets together: five u64 from 0x40 end at 0x68, exactly where
// the mark begins, and newest_seq is the fifth of them at 0x60. Moving one constant alone would
// let the fields overlap the mark.
static_assert(kHeaderMovingFields + 8 * kHeaderMovingCount == kHeaderUpdateMarkOffset);
static_assert(kHeaderNewestSeqOffset == kHeaderMovingFields + 32);
static_assert(kHeaderUpdateEnd <= kHeaderPageSize);

namespace {

Error corrupt_ring(std::string_view message) { return Error(ErrorKind::Corrupt).with_message(message); }

}  // namespace

// An explicit capacity is returned as given, without the clamp below. Otherwise there is one slot
// per 256 bytes, limited so that the slots leave at least 1024 bytes for the ring. For 5200 bytes,
// 5200 / 256 gives 20 but (5200 - 5120) / 16 gives 5, so 5 wins and the ring starts at 4176. The
// upper limit takes hold from 16 MiB.
std::uint32_t default_index_capacity(const CreateOptions& options) {
  if (options.index_capacity) return *options.index_capacity;
  const std::uint64_t size = options.file_size;
  if (size < 256) return 0;
  std::uint64_t cap = size / 256;
  const std::uint64_t by_ring = size > 5120 ? (size - 5120) / 16 : 0;
  if (by_ring < cap) cap = by_ring;
  if (cap > kMaxIndexCapacity) cap = kMaxIndexCapacity;
  return static_cast<std::uint32_t>(cap);
}

Result<PoolHeader> build_header(std::uint64_t file_size, std::uint32_t index_capacity) {
  const std::uint64_t ring_offset = kIndexOffset + kIndexSlotSize * index_capacity;
  // Equality is refused too, since it would leave a ring of zero bytes, which validate_header
  // rejects.
  if (file_size <= ring_offset) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("file_size must exceed header and index size")
                    .with_hint("Choose a file size greater than " + std::to_string(ring_offset) + " bytes."));
  }
  // The offsets and sequence numbers keep their zero defaults, which is the form validate_header
  // demands of an empty pool.
  PoolHeader h;
  h.file_size = file_size;
  h.index_offset = kIndexOffset;
  h.ring_offset = ring_offset;
  h.ring_size = file_size - ring_offset;
  h.index_capacity = index_capacity;
  return h;
}

void store_header_fields(std::uint8_t* page, const PoolHeader& h) {
  std::memcpy(page, kPoolMagic, 4);
  store_u32(page + 0x04, kFormatVersion);
  page[0x08] = 1;
  store_u64(page + 0x10, h.file_size);
  store_u64(page + 0x18, h.index_offset);
  store_u32(page + 0x20, h.index_capacity);
  store_u64(page + 0x28, h.ring_offset);
  store_u64(page + 0x30, h.ring_size);
  store_u64(page + 0x38, h.reserved);
  store_u64(page + 0x40, h.head);
  store_u64(page + 0x48, h.tail);
  store_u64(page + 0x50, h.tail_next);
  store_u64(page + 0x58, h.oldest_seq);
  store_u64(page + kHeaderNewestSeqOffset, h.newest_seq);
}

Status write_header_page(const platform::File& file, const PoolHeader& header, const std::filesystem::path& path) {
  // The zeroed page also clears the update mark and staged values, so a later parse takes the
  // fields themselves.
  std::array<std::uint8_t, kHeaderPageSize> page{};
  store_header_fields(page.data(), header);
  if (int rc = platform::pwrite_all(file.fd(), page, 0); rc != 0) return fail(io_error(rc, path));
  return {};
}

Result<PoolHeader> read_header_page(const platform::File& file, const std::filesystem::path& path) {
  std::array<std::uint8_t, kHeaderPageSize> page{};
  if (int rc = platform::pread_exact(file.fd(), page, 0); rc != 0) {
    // Too few bytes for a header page means a damaged pool, so it is reported as Corrupt with the
    // short read as its cause; other codes stay I/O errors.
    if (rc == ENODATA) {
      return fail(Error(ErrorKind::Corrupt)
                      .with_path(path)
                      .with_io_source(std::make_shared<IoCause>(rc, "failed to fill whole buffer")));
    }
    return fail(io_error(rc, path));
  }
  // The result is parsed but not validated: its offsets are still unchecked against the file's
  // length.
  return parse_header(page);
}

Result<PoolHeader> parse_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderPageSize) return fail(corrupt_ring("header too small"));
  const std::uint8_t* p = bytes.data();
  // Magic is compared before the version, so a file of another kind is reported as bad magic and
  // not as an unsupported version.
  if (std::memcmp(p, kPoolMagic, 4) != 0) return fail(corrupt_ring("bad magic"));
  if (std::uint32_t version = load_u32(p + 0x04); version != kFormatVersion) {
    return fail(unsupported_version_error(version));
  }
  if (p[0x08] != 1) return fail(corrupt_ring("unsupported endianness"));
  PoolHeader h;
  h.file_size = load_u64(p + 0x10);
  h.index_offset = load_u64(p + 0x18);
  h.index_capacity = load_u32(p + 0x20);
  h.ring_offset = load_u64(p + 0x28);
  h.ring_size = load_u64(p + 0x30);
  h.reserved = load_u64(p + 0x38);
  h.head = load_u64(p + 0x40);
  h.tail = load_u64(p + 0x48);
  h.tail_next = load_u64(p + 0x50);
  h.oldest_seq = load_u64(p + 0x58);
  h.newest_seq = load_u64(p + kHeaderNewestSeqOffset);
  if (load_u64(p + kHeaderUpdateMarkOffset) == kHeaderUpdatePending) {
    // A writer died inside a header update after staging all of it: the
    // staged values are the state it was publishing.
    const std::uint8_t* staged = p + kHeaderStagedFields;
    h.head = load_u64(staged);
    h.tail = load_u64(staged + 8);
    h.tail_next = load_u64(staged + 16);
    h.oldest_seq = load_u64(staged + 24);
    h.newest_seq = load_u64(staged + 32);
  }
  return h;
}

// Looks at the staged words as well as the mark, because an update cut short before the mark was
// set, or after it was cleared, leaves only staged values behind.
bool header_update_left(const std::uint8_t* page) {
  std::uint64_t any = 0;
  for (std::size_t at = kHeaderUpdateMarkOffset; at < kHeaderUpdateEnd; at += 8) any |= load_u64(page + at);
  return any != 0;
}

std::uint64_t peek_header_newest_seq(const std::uint8_t* page) {
  // Both words are 8-aligned in the page-aligned mapping, so each atomic load
  // reads one whole.
  const auto* mark = reinterpret_cast<const std::uint64_t*>(page + kHeaderUpdateMarkOffset);
  // The acquire load keeps the second load from running ahead of the mark. The writer may still
  // move on between the two, so the result can belong to an update that has since finished.
  const std::size_t at = __atomic_load_n(mark, __ATOMIC_ACQUIRE) == kHeaderUpdatePending
                             ? kHeaderStagedFields + 32
                             : kHeaderNewestSeqOffset;
  return __atomic_load_n(reinterpret_cast<const std::uint64_t*>(page + at), __ATOMIC_ACQUIRE);
}

Status validate_header(const PoolHeader& h, std::uint64_t expected_len) {
  if (h.file_size == 0 || h.file_size != expected_len) return fail(corrupt_ring("invalid file size"));
  if (h.index_offset != kIndexOffset) return fail(corrupt_ring("invalid index offset"));
  if (h.ring_offset < kIndexOffset) return fail(corrupt_ring("invalid ring offset"));
  if (h.ring_offset != kIndexOffset + kIndexSlotSize * h.index_capacity) return fail(corrupt_ring("ring offset mismatch"));
  // The subtraction comes first because a huge stored ring_size could wrap the sum around to
  // expected_len.
  if (h.ring_size > std::numeric_limits<std::uint64_t>::max() - h.ring_offset ||
      h.ring_offset + h.ring_size != expected_len) {
    return fail(corrupt_ring("ring bounds mismatch"));
  }
  if (h.ring_size == 0) return fail(corrupt_ring("ring size is zero"));
  if (h.head >= h.ring_size || h.tail >= h.ring_size || h.tail_next >= h.ring_size) {
    return fail(corrupt_ring("header offset out of range"));
  }
  // A low bit set in any of the three survives the OR: 16 | 24 | 4 is 28, and 28 % 8 is 4.
  if ((h.head | h.tail | h.tail_next) % 8 != 0) return fail(corrupt_ring("header offset not aligned"));
  if (h.oldest_seq != 0 && h.newest_seq < h.oldest_seq) return fail(corrupt_ring("seq bounds inverted"));
  // Equal head and tail are ambiguous alone: retained_bytes reads them as a full ring when
  // oldest_seq is non-zero. With oldest_seq 0 the three offsets must agree.
  if (h.oldest_seq == 0 && !(h.head == h.tail && h.tail == h.tail_next)) {
    return fail(corrupt_ring("empty header offsets mismatch"));
  }
  return {};
}

Result<PoolHeader> load_mapped_header(std::span<const std::uint8_t> bytes) {
  auto h = parse_header(bytes);
  if (!h) return h;
  if (auto ok = validate_header(*h, bytes.size()); !ok) return fail(std::move(ok.error()));
  return h;
}

Result<FrameHeader> decode_frame_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFrameHeaderSize) return fail(corrupt_ring("frame header too small"));
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p, kFrameMagic, 4) != 0) return fail(corrupt_ring("bad frame magic"));
  const std::uint32_t state = load_u32(p + 0x04);
  // Checked before the cast, so that FrameState holds only its four named values. Lengths are left
  // to validate_frame_header.
  if (state >= 4) return fail(corrupt_ring("invalid frame state"));
  FrameHeader f;
  f.state = static_cast<FrameState>(state);
  f.flags = load_u32(p + 0x08);
  f.header_len = load_u32(p + 0x0C);
  f.seq = load_u64(p + 0x10);
  f.time = load_u64(p + 0x18);
  f.payload_len = load_u32(p + 0x20);
  f.payload_len_inv = load_u32(p + 0x24);
  f.reserved = load_u32(p + 0x28);
  return f;
}

Status validate_frame_header(const FrameHeader& f, std::uint64_t ring_size) {
  if (f.header_len != kFrameHeaderSize) return fail(corrupt_ring("unexpected header length"));
  // The stored complement exposes a damaged length: 0x64 must pair with 0xFFFFFF9B. A zeroed pair
  // fails as well, since 0 ^ 0 is 0.
  if ((f.payload_len ^ f.payload_len_inv) != 0xFFFFFFFFu) return fail(corrupt_ring("payload length xor mismatch"));
  if (f.payload_len > max_payload_len(ring_size)) return fail(corrupt_ring("payload length exceeds max"));
  return {};
}

void encode_frame_header(std::uint8_t* out, const FrameHeader& f) {
  std::memcpy(out, kFrameMagic, 4);
  store_u32(out + 0x04, static_cast<std::uint32_t>(f.state));
  store_u32(out + 0x08, f.flags);
  store_u32(out + 0x0C, f.header_len);
  store_u64(out + 0x10, f.seq);
  store_u64(out + 0x18, f.time);
  store_u32(out + 0x20, f.payload_len);
  store_u32(out + 0x24, f.payload_len_inv);
  store_u32(out + 0x28, f.reserved);
  // Zeroes 0x2C up to 0x40, completing the 64 bytes, so no stale ring content stays inside the
  // header.
  std::memset(out + 0x2C, 0, 20);
}

FrameHeader wrap_marker_header() {
  FrameHeader f;
  f.state = FrameState::WrapMarker;
  f.header_len = kFrameHeaderSize;
  // The complement of the zero payload_len, without which validate_frame_header would refuse the
  // marker.
  f.payload_len_inv = 0xFFFFFFFFu;
  return f;
}

}  // namespace tarnwick::core
