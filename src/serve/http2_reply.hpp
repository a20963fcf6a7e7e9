// The header block of an HTTP/2 reply, as nghttp2 takes it: ":status" from
// the status table, the handler's fields that HTTP/2 carries (the same
// decision as HTTP/1's, reply_fields.hpp), and the front end's own
// content-length. The fields point at the response's own bytes; nothing is
// built but a lower-cased copy of a name that has capitals and the digits
// of the length. Lives while nghttp2 submits it (nghttp2 copies what it
// keeps).
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "serve/http_model.hpp"

namespace tarnwick::serve::detail {

class Http2ReplyHead {
 public:
  // With content-length `length` when given and the status has a body.
  Http2ReplyHead(const Response& response, std::optional<std::size_t> length);
  Http2ReplyHead(const Http2ReplyHead&) = delete;
  Http2ReplyHead& operator=(const Http2ReplyHead&) = delete;

  const nghttp2_nv* fields() const { return fields_; }
  std::size_t size() const { return size_; }

 private:
  void add(std::string_view name, std::string_view value, std::uint8_t flags);

  // Room for a usual reply's fields without an allocation.
  static constexpr std::size_t kInline = 12;
  std::array<nghttp2_nv, kInline> inline_{};
  std::vector<nghttp2_nv> more_;
  nghttp2_nv* fields_ = inline_.data();
  std::size_t size_ = 0;
  std::string lowered_;  // names that came with capitals, lowered
  char status_[24] = {};  // the status's digits
  char length_[24] = {};
};

}  // namespace tarnwick::serve::detail
