// A reader of DER encodings: one element at a time, definite minimal
// lengths only, every element inside the one that encloses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnwick::api {

// One DER element: its tag, its whole encoding and its content.
struct DerElement {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> whole;
  std::span<const std::uint8_t> content;
};

// The element at the start of `in`, with a definite minimal length whose
// header and content lie wholly inside `in`; nothing otherwise.
inline std::optional<DerElement> read_der_element(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return std::nullopt;
  std::size_t header = 2;
  std::uint64_t length = in[1];
  if (length >= 0x80) {
    const std::size_t octets = length - 0x80;
    if (octets < 1 || octets > 8 || in.size() < 2 + octets || in[2] == 0) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = length << 8 | in[2 + i];
    if (length < 0x80) return std::nullopt;
    header += octets;
  }
  if (length > in.size() - header) return std::nullopt;
  const auto size = static_cast<std::size_t>(length);
  return DerElement{in[0], in.first(header + size), in.subspan(header, size)};
}

// Reads the elements of a content one after another.
class DerCursor {
 public:
  explicit DerCursor(std::span<const std::uint8_t> content) : rest_(content) {}
  std::optional<DerElement> next() {
    auto e = read_der_element(rest_);
    if (e) rest_ = rest_.subspan(e->whole.size());
    return e;
  }
  // The next element when it carries `tag`.
  std::optional<DerElement> next(std::uint8_t tag) {
    auto e = next();
    if (!e || e->tag != tag) return std::nullopt;
    return e;
  }
  bool at_end() const { return rest_.empty(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (rest_.empty()) return std::nullopt;
    return rest_[0];
  }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace tarnwick::api
