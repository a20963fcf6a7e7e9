// The message layer's view of Lite3: encode JSON text into an owned
// document, write a document back as JSON text, and read members and
// elements, with failures as Error records (Usage when encoding, Corrupt
// when reading).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/lite3_codec/format.hpp"
#include "core/lite3_codec/json.hpp"

namespace tarnwick::core {

inline constexpr std::size_t kLite3MaxJsonText = 134217728;  // 128 MiB
inline constexpr std::size_t kLite3MinBuffer = 256;

// An owned document in a zero-filled buffer (16-aligned); size() is the
// used length, capacity() the buffer size that succeeded.
class Lite3Doc {
 public:
  Lite3Doc() = default;
  Lite3Doc(Lite3Doc&&) noexcept = default;
  Lite3Doc& operator=(Lite3Doc&&) noexcept = default;

  const std::uint8_t* data() const { return buf_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::span<const std::uint8_t> bytes() const { return {buf_.get(), size_}; }
  bool empty() const { return size_ == 0; }

  // For encoders that write in place: a zero-filled buffer of at least
  // `capacity` bytes, the old one when it is large enough; null when no
  // memory could be had. The document is empty until set_size.
  std::uint8_t* reset(std::size_t capacity);
  // The used length after a write; 0 after a failed one, whose bytes
  // (the first `written`) are zeroed for the next use.
  void set_size(std::size_t used) { size_ = used; }
  void discard(std::size_t written);

 private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t[], Free> buf_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A read-only document: an owned Lite3Doc, a copy, or a frame in a mapped
// pool file. The start must be a multiple of 4.
struct Lite3View {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  Lite3View() = default;
  Lite3View(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
  Lite3View(std::span<const std::uint8_t> s) : data(s.data()), size(s.size()) {}
  Lite3View(const Lite3Doc& doc) : data(doc.data()), size(doc.size()) {}
};

// The one way to read bytes that may start anywhere (a buffer of input,
// one of several payloads kept side by side): the bytes themselves when
// their start is a multiple of 4, else a copy kept here until the next call.
class AlignedLite3 {
 public:
  Lite3View view(std::span<const std::uint8_t> bytes);

 private:
  std::vector<std::uint8_t> copy_;  // operator new aligns it for any scalar
};

// JSON text (one object or array) to a new document.
Result<Lite3Doc> encode_json_as_lite3(std::string_view json);
// The same into `reuse`, keeping its buffer when it is large enough, and
// reading with `reader`: no allocation once both have grown. On failure
// `reuse` is empty.
Status encode_json_as_lite3(std::string_view json, Lite3Doc& reuse, Lite3JsonReader& reader);
// The same with a reader of its own (for one-off callers).
Status encode_json_as_lite3(std::string_view json, Lite3Doc& reuse);

// The container at `offset` as JSON text, members in name order.
Result<std::string> lite3_to_json_text(Lite3View view, std::uint32_t offset, bool pretty = false);
// Compact text appended to `out` (left unchanged on failure); same checks.
Status append_lite3_json_text(Lite3View view, std::uint32_t offset, std::string& out);

// Whether append_lite3_json_text would succeed, without the text: its
// error when it would not.
Status check_lite3_json_text(Lite3View view, std::uint32_t offset);

// A NUL-terminated copy of a name; a name containing NUL is refused.
Result<std::string> lite3_key(std::string_view name);

Result<std::uint32_t> find_member_offset(Lite3View view, std::uint32_t object_offset,
                                         std::string_view name);
Result<std::uint32_t> root_member_offset(Lite3View view, std::string_view name);
Result<std::uint32_t> member_offset(Lite3View view, std::uint32_t object_offset,
                                    std::string_view name);
Result<Lite3Type> member_kind(Lite3View view, std::uint32_t object_offset, std::string_view name);
// Elements of an array, or members of an object.
Result<std::uint32_t> array_len(Lite3View view, std::uint32_t container_offset);
Result<Lite3Type> array_element_kind(Lite3View view, std::uint32_t array_offset,
                                     std::uint32_t index);
Result<std::string> array_element_string(Lite3View view, std::uint32_t array_offset,
                                         std::uint32_t index);

// The cause text for a codec code, e.g. "lite3 error 104 (bad message)".
std::shared_ptr<const IoCause> lite3_error_cause(int code);

}  // namespace tarnwick::core
