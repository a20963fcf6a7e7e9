// Conversion between JSON text and Lite3 documents, and the codec's flat
// entry points. JSON is read with simdjson and written straight into the
// Lite3 buffer in text order; Lite3 is written back as JSON text directly
// from the buffer, members in ascending byte order of their names (the
// order of every JSON output of the program).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/lite3_codec/format.hpp"

namespace tarnwick {

// Parses strict JSON (one value, UTF-8, no comments or trailing commas)
// into the calling thread's reader. 0, or -1 with InvalidArgument.
int lite3_json_parse(std::string_view text);
// Writes the text last parsed on this thread into an empty buffer: the
// root (object or array), then every member or element in text order; a
// repeated name replaces the earlier value. Can be repeated with a larger
// buffer after NoBufferSpace without parsing again.
int lite3_json_build(std::uint8_t* buf, std::size_t* used, std::size_t cap);
// Both of the above.
int lite3_parse_json_text(std::uint8_t* buf, std::size_t* used, std::size_t cap,
                          std::string_view text);
// As lite3_parse_json_text, clearing the last-error code first.
int lite3_encode_json_text(std::string_view text, std::uint8_t* buf, std::size_t* used,
                           std::size_t cap);

// Appends the JSON text of the container at `ofs` to `out`, compact or
// indented, checking the container as lite3_validate_tree does (an invalid
// document fails with its error). Fails with Io for a non-finite real or text that is not UTF-8, with the
// iterator's error for a damaged container; `out` is then left as it was.
int lite3_append_json(const std::uint8_t* buf, std::size_t len, std::size_t ofs, bool pretty,
                      std::string& out);

// Validates, then writes compact (or indented) text allocated with malloc
// and NUL-terminated; release it with lite3_release. Null on failure.
char* lite3_decode_to_json_text(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                                std::size_t* text_len);
char* lite3_decode_to_pretty_json_text(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                                       std::size_t* text_len);
void lite3_release(char* text);

bool lite3_valid_utf8(std::string_view text);

// Standard base64 with padding, appended to out.
void lite3_append_base64(const std::uint8_t* data, std::size_t n, std::string& out);

}  // namespace tarnwick
