// Conversion between JSON text and Lite3 documents, and the codec's flat
// entry points. JSON is read with simdjson and written straight into the
// Lite3 buffer in text order; Lite3 is written back as JSON text directly
// from the buffer, members in ascending byte order of their names (the
// order of every JSON output of the program).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/lite3_codec/format.hpp"

namespace simdjson::dom {
class element;
}

namespace tarnwick::core {

// Reads JSON text for the codec; the parsers keep their buffers between
// texts. One per thread that encodes.
class Lite3JsonReader {
 public:
  Lite3JsonReader();
  ~Lite3JsonReader();
  Lite3JsonReader(Lite3JsonReader&&) noexcept;
  Lite3JsonReader& operator=(Lite3JsonReader&&) noexcept;

  // Parses strict JSON (one value, UTF-8, no comments or trailing commas).
  // 0, or InvalidArgument.
  int parse(std::string_view text);
  // Writes the text last parsed into an empty buffer: the root (object or
  // array), then every member or element in text order; a repeated name
  // replaces the earlier value. 0 or the code; can be repeated with a larger
  // buffer after NoBufferSpace without parsing again.
  int build(std::uint8_t* buf, std::size_t* used, std::size_t cap);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes parsed JSON in the stored form: object members in ascending byte
// order of their names, each name once with its last value. The member
// buffer is kept between calls; one per thread that encodes.
class Lite3SortedWriter {
 public:
  Lite3SortedWriter();
  ~Lite3SortedWriter();
  Lite3SortedWriter(Lite3SortedWriter&&) noexcept;
  Lite3SortedWriter& operator=(Lite3SortedWriter&&) noexcept;

  // Writes the members (or elements) of `value`, an object or array, into
  // the container at `ofs`, whose own nesting level is `level - 1`. When
  // `json` is given, the compact JSON text of `value`, as lite3_append_json
  // writes the stored container back, is appended to it. A member name
  // holding NUL fails with InvalidArgument and sets nul_name().
  int write_children(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap, int level,
                     const simdjson::dom::element& value, std::string* json);
  // After a failure: the name that held NUL (empty when none did), and the
  // position of its first NUL.
  std::string_view nul_name() const { return nul_name_; }
  std::size_t nul_at() const { return nul_at_; }

 private:
  struct Member;
  int children(const simdjson::dom::element& value, std::size_t container, int level);
  int value(const simdjson::dom::element& value, std::size_t container, std::string_view name, bool member,
            int level);

  std::vector<Member> members_;
  std::uint8_t* buf_ = nullptr;
  std::size_t* used_ = nullptr;
  std::size_t cap_ = 0;
  // The echo text: written up to json_at_, room made ahead of it.
  char* json_room(std::size_t n) {
    if (json_->size() - json_at_ < n) grow_json(n);
    return json_->data() + json_at_;
  }
  void grow_json(std::size_t n);
  void json_done(char* end) { json_at_ = static_cast<std::size_t>(end - json_->data()); }
  void json_put(char c);
  // The escaped text, as append_json_string writes it (Utf8Only); false,
  // with nothing written, for text that is not UTF-8.
  bool json_string(std::string_view text);

  std::string* json_ = nullptr;
  std::size_t json_at_ = 0;
  std::string_view nul_name_;
  std::size_t nul_at_ = 0;
};

// The JSON value reader reads the integer text -0 as the float -0.0; the
// fast reader as the integer 0. For valid JSON `text` holding such a
// number outside strings, writes the text with each one spelled -0.0 into
// `out` and returns true; otherwise false, `out` untouched.
bool lite3_negative_zero_as_float(std::string_view text, std::string& out);

// Parses, then builds, with a reader of its own; 0 or the code.
int lite3_parse_json_text(std::uint8_t* buf, std::size_t* used, std::size_t cap,
                          std::string_view text);
// The same with the text first.
int lite3_encode_json_text(std::string_view text, std::uint8_t* buf, std::size_t* used,
                           std::size_t cap);

// Appends the JSON text of the container at `ofs` to `out`, compact or
// indented, checking the container as lite3_validate_tree does (an invalid
// document fails with its error). Fails with Io for a non-finite real or text that is not UTF-8, with the
// iterator's error for a damaged container; `out` is then left as it was.
int lite3_append_json(const std::uint8_t* buf, std::size_t len, std::size_t ofs, bool pretty,
                      std::string& out);

// The result lite3_append_json would give for the container, without
// writing it: 0 when it can be written.
int lite3_check_json(const std::uint8_t* buf, std::size_t len, std::size_t ofs);

// Validates, then writes compact (or indented) text allocated with malloc
// and NUL-terminated; release it with lite3_release. Null on failure;
// *code (when given) receives 0 or the failure's code.
char* lite3_decode_to_json_text(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                                std::size_t* text_len, int* code = nullptr);
char* lite3_decode_to_pretty_json_text(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                                       std::size_t* text_len, int* code = nullptr);
void lite3_release(char* text);

// Standard base64 with padding, appended to out.
void lite3_append_base64(const std::uint8_t* data, std::size_t n, std::string& out);

}  // namespace tarnwick::core
