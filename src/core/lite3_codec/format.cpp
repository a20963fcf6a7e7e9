/*
 * Reads and writes Lite3 documents, which are B-trees laid out in one byte buffer and linked by
 * 32-bit offsets. Nodes hold up to seven sorted keys, the hash of the name in an object or the
 * index in an array, and each key leads to an entry with the name, if any, and the tagged value.
 * The typed writers check the container, get room from lite3_insert_slot and fill it in. Lookups
 * repeat the writer's probe sequence, and the iterator walks nodes in key order. An insert changes
 * the buffer's first word, which stops iterators started before it.
 */
#include "core/lite3_codec/format.hpp"

#include <bit>
#include <cstring>

// ld32, st32 and put_scalar copy integers and doubles in native byte order, so a big-endian build
// would write a different format.
static_assert(std::endian::native == std::endian::little, "the document format is little-endian");

namespace tarnwick::core {

namespace {

// Node words.
constexpr int kHashWord = 1;
// The low three bits hold the node's own key count; in a container's top node the bits from 6 up
// also hold its total number of elements. With 5 elements in a single node the word is 5 * 64 + 5
// = 325.
constexpr int kMetaWord = 8;
constexpr int kEntryWord = 9;
// Eight child offsets follow the seven entry offsets. Child i leads to the keys below key i, child
// i + 1 to those above it. Offset 0 is the document's root and is not given to a child, so a zero
// first child marks a leaf.
constexpr int kChildWord = 16;
constexpr std::uint32_t kCountMask = 7;
constexpr std::uint32_t kElementUnit = 64;
constexpr int kMaxKeys = 7;
// Hashes tried for one name before giving up. lite3_insert_slot and lite3_find must use the same
// limit and steps, or stored names could become unreachable.
constexpr int kProbes = 128;

// Payload bytes after the tag, indexed by type. For Bytes and String the 4 is only the length
// word; for the containers the 95 is the rest of the top node.
constexpr std::uint8_t kFixedSize[8] = {0, 1, 8, 8, 4, 4, 95, 95};

inline std::uint32_t ld32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void st32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline std::uint32_t word(const std::uint8_t* node, int w) { return ld32(node + 4 * w); }
inline void set_word(std::uint8_t* node, int w, std::uint32_t v) { st32(node + 4 * w, v); }
inline std::uint32_t key_count(const std::uint8_t* node) { return word(node, kMetaWord) & kCountMask; }

// The header keeps two bits for its own width, which leaves 6, 14 or 30 bits for klen, and klen
// counts the NUL. A name of 62 bytes has klen 63 and one header byte; a name of 63 bytes needs
// two. A width of three is not written.
inline std::size_t header_width(std::size_t klen) {
  if (klen < 64) return 1;
  if (klen < 16384) return 2;
  return 4;
}

inline std::size_t align_gap(std::size_t at) { return (4 - (at & 3)) & 3; }

// Writes key header and key (name bytes then NUL) at p.
inline void write_key(std::uint8_t* p, const char* name, std::size_t klen, std::size_t hlen) {
  // For the name id, klen is 3 and hlen is 1, so the header byte is (3 << 2) | 0 = 12, followed by
  // i, d and NUL.
  const std::uint32_t hv = static_cast<std::uint32_t>((klen << 2) | (hlen - 1));
  for (std::size_t i = 0; i < hlen; ++i) p[i] = static_cast<std::uint8_t>(hv >> (8 * i));
  std::memcpy(p + hlen, name, klen - 1);
  p[hlen + klen - 1] = 0;
}

// Reads the key header at e; OutOfBounds when it does not fit.
inline int read_key(const std::uint8_t* buf, std::size_t len, std::size_t e, std::size_t* hlen,
                    std::size_t* klen) {
  if (e >= len) return kLite3OutOfBounds;
  const std::size_t h = (buf[e] & 3u) + 1;
  // Each subtraction here is made only after the part before it is known to fit, so none can wrap.
  if (h > len - e) return kLite3OutOfBounds;
  std::uint32_t hv = buf[e];
  for (std::size_t i = 1; i < h; ++i) hv |= static_cast<std::uint32_t>(buf[e + i]) << (8 * i);
  const std::size_t k = hv >> 2;
  if (k > len - e - h) return kLite3OutOfBounds;
  *hlen = h;
  *klen = k;
  return 0;
}

// Whether n bytes are equal; short names in place rather than by a call.
inline bool same_bytes(const std::uint8_t* a, const char* b, std::size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != static_cast<std::uint8_t>(b[i])) return false;
  }
  return true;
}

// Stored key against the name over min(stored, klen) bytes, NULs included.
inline bool same_key(const std::uint8_t* stored, std::size_t sk, const char* name, std::size_t klen) {
  const std::size_t n = sk < klen ? sk : klen;
  // The caller's name need not end in a NUL, so that byte is not read from it but compared as a
  // literal 0 below. This tells ab from a stored abc: two bytes match, then c is not 0.
  const std::size_t body = n < klen - 1 ? n : klen - 1;
  if (!same_bytes(stored, name, body)) return false;
  return n == body || stored[body] == 0;
}

}  // namespace

