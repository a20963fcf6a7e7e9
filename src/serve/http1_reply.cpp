/*
 * Appends the head of an HTTP/1 reply, or a chunk's size line, to the caller's string, leaving
 * what it already holds in front.
 */
#include "serve/http1_reply.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>

#include "serve/reply_fields.hpp"

namespace tarnwick::serve::detail {

namespace {

namespace http = boost::beast::http;

void append_number(std::string& out, std::size_t value, int base) {
  char digits[24];
  // No terminator is written, so the end pointer gives the length; a 64-bit value needs at most 20
  // digits in base 10.
  const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

void append_http1_head(std::string& out, const Response& response, bool http10, bool keep_alive, Http1Framing framing,
                       std::size_t length) {
  out += http10 ? std::string_view("HTTP/1.0 ") : std::string_view("HTTP/1.1 ");
  append_number(out, response.status, 10);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
  out.append(reason.data(), reason.size());
  out += std::string_view("\r\n");
  bool connection_sent = false;
  for (const HttpHeader& h : response.headers.fields()) {
    const ReplyField role = reply_field(h);
    // The framing argument alone decides the framing field written after the loop; one from the
    // response could contradict it.
    if (role == ReplyField::Unsendable || role == ReplyField::Framing) continue;
    if (role == ReplyField::Connection) {
      // When closing, the response's own field gives way to the close written below; otherwise the
      // first one is kept.
      if (!keep_alive || connection_sent) continue;
      connection_sent = true;
    }
    // Lengths known here: no strlen of each literal.
    out += h.name;
    out += std::string_view(": ");
    out += h.value;
    out += std::string_view("\r\n");
  }
  if (framing == Http1Framing::Length) {
    out += std::string_view("content-length: ");
    append_number(out, length, 10);
    out += std::string_view("\r\n");
  } else if (framing == Http1Framing::Chunked) {
    out += std::string_view("transfer-encoding: chunked\r\n");
  }
  if (!keep_alive) {
    out += std::string_view("connection: close\r\n");
  } else if (http10 && !connection_sent) {
    // HTTP/1.0 closes by default, so persistence must be stated; HTTP/1.1 needs no field.
    out += std::string_view("connection: keep-alive\r\n");
  }
  out += std::string_view("\r\n");
}

void append_chunk_size(std::string& out, std::size_t size) {
  // Chunk sizes are hexadecimal: 255 becomes ff.
  append_number(out, size, 16);
  out += std::string_view("\r\n");
}

}  // namespace tarnwick::serve::detail
