// What both front ends send of a reply's head: which of the handler's fields
// go out and which the front end decides itself, and the status as decimal
// text. One decision for HTTP/1 and HTTP/2, from tables made at compile time.
#pragma once

#include <cstdint>
#include <string_view>

#include "serve/http_headers.hpp"

namespace tarnwick::serve::detail {

enum class ReplyField : std::uint8_t {
  Unsendable,  // would split the reply or break its framing: never sent
  Plain,       // sent as it is
  Framing,     // content-length, transfer-encoding: the front end's own, replaced
  Connection,  // connection: kept once on HTTP/1 while the connection goes on
  HopByHop,    // keep-alive, proxy-connection, upgrade, te: sent on HTTP/1,
               // malformed on HTTP/2
};

// The role of `field`, names compared without regard to ASCII case.
ReplyField reply_field(const HttpHeader& field);

// Whether a name holds an upper-case ASCII letter (HTTP/2 sends none).
bool has_upper_case(std::string_view name);

}  // namespace tarnwick::serve::detail