const char* lite3_error_text(int code) {
  switch (code) {
    case 0: return "lite3 error 0 (none)";
    case kLite3InvalidArgument: return "lite3 error 22 (invalid argument)";
    case kLite3OutOfBounds: return "lite3 error 14 (out of bounds)";
    case kLite3NoBufferSpace: return "lite3 error 119 (no buffer space)";
    case kLite3BadMessage: return "lite3 error 104 (bad message)";
    case kLite3Io: return "lite3 error 5 (i/o error)";
    case kLite3NotFound: return "lite3 error 2 (not found)";
    default: return "lite3 error (unknown)";
  }
}

std::uint32_t lite3_hash(std::string_view name) {
  std::uint32_t h = 5381;
  for (unsigned char c : name) {
    if (c == 0) break;
    h = h * 33 + c;
  }
  return h;
}

// Puts the name's length, NUL included, in the high half and the hash in the low half, in one
// pass. The name a gives 2 and 5381 * 33 + 97 = 177670. Stopping at the first NUL keeps both
// halves about the same bytes, and lite3_insert_slot stores just that many.
std::uint64_t lite3_key_descriptor(std::string_view name) {
  std::uint32_t h = 5381;
  std::uint64_t n = 0;
  for (unsigned char c : name) {
    if (c == 0) break;
    h = h * 33 + c;
    ++n;
  }
  return ((n + 1) << 32) | h;
}

static int init_root(std::uint8_t* buf, std::size_t* used, std::size_t cap, Lite3Type type) {
  if (cap < kLite3NodeSize) return kLite3InvalidArgument;
  std::memset(buf, 0, kLite3NodeSize);
  buf[0] = static_cast<std::uint8_t>(type);
  *used = kLite3NodeSize;
  return 0;
}

int lite3_init_object(std::uint8_t* buf, std::size_t* used, std::size_t cap) {
  return init_root(buf, used, cap, Lite3Type::Object);
}
int lite3_init_array(std::uint8_t* buf, std::size_t* used, std::size_t cap) {
  return init_root(buf, used, cap, Lite3Type::Array);
}

