// A reply that the server's routing pieces decide whole (refusals, error
// bodies, the router's 404 and 405): the engine sends it as it stands.
#pragma once

#include <string>
#include <string_view>

#include "serve/http_headers.hpp"

namespace tarnwick::serve {

inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonType = "application/json";

struct Rejection {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  // Header fields besides Content-Type (Allow, the version header ...).
  HttpHeaders headers;
};

inline Rejection plain_text_rejection(unsigned status, std::string body) {
  return Rejection{status, std::string(kPlainTextType), std::move(body), {}};
}

}  // namespace tarnwick::serve
