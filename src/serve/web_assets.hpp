// The browser UI's files, compiled into the program from web/ by a build
// step (cmake/embed_web_assets.cmake) and served byte for byte.
#pragma once

#include <string_view>

namespace tarnwick::serve::web_assets {

extern const std::string_view index_html;
extern const std::string_view map_html;
extern const std::string_view pool_html;
extern const std::string_view access_html;
extern const std::string_view common_js;
extern const std::string_view inconsolata_woff2;

}  // namespace tarnwick::serve::web_assets
