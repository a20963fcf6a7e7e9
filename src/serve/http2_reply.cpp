#include "serve/http2_reply.hpp"

#include <charconv>

#include "serve/ascii.hpp"
#include "serve/reply_fields.hpp"

namespace tarnwick::serve::detail {

namespace {

constexpr std::string_view kStatus = ":status";
constexpr std::string_view kContentLength = "content-length";
// Names and values of static storage: nghttp2 need not copy them.
constexpr std::uint8_t kStaticName = NGHTTP2_NV_FLAG_NO_COPY_NAME;

std::uint8_t* bytes(std::string_view text) {
  // nghttp2 takes non-const pointers and only reads through them.
  return const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(text.data()));
}

std::string_view digits_of(std::size_t value, char (&out)[24]) {
  const auto end = std::to_chars(out, out + sizeof out, value).ptr;
  return {out, static_cast<std::size_t>(end - out)};
}

}  // namespace

void Http2ReplyHead::add(std::string_view name, std::string_view value, std::uint8_t flags) {
  if (size_ == kInline) {
    more_.assign(inline_.begin(), inline_.end());
    fields_ = more_.data();
  }
  const nghttp2_nv field{bytes(name), bytes(value), name.size(), value.size(), flags};
  if (size_ >= kInline) {
    more_.push_back(field);
    fields_ = more_.data();
  } else {
    inline_[size_] = field;
  }
  ++size_;
}

Http2ReplyHead::Http2ReplyHead(const Response& response, std::optional<std::size_t> length) {
  add(kStatus, digits_of(response.status, status_), kStaticName);
  for (const HttpHeader& h : response.headers.fields()) {
    if (reply_field(h) != ReplyField::Plain) continue;
    std::string_view name = h.name;
    if (has_upper_case(name)) {
      // Made big enough for every name at the first, so that the fields'
      // pointers into it hold.
      if (lowered_.empty()) {
        std::size_t names = 0;
        for (const HttpHeader& each : response.headers.fields()) names += each.name.size();
        lowered_.reserve(names);
      }
      const std::size_t at = lowered_.size();
      for (const char c : name) lowered_ += ascii_lower(c);
      name = std::string_view(lowered_).substr(at);
    }
    add(name, h.value, NGHTTP2_NV_FLAG_NONE);
  }
  if (length && !status_has_no_body(response.status)) add(kContentLength, digits_of(*length, length_), kStaticName);
}

}  // namespace tarnwick::serve::detail
