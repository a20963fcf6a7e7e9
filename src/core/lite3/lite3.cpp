/*
 * Wraps the Lite3 codec for the message layer, turning its integer codes into Error records and
 * its raw buffers into owned or borrowed documents. Encoding parses the JSON text once, then
 * builds into a Lite3Doc whose buffer is doubled until the result fits. Reading starts at offset
 * 0, the root container; find_member_offset gives the offset of a value, and when that value is a
 * container the offset can be passed to the next call.
 */
#include "core/lite3/lite3.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/lite3_codec/json.hpp"
#include "core/utf8.hpp"

namespace tarnwick::core {

void Lite3Doc::Free::operator()(std::uint8_t* p) const { std::free(p); }

std::shared_ptr<const IoCause> lite3_error_cause(int code) {
  return std::make_shared<IoCause>(code, lite3_error_text(code));
}

namespace {

Error nul_error(std::string_view what, std::size_t at) {
  return Error(ErrorKind::Usage)
      .with_message(what)
      .with_nul_source("nul byte found in provided data at position: " + std::to_string(at));
}

// The codec's hash stops at the first NUL, so without this check a name made of a, NUL and b would
// be looked up as plain a. For that name the error reports position 1.
Status check_name(std::string_view name) {
  if (const void* p = std::memchr(name.data(), 0, name.size()))
    return fail(nul_error("key contains null",
                          static_cast<std::size_t>(static_cast<const char*>(p) - name.data())));
  return {};
}

Error corrupt_lite3(std::string_view message) { return Error(ErrorKind::Corrupt).with_message(message); }

Error undecodable() { return corrupt_lite3("failed to decode lite3"); }

}  // namespace

// Relies on the bytes past size_ being zero already, so a kept buffer is cleared only over its
// used part. A writer must therefore report its full extent through set_size or discard before the
// next reset. Old contents are not carried over to a larger buffer.
std::uint8_t* Lite3Doc::reset(std::size_t capacity) {
  if (buf_ && capacity_ >= capacity) {
    std::memset(buf_.get(), 0, size_);
  } else {
    buf_.reset(static_cast<std::uint8_t*>(std::calloc(capacity, 1)));
    // When calloc fails the old buffer is gone too, so capacity_ drops to 0 to match the null
    // buf_.
    capacity_ = buf_ ? capacity : 0;
  }
  size_ = 0;
  return buf_.get();
}

Lite3View AlignedLite3::view(std::span<const std::uint8_t> bytes) {
  // The codec's container reads refuse an address that is not a multiple of 4, so only such input
  // is copied.
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % 4 == 0) return Lite3View(bytes);
  copy_.assign(bytes.begin(), bytes.end());
  return Lite3View(copy_.data(), copy_.size());
}

void Lite3Doc::discard(std::size_t written) {
  if (buf_) std::memset(buf_.get(), 0, std::min(written, capacity_));
  size_ = 0;
}

Status encode_json_as_lite3(std::string_view json, Lite3Doc& doc, Lite3JsonReader& reader) {
  // The buffer must read as zero wherever the new document leaves gaps.
  doc.discard(doc.size());
  if (const void* p = std::memchr(json.data(), 0, json.size())) {
    return fail(nul_error("json contains null",
                          static_cast<std::size_t>(static_cast<const char*>(p) - json.data())));
  }
  if (json.size() > kLite3MaxJsonText) return fail(ErrorKind::Usage, "lite3 buffer exceeded max size");
  if (int code = reader.parse(json); code != 0) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("failed to encode json as lite3")
                    .with_io_source(lite3_error_cause(code)));
  }
  // Starts at twice the text, but not below the minimum or what the document already owns: with a
  // new document, 1000 bytes of text give 2000 and 100 bytes give 256.
  std::size_t cap = std::max({kLite3MinBuffer, 2 * json.size(), doc.capacity()});
  for (;;) {
    std::uint8_t* buf = doc.reset(cap);
    if (!buf) return fail(ErrorKind::Usage, "lite3 buffer exceeded max size");
    cap = doc.capacity();
    std::size_t used = 0;
    // Parsing is done once above; a retry with a larger buffer repeats only the build.
    const int code = reader.build(buf, &used, cap);
    if (code == 0) {
      doc.set_size(used);
      return {};
    }
    // The document is discarded; what was written is zeroed for the next use.
    doc.discard(used);
    if (code != kLite3NoBufferSpace) {
      return fail(
          Error(ErrorKind::Usage).with_message("failed to encode json as lite3").with_io_source(lite3_error_cause(code)));
    }
    // Tested before doubling, so one attempt above the limit can still run: after 134217728 fails,
    // 268435456 is tried, and if that is too small as well the text is refused.
    if (cap > kLite3MaxJsonText) return fail(ErrorKind::Usage, "lite3 buffer exceeded max size");
    cap *= 2;
  }
}