// Finds or creates the place for one value and returns it in *value. The caller must then write
// the tag and payload bytes, since *used_p already covers them. A null name selects an array,
// where key is the index and no name is stored. Each probe walks down from the container's top
// node and ends in a new leaf entry, in a replaced value, or at another name with the same hash,
// which leads to the next probe. The conditions in check_write must hold on entry.
int lite3_insert_slot(std::uint8_t* buf, std::size_t* used_p, std::size_t ofs, std::size_t cap,
                      const char* name, std::uint64_t key, std::size_t payload,
                      std::uint8_t** value) {
  // The bits above the type byte in the document's first word count inserts, and lite3_iter_step
  // compares that word. The count moves even when the insert then fails, as a split may already
  // have been made.
  st32(buf, ld32(buf) + 256);
  const bool is_object = name != nullptr;
  const std::uint32_t hash = static_cast<std::uint32_t>(key);
  const std::size_t klen = is_object ? static_cast<std::size_t>(key >> 32) : 0;
  const std::size_t hlen = is_object ? header_width(klen) : 0;
  const std::uint8_t type = buf[ofs];
  const bool nested = payload == kLite3ContainerPayload;
  const int probes = is_object ? kProbes : 1;

  for (int i = 0; i < probes; ++i) {
    // For a hash h the keys tried are h, h + 1, h + 4, h + 9 and so on, wrapping at 32 bits. A
    // name takes the first one that no other name holds.
    const std::uint32_t t = hash + static_cast<std::uint32_t>(i) * static_cast<std::uint32_t>(i);
    std::size_t node = ofs;
    std::size_t parent = 0;
    int parent_slot = 0;
    int depth = 0;
    std::size_t found_node = 0;
    int found_slot = -1;

    for (;;) {
      std::uint8_t* n = buf + node;
      // Full nodes are split as the walk reaches them, so a parent on the path has room for the
      // one key a split sends up and the walk need not go back.
      if (key_count(n) == kMaxKeys) {
        const bool top = node == ofs;
        const std::size_t need = top ? 2 * kLite3NodeSize : kLite3NodeSize;
        // Nodes must start at a multiple of 4, so 130 becomes 132. The skipped bytes are not
        // written and keep what the buffer held.
        std::size_t used = (*used_p + 3) & ~std::size_t{3};
        if (cap < need || used > cap - need) return kLite3NoBufferSpace;
        std::size_t split = node;
        if (top) {
          // The top node stays in place (its offset is the container's
          // address); its keys move to a new child, which is then split.
          const std::size_t c = used;
          std::memcpy(buf + c, n, kLite3NodeSize);
          used += kLite3NodeSize;
          std::memset(n + 4 * kHashWord, 0, 4 * 7);
          std::memset(n + 4 * kEntryWord, 0, 4 * 15);
          // Clears the key count but keeps the element total in the upper bits, which belongs to
          // the container and stays in its top node.
          set_word(n, kMetaWord, word(n, kMetaWord) & ~kCountMask);
          set_word(n, kChildWord, static_cast<std::uint32_t>(c));
          parent = node;
          parent_slot = 0;
          split = c;
          depth = 1;
        }
        std::uint8_t* p = buf + parent;
        std::uint8_t* left = buf + split;
        const int v = parent_slot;
        const int pc = static_cast<int>(key_count(p));
        // Opens slot v for the middle key and child v + 1 for the right half; the left half keeps
        // its offset and child slot. With two keys and v = 0, keys 0 and 1 move to 1 and 2, and
        // children 1 and 2 to 2 and 3. Going downwards copies each word before it is overwritten.
        for (int j = pc; j > v; --j) {
          set_word(p, kHashWord + j, word(p, kHashWord + j - 1));
          set_word(p, kEntryWord + j, word(p, kEntryWord + j - 1));
        }
        for (int j = pc + 1; j > v + 1; --j) set_word(p, kChildWord + j, word(p, kChildWord + j - 1));
        const std::size_t s = used;
        std::uint8_t* right = buf + s;
        // Of the keys 10, 20, 30, 40, 50, 60 and 70, the 40 goes up to the parent, 10 to 30 stay
        // on the left and 50 to 70 go to the right.
        set_word(p, kHashWord + v, word(left, kHashWord + 3));
        set_word(p, kEntryWord + v, word(left, kEntryWord + 3));
        set_word(p, kChildWord + v + 1, static_cast<std::uint32_t>(s));
        set_word(p, kMetaWord, word(p, kMetaWord) + 1);
        std::memset(right, 0, kLite3NodeSize);
        right[0] = type;
        set_word(right, kMetaWord, 3);
        for (int j = 0; j < 3; ++j) {
          set_word(right, kHashWord + j, word(left, kHashWord + 4 + j));
          set_word(right, kEntryWord + j, word(left, kEntryWord + 4 + j));
        }
        // In a leaf these words are all zero, so the right half becomes a leaf as well.
        for (int j = 0; j < 4; ++j) set_word(right, kChildWord + j, word(left, kChildWord + 4 + j));
        set_word(left, kMetaWord, 3);
        std::memset(left + 4 * (kHashWord + 3), 0, 4 * 4);
        std::memset(left + 4 * (kEntryWord + 3), 0, 4 * 4);
        std::memset(left + 4 * (kChildWord + 4), 0, 4 * 4);
        // The split is kept from here on even if the new entry then finds no room; the tree stays
        // ordered and only the used length has grown.
        used += kLite3NodeSize;
        *used_p = used;

        // The middle key has left both halves, so a match with it can only be found in the parent.
        const std::uint32_t promoted = word(p, kHashWord + v);
        if (t == promoted) {
          found_node = parent;
          found_slot = v;
          break;
        }
        if (t > promoted) {
          node = s;
          parent_slot = v + 1;
        } else {
          node = split;
          parent_slot = v;
        }
        n = buf + node;
      }

      const int count = static_cast<int>(key_count(n));
      int idx = 0;
      while (idx < count && word(n, kHashWord + idx) < t) ++idx;
      if (idx < count && word(n, kHashWord + idx) == t) {
        found_node = node;
        found_slot = idx;
        break;
      }
      if (word(n, kChildWord) == 0) {
        // Create the entry in this leaf.
        const std::size_t used = *used_p;
        // A container's value is itself a node and must start at a multiple of 4, so the gap goes
        // before the entry. With used = 96 and the name a, 96 + 1 + 2 = 99 gives a gap of 1: the
        // entry starts at 97 and the value at 100.
        const std::size_t gap = nested ? align_gap(used + hlen + klen) : 0;
        const std::size_t size = hlen + klen + 1 + payload;
        // Room is checked before the leaf is changed, and subtracting from cap keeps the sum from
        // wrapping.
        if (cap < size + gap || used > cap - (size + gap)) return kLite3NoBufferSpace;
        for (int j = count; j > idx; --j) {
          set_word(n, kHashWord + j, word(n, kHashWord + j - 1));
          set_word(n, kEntryWord + j, word(n, kEntryWord + j - 1));
        }
        set_word(n, kHashWord + idx, t);
        set_word(n, kMetaWord, word(n, kMetaWord) + 1);
        std::memset(buf + used, 0, gap);
        const std::size_t e = used + gap;
        set_word(n, kEntryWord + idx, static_cast<std::uint32_t>(e));
        set_word(buf + ofs, kMetaWord, word(buf + ofs, kMetaWord) + kElementUnit);
        if (is_object) write_key(buf + e, name, klen, hlen);
        const std::size_t v = e + hlen + klen;
        *value = buf + v;
        *used_p = v + 1 + payload;
        return 0;
      }
      const std::uint32_t child = word(n, kChildWord + idx);
      // Keeps a bad offset from leading the walk out of the written part; the depth limit below
      // ends the walk when offsets form a loop.
      if (child > *used_p - kLite3NodeSize) return kLite3OutOfBounds;
      if (++depth >= kLite3MaxTreeDepth) return kLite3BadMessage;
      parent = node;
      parent_slot = idx;
      node = child;
    }

    // An entry holds this key: same name (replace) or a collision (probe on).
    std::uint8_t* fnode = buf + found_node;
    const std::size_t e = word(fnode, kEntryWord + found_slot);
    const std::size_t used = *used_p;
    std::size_t v = e;
    if (is_object) {
      std::size_t sh = 0, sk = 0;
      if (int rc = read_key(buf, used, e, &sh, &sk); rc != 0) return rc;
      if (sh != hlen) return kLite3InvalidArgument;
      if (!same_key(buf + e + sh, sk, name, klen)) continue;
      v = e + sh + sk;
    }
    std::size_t old_size = 0;
    // For a container this covers only its top node. The rest of a replaced container's tree stays
    // in the buffer as unused bytes.
    if (int rc = lite3_value_size(buf, used, v, &old_size); rc != 0) return rc;
    const std::size_t a = nested ? ((v + 3) & ~std::size_t{3}) : v;
    const std::size_t d = a - v;
    // The tag takes one byte, so the new value fits when payload + 1 is at most the old size less
    // the shift. The string hello takes 1 + 4 + 6 = 11 bytes, so an integer with payload 8 can go
    // in its place and leaves the last two bytes zero.
    if (d <= old_size && payload < old_size - d) {
      if (d > 0) {
        // The key moves along with the value, since a reader expects the value right after the
        // key.
        std::memmove(buf + e + d, buf + e, v - e);
        set_word(fnode, kEntryWord + found_slot, static_cast<std::uint32_t>(e + d));
      }
      std::memset(buf + a, 0, v + old_size - a);
      *value = buf + a;
      return 0;
    }
    const std::size_t gap = nested ? align_gap(used + hlen + klen) : 0;
    const std::size_t size = hlen + klen + 1 + payload;
    // Tested before the old entry is wiped, so a full buffer leaves the old value readable.
    if (cap < size + gap || used > cap - (size + gap)) return kLite3NoBufferSpace;
    std::memset(buf + e, 0, v + old_size - e);
    std::memset(buf + used, 0, gap);
    const std::size_t ne = used + gap;
    // Only the offset changes; the hash slot and the element total stay, because the key is
    // already counted.
    set_word(fnode, kEntryWord + found_slot, static_cast<std::uint32_t>(ne));
    if (is_object) write_key(buf + ne, name, klen, hlen);
    const std::size_t nv = ne + hlen + klen;
    *value = buf + nv;
    *used_p = nv + 1 + payload;
    return 0;
  }
  // Reached only when all 128 probes meet other names.
  return kLite3InvalidArgument;
}

