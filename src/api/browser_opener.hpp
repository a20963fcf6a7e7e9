// Opening a server's address in the user's browser, through the desktop's
// URL opener (xdg-open).
#pragma once

#include <string_view>

#include "api/url.hpp"
#include "core/error.hpp"

namespace tarnwick::api {

// Opens the server's address in the user's browser.
core::Status open_browser(std::string_view server_url);
// The same for an address already validated.
core::Status launch_browser(const Url& url);

}  // namespace tarnwick::api
