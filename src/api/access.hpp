// Access keys as clients and the server's key store spell them.
#pragma once

#include <string_view>

namespace tarnwick::api {

// First field of every access key text; the server writes it and clients
// parse it, so both sides read this one constant.
inline constexpr std::string_view kAccessKeyVersionTag = "tw1";

}  // namespace tarnwick::api