namespace {

// The body of lite3_value_size, inlined into the iterator and the lookup.
inline int value_size(const std::uint8_t* buf, std::size_t len, std::size_t v, std::size_t* out) {
  if (v >= len) return kLite3OutOfBounds;
  const std::uint8_t type = buf[v];
  if (type > 7) return kLite3InvalidArgument;
  std::size_t size = 1 + std::size_t{kFixedSize[type]};
  if (size > len - v) return kLite3OutOfBounds;
  if (type == static_cast<std::uint8_t>(Lite3Type::Bytes) ||
      type == static_cast<std::uint8_t>(Lite3Type::String)) {
    const std::size_t n = ld32(buf + v + 1);
    // Compared with what is left rather than added to v, so a huge length cannot wrap.
    if (n > len - v - size) return kLite3OutOfBounds;
    size += n;
  }
  *out = size;
  return 0;
}

}  // namespace

int lite3_value_size(const std::uint8_t* buf, std::size_t len, std::size_t v, std::size_t* out) {
  return value_size(buf, len, v, out);
}

namespace {

// Checks common to every typed write.
inline int check_write(const std::uint8_t* buf, std::size_t used, std::size_t ofs, std::size_t cap,
                       Lite3Type want) {
  if (cap > kLite3MaxSize || cap < used || used < kLite3NodeSize || ofs > used - kLite3NodeSize ||
      buf[ofs] != static_cast<std::uint8_t>(want))
    return kLite3InvalidArgument;
  return 0;
}

inline int member_slot(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                       std::string_view name, std::size_t payload, std::uint8_t** value) {
  // lite3_insert_slot takes a null name to mean an array, so a view without data is refused; an
  // empty name with data is stored with klen 1.
  if (name.data() == nullptr) return kLite3InvalidArgument;
  if (int rc = check_write(buf, *used, ofs, cap, Lite3Type::Object); rc != 0) return rc;
  return lite3_insert_slot(buf, used, ofs, cap, name.data(), lite3_key_descriptor(name), payload,
                           value);
}

inline int element_slot(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                        std::size_t payload, std::uint8_t** value) {
  if (int rc = check_write(buf, *used, ofs, cap, Lite3Type::Array); rc != 0) return rc;
  // The element count is the next free index, so elements are appended and an array's keys run 0,
  // 1, 2 without collisions.
  const std::uint64_t index = word(buf + ofs, kMetaWord) >> 6;
  return lite3_insert_slot(buf, used, ofs, cap, nullptr, index, payload, value);
}

inline void put_scalar(std::uint8_t* v, Lite3Type type, const void* data, std::size_t n) {
  v[0] = static_cast<std::uint8_t>(type);
  if (n) std::memcpy(v + 1, data, n);
}

// For text the length word counts the final NUL: abc gives 4 and a payload of 4 + 3 + 1 = 8, which
// is the s.size() + 5 the string writers ask for. Bytes have no NUL and ask for n + 4.
inline void put_counted(std::uint8_t* v, Lite3Type type, const void* data, std::size_t n,
                        bool nul) {
  v[0] = static_cast<std::uint8_t>(type);
  st32(v + 1, static_cast<std::uint32_t>(n + (nul ? 1 : 0)));
  if (n) std::memcpy(v + 5, data, n);
  if (nul) v[5 + n] = 0;
}

// Returns an offset, not a pointer, for use as ofs when the new container is filled. The zeroed
// node reads as an empty leaf.
inline std::size_t put_node(std::uint8_t* buf, std::uint8_t* v, Lite3Type type) {
  std::memset(v, 0, kLite3NodeSize);
  v[0] = static_cast<std::uint8_t>(type);
  return static_cast<std::size_t>(v - buf);
}

}  // namespace

