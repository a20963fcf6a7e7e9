// The HTTP/1 reply writer: a reply's status line and header fields, written
// straight into the connection's write buffer. The status lines come from a
// table made once; nothing is built piece by piece in strings of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serve/http_model.hpp"

namespace tarnwick::serve::detail {

// How the body of a reply is framed on HTTP/1.
enum class Http1Framing : std::uint8_t {
  None,     // no framing field (a body-less status, or a body to the close)
  Length,   // content-length of the given size
  Chunked,  // transfer-encoding: chunked
};

// Appends to `out` the status line and header fields of `response` (its
// framing and connection fields replaced by the front end's), the framing
// field, the connection field and the blank line.
void append_http1_head(std::string& out, const Response& response, bool http10, bool keep_alive, Http1Framing framing,
                       std::size_t length = 0);

// Appends the size line of a chunk of `size` bytes.
void append_chunk_size(std::string& out, std::size_t size);

}  // namespace tarnwick::serve::detail
