// Lite3 documents: a little-endian byte buffer holding a tree of containers,
// each a B-tree of fixed 96-byte nodes keyed by 32-bit name hashes (objects)
// or element indexes (arrays). Entries are only ever appended, so a reader can
// work in place on a mapped pool frame.
//
// Flat interface: plain structures, caller buffers, and an int status: 0,
// or the failure's code (kLite3...), which the call returns and nothing
// keeps. The iterator step gives 1 with an item and the negated code on
// failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::core {

enum class Lite3Type : std::uint8_t {
  Null = 0,
  Bool = 1,
  I64 = 2,
  F64 = 3,
  Bytes = 4,
  String = 5,
  Object = 6,
  Array = 7,
  None = 8,  // query results only: there is no value
};

// Fixed codes, the same on every platform (not <cerrno>, which differs).
inline constexpr int kLite3InvalidArgument = 22;
inline constexpr int kLite3OutOfBounds = 14;
inline constexpr int kLite3NoBufferSpace = 119;
inline constexpr int kLite3BadMessage = 104;
inline constexpr int kLite3Io = 5;
inline constexpr int kLite3NotFound = 2;

inline constexpr std::size_t kLite3NodeSize = 96;
inline constexpr std::size_t kLite3MaxSize = 0xFFFFFFFFu;
inline constexpr int kLite3MaxTreeDepth = 10;      // B-tree nodes per container
inline constexpr int kLite3MaxNesting = 32;        // container levels 0..31
inline constexpr std::size_t kLite3ContainerPayload = 95;

// "lite3 error 104 (bad message)": our own text for a code.
const char* lite3_error_text(int code);

// 32-bit djb2 over the name up to its first NUL.
std::uint32_t lite3_hash(std::string_view name);
// (klen << 32) | hash, klen = name length up to its first NUL, plus one.
std::uint64_t lite3_key_descriptor(std::string_view name);

int lite3_init_object(std::uint8_t* buf, std::size_t* used, std::size_t cap);
int lite3_init_array(std::uint8_t* buf, std::size_t* used, std::size_t cap);

// Finds or creates the entry for `name` (objects; name cut at its first NUL)
// or the index in `key` (arrays, name empty and null) in the container at
// `ofs` and reserves 1 + payload bytes for its value; *value receives the
// address of the type byte. Payload 95 means a nested container (aligned).
int lite3_insert_slot(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                      const char* name, std::uint64_t key, std::size_t payload,
                      std::uint8_t** value);

// Typed writes. Members take the name; elements append at the current count.
int lite3_put_null_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                          std::string_view name);
int lite3_put_bool_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                          std::string_view name, bool v);
int lite3_put_i64_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                         std::string_view name, std::int64_t v);
int lite3_put_f64_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                         std::string_view name, double v);
int lite3_put_string_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                            std::string_view name, std::string_view v);
int lite3_put_bytes_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                           std::string_view name, const std::uint8_t* v, std::size_t n);
int lite3_put_object_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                            std::string_view name, std::size_t* child);
int lite3_put_array_member(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                           std::string_view name, std::size_t* child);

int lite3_push_null_element(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap);
int lite3_push_bool_element(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                            bool v);
int lite3_push_i64_element(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                           std::int64_t v);
int lite3_push_f64_element(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                           double v);
int lite3_push_string_element(std::uint8_t* buf, std::size_t* used, std::size_t ofs,
                              std::size_t cap, std::string_view v);
int lite3_push_object_element(std::uint8_t* buf, std::size_t* used, std::size_t ofs,
                              std::size_t cap, std::size_t* child);
int lite3_push_array_element(std::uint8_t* buf, std::size_t* used, std::size_t ofs,
                             std::size_t cap, std::size_t* child);

// Looks up a member (name given) or an element (name null, key = index);
// *value receives the address of the value's type byte, checked to lie
// within the document.
int lite3_find(const std::uint8_t* buf, std::size_t len, std::size_t ofs, const char* name,
               std::uint64_t key, const std::uint8_t** value);

struct Lite3Iter {
  std::uint32_t generation;
  std::uint32_t node[kLite3MaxTreeDepth];
  std::uint8_t depth;
  std::uint8_t pos[kLite3MaxTreeDepth];
};

// A member name handed out by the iterator; valid while the document's first
// word still equals `generation`.
struct Lite3KeyRef {
  std::uint32_t generation;
  const char* key;    // NUL-terminated text inside the document
  std::uint32_t size;  // bytes before the key's first NUL
};

// In-order walk: object members by stored key, array elements by index.
int lite3_iter_start(const std::uint8_t* buf, std::size_t len, std::size_t ofs, Lite3Iter* it);
// 1 with an item, 0 at the end, minus the code on failure. Either out may be
// null.
int lite3_iter_step(const std::uint8_t* buf, std::size_t len, Lite3Iter* it, Lite3KeyRef* key,
                    std::size_t* value_ofs);

// Checks the container at `ofs` and everything below it; depth 0 outermost.
int lite3_validate_tree(const std::uint8_t* buf, std::size_t len, std::size_t ofs, int depth);

// Queries over a read-only view (4-aligned start). The kinds are None when
// the value cannot be read, whatever the reason.
Lite3Type lite3_root_kind(const std::uint8_t* buf, std::size_t len);
Lite3Type lite3_member_kind(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                            std::string_view name);
int lite3_find_member(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                      std::string_view name, std::size_t* value_ofs);
int lite3_container_len(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                        std::uint32_t* count);
int lite3_element_kind(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                       std::uint32_t index, Lite3Type* type);
int lite3_element_text(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                       std::uint32_t index, const char** text, std::size_t* text_len);

// Size of the value at `v` (type byte included) into *size, or the code
// when it is not readable within [buf, buf + len).
int lite3_value_size(const std::uint8_t* buf, std::size_t len, std::size_t v, std::size_t* size);

}  // namespace tarnwick::core