// Shared body of the member writers. It uses their parameters by name and returns from them on
// failure, before anything is written through v. The payload must match what the call writes,
// because the slot is sized by it alone.
#define TARNWICK_MEMBER(call, payload)                                                  \
  std::uint8_t* v = nullptr;                                                             \
  if (int rc = member_slot(buf, used, ofs, cap, name, payload, &v); rc != 0) return rc; \
  call;                                                                                  \
  return 0

#define TARNWICK_ELEMENT(call, payload)                                                 \
  std::uint8_t* v = nullptr;                                                             \
  if (int rc = element_slot(buf, used, ofs, cap, payload, &v); rc != 0) return rc;      \
  call;                                                                                  \
  return 0

int lite3_put_null_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                          std::string_view name) {
  TARNWICK_MEMBER(put_scalar(v, Lite3Type::Null, nullptr, 0), 0);
}
int lite3_put_bool_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                          std::string_view name, bool b) {
  const std::uint8_t byte = b ? 1 : 0;
  TARNWICK_MEMBER(put_scalar(v, Lite3Type::Bool, &byte, 1), 1);
}
int lite3_put_i64_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                         std::string_view name, std::int64_t x) {
  TARNWICK_MEMBER(put_scalar(v, Lite3Type::I64, &x, 8), 8);
}
int lite3_put_f64_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                         std::string_view name, double x) {
  TARNWICK_MEMBER(put_scalar(v, Lite3Type::F64, &x, 8), 8);
}
int lite3_put_string_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                            std::string_view name, std::string_view s) {
  TARNWICK_MEMBER(put_counted(v, Lite3Type::String, s.data(), s.size(), true), s.size() + 5);
}
int lite3_put_bytes_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                           std::string_view name, const std::uint8_t* b, std::size_t n) {
  TARNWICK_MEMBER(put_counted(v, Lite3Type::Bytes, b, n, false), n + 4);
}
int lite3_put_object_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                            std::string_view name, std::size_t* child) {
  TARNWICK_MEMBER(*child = put_node(buf, v, Lite3Type::Object), kLite3ContainerPayload);
}
int lite3_put_array_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                           std::string_view name, std::size_t* child) {
  TARNWICK_MEMBER(*child = put_node(buf, v, Lite3Type::Array), kLite3ContainerPayload);
}