Status encode_json_as_lite3(std::string_view json, Lite3Doc& doc) {
  Lite3JsonReader reader;
  return encode_json_as_lite3(json, doc, reader);
}

Result<Lite3Doc> encode_json_as_lite3(std::string_view json) {
  Lite3Doc doc;
  if (auto s = encode_json_as_lite3(json, doc); !s) return fail(std::move(s.error()));
  return doc;
}

Status append_lite3_json_text(Lite3View view, std::uint32_t offset, std::string& out) {
  if (lite3_append_json(view.data, view.size, offset, false, out) != 0) return fail(undecodable());
  return {};
}

Status check_lite3_json_text(Lite3View view, std::uint32_t offset) {
  if (lite3_check_json(view.data, view.size, offset) != 0) return fail(undecodable());
  return {};
}

Result<std::string> lite3_to_json_text(Lite3View view, std::uint32_t offset, bool pretty) {
  std::string out;
  if (lite3_append_json(view.data, view.size, offset, pretty, out) != 0) return fail(undecodable());
  return out;
}

Result<std::string> lite3_key(std::string_view name) {
  if (auto s = check_name(name); !s) return fail(std::move(s.error()));
  return std::string(name);
}

Result<std::uint32_t> find_member_offset(Lite3View view, std::uint32_t object_offset,
                                         std::string_view name) {
  if (auto s = check_name(name); !s) return fail(std::move(s.error()));
  std::size_t v = 0;
  // Every codec failure, be it a wrong container type, a damaged node or an absent name, comes out
  // as a missing key.
  if (lite3_find_member(view.data, view.size, object_offset, name, &v) != 0)
    return fail(corrupt_lite3("missing key"));
  return static_cast<std::uint32_t>(v);
}

Result<std::uint32_t> root_member_offset(Lite3View view, std::string_view name) {
  return find_member_offset(view, 0, name);
}

Result<std::uint32_t> member_offset(Lite3View view, std::uint32_t object_offset,
                                    std::string_view name) {
  return find_member_offset(view, object_offset, name);
}

Result<Lite3Type> member_kind(Lite3View view, std::uint32_t object_offset, std::string_view name) {
  if (auto s = check_name(name); !s) return fail(std::move(s.error()));
  const Lite3Type t = lite3_member_kind(view.data, view.size, object_offset, name);
  if (t == Lite3Type::None) return fail(corrupt_lite3("missing key"));
  return t;
}

Result<std::uint32_t> array_len(Lite3View view, std::uint32_t container_offset) {
  std::uint32_t n = 0;
  if (lite3_container_len(view.data, view.size, container_offset, &n) != 0)
    return fail(corrupt_lite3("invalid array"));
  // The count comes from the container's top node and is not recounted. An item takes at least its
  // one tag byte, so a count above the size cannot be true.
  if (n > view.size) return fail(corrupt_lite3("array count exceeds payload size"));
  return n;
}

Result<Lite3Type> array_element_kind(Lite3View view, std::uint32_t array_offset,
                                     std::uint32_t index) {
  Lite3Type t = Lite3Type::None;
  if (lite3_element_kind(view.data, view.size, array_offset, index, &t) != 0)
    return fail(corrupt_lite3("invalid array index"));
  return t;
}

Result<std::string> array_element_string(Lite3View view, std::uint32_t array_offset,
                                         std::uint32_t index) {
  const char* text = nullptr;
  std::size_t n = 0;
  if (lite3_element_text(view.data, view.size, array_offset, index, &text, &n) != 0 || !text)
    return fail(corrupt_lite3("missing or invalid array item"));
  std::string_view s(text, n);
  // The codec checks the length and the final NUL but not the encoding, so that is done here
  // before the copy is made.
  if (!is_valid_utf8(s))
    return fail(corrupt_lite3("invalid utf-8").with_utf8_source("invalid utf-8 sequence"));
  return std::string(s);
}

}  // namespace tarnwick::core
