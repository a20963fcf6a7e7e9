# Writes a C++ source that holds each web asset as a byte array, served
# byte for byte. Run as a script: cmake -DOUTPUT=<file> -DASSETS=<a;b;...> -P this.
# Each asset becomes tarnwick::serve::web_assets::<name> (dots as
# underscores), a std::string_view over its bytes.
if(NOT OUTPUT OR NOT ASSETS)
  message(FATAL_ERROR "embed_web_assets: OUTPUT and ASSETS are required")
endif()
set(text "// Generated from web/ at build time; do not edit.\n#include <string_view>\n\nnamespace tarnwick::serve::web_assets {\n")
foreach(asset IN LISTS ASSETS)
  get_filename_component(file_name ${asset} NAME)
  string(MAKE_C_IDENTIFIER ${file_name} symbol)
  file(READ ${asset} hex HEX)
  file(SIZE ${asset} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Lines of 32 bytes keep the generated file readable by a compiler's
  # diagnostics.
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
  string(APPEND text "namespace {\nconstexpr char k_${symbol}[] = {\n${bytes}'\\0'};\n}  // namespace\n")
  string(APPEND text "extern const std::string_view ${symbol};\nconst std::string_view ${symbol}(k_${symbol}, ${size});\n\n")
endforeach()
string(APPEND text "}  // namespace tarnwick::serve::web_assets\n")
# Rewritten only when it changes, so an unchanged asset rebuilds nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