int lite3_push_null_element(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap) {
  TARNWICK_ELEMENT(put_scalar(v, Lite3Type::Null, nullptr, 0), 0);
}
int lite3_push_bool_element(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                            bool b) {
  const std::uint8_t byte = b ? 1 : 0;
  TARNWICK_ELEMENT(put_scalar(v, Lite3Type::Bool, &byte, 1), 1);
}
int lite3_push_i64_element(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                           std::int64_t x) {
  TARNWICK_ELEMENT(put_scalar(v, Lite3Type::I64, &x, 8), 8);
}
int lite3_push_f64_element(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                           double x) {
  TARNWICK_ELEMENT(put_scalar(v, Lite3Type::F64, &x, 8), 8);
}
int lite3_push_string_element(std::uint8_t* buf, std::size_t* used, std::size_t ofs,
                              std::size_t cap, std::string_view s) {
  TARNWICK_ELEMENT(put_counted(v, Lite3Type::String, s.data(), s.size(), true), s.size() + 5);
}
int lite3_push_object_element(std::uint8_t* buf, std::size_t* used, std::size_t ofs,
                              std::size_t cap, std::size_t* child) {
  TARNWICK_ELEMENT(*child = put_node(buf, v, Lite3Type::Object), kLite3ContainerPayload);
}
int lite3_push_array_element(std::uint8_t* buf, std::size_t* used, std::size_t ofs,
                             std::size_t cap, std::size_t* child) {
  TARNWICK_ELEMENT(*child = put_node(buf, v, Lite3Type::Array), kLite3ContainerPayload);
}

#undef TARNWICK_MEMBER
#undef TARNWICK_ELEMENT

// Follows the same path as lite3_insert_slot but changes nothing. On success the value at *value
// lies wholly inside len. Only the range of ofs is checked here; that it is a container of the
// right kind is up to the caller, as in find_name and find_index.
int lite3_find(const std::uint8_t* buf, std::size_t len, std::size_t ofs, const char* name,
               std::uint64_t key, const std::uint8_t** value) {
  if (len < kLite3NodeSize || ofs > len - kLite3NodeSize) return kLite3InvalidArgument;
  const bool is_object = name != nullptr;
  const std::uint32_t hash = static_cast<std::uint32_t>(key);
  const std::size_t klen = is_object ? static_cast<std::size_t>(key >> 32) : 0;
  const std::size_t hlen = is_object ? header_width(klen) : 0;
  const int probes = is_object ? kProbes : 1;
  for (int i = 0; i < probes; ++i) {
    const std::uint32_t t = hash + static_cast<std::uint32_t>(i) * static_cast<std::uint32_t>(i);
    std::size_t node = ofs;
    int depth = 0;
    for (;;) {
      const std::uint8_t* n = buf + node;
      const int count = static_cast<int>(key_count(n));
      int idx = 0;
      while (idx < count && word(n, kHashWord + idx) < t) ++idx;
      if (idx < count && word(n, kHashWord + idx) == t) {
        const std::size_t e = word(n, kEntryWord + idx);
        std::size_t v = e;
        if (is_object) {
          std::size_t sh = 0, sk = 0;
          if (int rc = read_key(buf, len, e, &sh, &sk); rc != 0) return rc;
          if (sh != hlen) return kLite3InvalidArgument;
          if (!same_key(buf + e + sh, sk, name, klen)) break;  // next probe
          v = e + sh + sk;
        }
        std::size_t size = 0;
        if (int rc = value_size(buf, len, v, &size); rc != 0) return rc;
        *value = buf + v;
        return 0;
      }
      // An insert takes the first free hash of the sequence and no code here removes a key, so the
      // first absent hash proves that the name is not stored.
      if (word(n, kChildWord) == 0) return kLite3NotFound;
      const std::uint32_t child = word(n, kChildWord + idx);
      if (child > len - kLite3NodeSize) return kLite3OutOfBounds;
      if (++depth >= kLite3MaxTreeDepth) return kLite3BadMessage;
      node = child;
    }
  }
  return kLite3InvalidArgument;
}

namespace {

// The name's bytes before its first NUL, within the stored `sk`: most
// names are short, and a call per name costs more than the loop.
inline std::size_t name_length(const char* key, std::size_t sk) {
  if (sk > 16) return ::strnlen(key, sk);
  std::size_t n = 0;
  while (n < sk && key[n] != 0) ++n;
  return n;
}

// Follows child[0] from it->node[it->depth] down to the leftmost leaf.
inline int descend_left(const std::uint8_t* buf, std::size_t len, Lite3Iter* it) {
  for (;;) {
    // On the first turn this is the child at the current position, which after a step lies just
    // right of the key already given. Below it the positions are 0, so the walk ends at the
    // smallest key of that subtree.
    const std::uint32_t child = word(buf + it->node[it->depth], kChildWord + it->pos[it->depth]);
    if (child == 0) return 0;
    if (it->depth + 1 >= kLite3MaxTreeDepth) return kLite3BadMessage;
    if (child > len - kLite3NodeSize) return kLite3OutOfBounds;
    ++it->depth;
    it->node[it->depth] = child;
    it->pos[it->depth] = 0;
  }
}

}  // namespace

// Places the iterator at the smallest key, so an object's members come out in hash order and an
// array's elements by index. The buffer's first word is remembered so that a later insert is
// noticed.
int lite3_iter_start(const std::uint8_t* buf, std::size_t len, std::size_t ofs, Lite3Iter* it) {
  if (len < kLite3NodeSize || ofs > len - kLite3NodeSize) return kLite3InvalidArgument;
  const std::uint8_t type = buf[ofs];
  if (type != static_cast<std::uint8_t>(Lite3Type::Object) &&
      type != static_cast<std::uint8_t>(Lite3Type::Array))
    return kLite3InvalidArgument;
  it->generation = ld32(buf);
  it->depth = 0;
  it->node[0] = static_cast<std::uint32_t>(ofs);
  it->pos[0] = 0;
  return descend_left(buf, len, it);
}

// Returns 1 with one item, 0 at the end, or a negated error code. key and value_ofs may be null;
// without value_ofs the value's bounds are not checked. The iterator already stands on the next
// item when this returns.
int lite3_iter_step(const std::uint8_t* buf, std::size_t len, Lite3Iter* it, Lite3KeyRef* key,
                    std::size_t* value_ofs) {
  if (ld32(buf) != it->generation) return -kLite3InvalidArgument;
  const std::uint8_t* n = buf + it->node[it->depth];
  const std::uint8_t type = n[0];
  if (type != static_cast<std::uint8_t>(Lite3Type::Object) &&
      type != static_cast<std::uint8_t>(Lite3Type::Array))
    return -kLite3InvalidArgument;
  // A node without keys below the top (only in damaged documents) is left
  // at once rather than read past its count.
  while (it->depth > 0 && it->pos[it->depth] >= key_count(buf + it->node[it->depth])) --it->depth;
  n = buf + it->node[it->depth];
  const std::uint32_t pos = it->pos[it->depth];
  if (pos >= key_count(n)) return 0;

  const std::size_t e = word(n, kEntryWord + static_cast<int>(pos));
  std::size_t v = e;
  if (type == static_cast<std::uint8_t>(Lite3Type::Object)) {
    std::size_t sh = 0, sk = 0;
    if (int rc = read_key(buf, len, e, &sh, &sk); rc != 0) return -rc;
    if (key) {
      key->generation = it->generation;
      key->key = reinterpret_cast<const char*>(buf + e + sh);
      key->size = static_cast<std::uint32_t>(name_length(key->key, sk));
    }
    v = e + sh + sk;
  }
  if (value_ofs) {
    std::size_t size = 0;
    if (int rc = value_size(buf, len, v, &size); rc != 0) return -rc;
    *value_ofs = v;
  }

  // A node with keys A and B is read as child 0, A, child 1, B, child 2. So the walk first goes
  // down right of the key just given, then climbs out of nodes with no keys left.
  ++it->pos[it->depth];
  if (int rc = descend_left(buf, len, it); rc != 0) return -rc;
  while (it->depth > 0 && it->pos[it->depth] >= key_count(buf + it->node[it->depth])) --it->depth;
  const std::uint8_t* next = buf + it->node[it->depth];
  if (it->pos[it->depth] < key_count(next)) {
    const std::uint32_t ne = word(next, kEntryWord + it->pos[it->depth]);
    // Only a hint to load the next entry early; its offset has not been validated yet, hence the
    // test against len.
    if (ne < len) __builtin_prefetch(buf + ne);
  }
  return 1;
}

namespace {

// The length is compared with the node size before the subtraction. The address itself must be a
// multiple of 4, not just the offset.
bool view_ok(const std::uint8_t* buf, std::size_t len, std::size_t ofs) {
  return len <= kLite3MaxSize && len >= kLite3NodeSize && ofs <= len - kLite3NodeSize &&
         (reinterpret_cast<std::uintptr_t>(buf + ofs) & 3u) == 0;
}

// `budget` bounds the items visited in the whole tree by the document's
// length, so shared subtrees in a forged document cannot multiply the work.
int validate(const std::uint8_t* buf, std::size_t len, std::size_t ofs, int depth,
             std::size_t& budget) {
  if (depth < 0 || depth >= kLite3MaxNesting || !view_ok(buf, len, ofs))
    return kLite3InvalidArgument;
  const std::uint8_t type = buf[ofs];
  if (type != static_cast<std::uint8_t>(Lite3Type::Object) &&
      type != static_cast<std::uint8_t>(Lite3Type::Array))
    return kLite3InvalidArgument;
  const bool is_object = type == static_cast<std::uint8_t>(Lite3Type::Object);
  Lite3Iter it;
  if (int rc = lite3_iter_start(buf, len, ofs, &it); rc != 0) return rc;
  for (;;) {
    Lite3KeyRef key{};
    std::size_t v = 0;
    // The step has checked the bounds of key and value, so both may be read below. What this loop
    // adds is the final NUL of names and strings, and the nested containers.
    const int r = lite3_iter_step(buf, len, &it, &key, &v);
    if (r < 0) return -r;
    if (r == 0) return 0;
    if (budget == 0) return kLite3InvalidArgument;
    --budget;
    if (is_object) {
      const std::size_t k = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(key.key) - buf);
      // v is the first byte after the stored name, so the byte before it must be the name's NUL. k
      // equals v when the stored length is 0, which leaves no room for a NUL.
      if (k >= len || k >= v || buf[v - 1] != 0) return kLite3InvalidArgument;
    }
    const std::uint8_t vt = buf[v];
    if (vt == static_cast<std::uint8_t>(Lite3Type::Object) ||
        vt == static_cast<std::uint8_t>(Lite3Type::Array)) {
      if (int rc = validate(buf, len, v, depth + 1, budget); rc != 0) return rc;
    } else if (vt == static_cast<std::uint8_t>(Lite3Type::String)) {
      const std::uint32_t n = ld32(buf + v + 1);
      // The length word includes the NUL, so even an empty string has a length of 1.
      if (n < 1 || buf[v + 5 + n - 1] != 0) return kLite3InvalidArgument;
    }
  }
}

}  // namespace

int lite3_validate_tree(const std::uint8_t* buf, std::size_t len, std::size_t ofs, int depth) {
  // An item has at least a tag byte of its own, so a document without shared parts cannot use up a
  // budget of len.
  std::size_t budget = len;
  return validate(buf, len, ofs, depth, budget);
}

Lite3Type lite3_root_kind(const std::uint8_t* buf, std::size_t len) {
  // Only the tag is looked at, so a root that is no container is returned as it stands; a tag
  // above 7 gives None.
  if (!view_ok(buf, len, 0) || buf[0] > 7) return Lite3Type::None;
  return static_cast<Lite3Type>(buf[0]);
}

namespace {

inline int check_container(const std::uint8_t* buf, std::size_t len, std::size_t ofs, Lite3Type want) {
  if (!view_ok(buf, len, ofs) || buf[ofs] != static_cast<std::uint8_t>(want)) return kLite3InvalidArgument;
  return 0;
}

inline int find_name(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                     std::string_view name, const std::uint8_t** value) {
  if (name.data() == nullptr) return kLite3InvalidArgument;
  if (int rc = check_container(buf, len, ofs, Lite3Type::Object); rc != 0) return rc;
  return lite3_find(buf, len, ofs, name.data(), lite3_key_descriptor(name), value);
}

inline int find_index(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                      std::uint32_t index, const std::uint8_t** value) {
  if (int rc = check_container(buf, len, ofs, Lite3Type::Array); rc != 0) return rc;
  // An index past the stored count is refused before the tree is searched.
  if (index >= (word(buf + ofs, kMetaWord) >> 6)) return kLite3InvalidArgument;
  return lite3_find(buf, len, ofs, nullptr, index, value);
}

}  // namespace

Lite3Type lite3_member_kind(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                            std::string_view name) {
  const std::uint8_t* v = nullptr;
  // An absent name, a wrong container and damaged data all give None.
  if (find_name(buf, len, ofs, name, &v) != 0) return Lite3Type::None;
  return static_cast<Lite3Type>(*v);
}

// The offset is that of the value's tag. For a container this is also its top node, so it serves
// as ofs in the next call.
int lite3_find_member(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                      std::string_view name, std::size_t* value_ofs) {
  const std::uint8_t* v = nullptr;
  if (int rc = find_name(buf, len, ofs, name, &v); rc != 0) return rc;
  *value_ofs = static_cast<std::size_t>(v - buf);
  return 0;
}

// Reads the stored total without walking the tree, so it is only as good as the document.
int lite3_container_len(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                        std::uint32_t* count) {
  if (!view_ok(buf, len, ofs)) return kLite3InvalidArgument;
  if (buf[ofs] != static_cast<std::uint8_t>(Lite3Type::Object) &&
      buf[ofs] != static_cast<std::uint8_t>(Lite3Type::Array))
    return kLite3InvalidArgument;
  *count = word(buf + ofs, kMetaWord) >> 6;
  return 0;
}

int lite3_element_kind(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                       std::uint32_t index, Lite3Type* type) {
  const std::uint8_t* v = nullptr;
  if (int rc = find_index(buf, len, ofs, index, &v); rc != 0) return rc;
  *type = static_cast<Lite3Type>(*v);
  return 0;
}

int lite3_element_text(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                       std::uint32_t index, const char** text, std::size_t* text_len) {
  const std::uint8_t* v = nullptr;
  if (int rc = find_index(buf, len, ofs, index, &v); rc != 0) return rc;
  if (*v != static_cast<std::uint8_t>(Lite3Type::String)) return kLite3InvalidArgument;
  const std::uint32_t n = ld32(v + 1);  // in bounds: lite3_find checked the value
  // Testing n first keeps the index from falling before the text. The result points into buf, and
  // its length leaves out the NUL.
  if (n < 1 || v[5 + n - 1] != 0) return kLite3InvalidArgument;
  *text = reinterpret_cast<const char*>(v + 5);
  *text_len = n - 1;
  return 0;
}

}  // namespace tarnwick::core
