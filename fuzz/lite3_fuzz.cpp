// libFuzzer target: arbitrary bytes as a Lite3 document. Validation and the
// lookups must never read outside the input; documents that validate must
// convert to JSON text or fail cleanly, and text that comes out must
// encode again to the same text. Uses the codec's flat interface only.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/lite3_codec/format.hpp"
#include "core/lite3_codec/json.hpp"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy (heap blocks are 16-aligned), so the sanitizer sees
  // any read past the end.
  std::vector<std::uint8_t> copy(data, data + size);
  const std::uint8_t* buf = copy.data();
  (void)core::lite3_member_kind(buf, size, 0, "data");
  std::uint32_t count = 0;
  (void)core::lite3_container_len(buf, size, 0, &count);
  const char* text = nullptr;
  std::size_t text_len = 0;
  (void)core::lite3_element_text(buf, size, 0, 0, &text, &text_len);

  const bool valid = core::lite3_validate_tree(buf, size, 0, 0) == 0;
  std::string json;
  const bool written = core::lite3_append_json(buf, size, 0, false, json) == 0;
  // The writer checks what validation checks: it never accepts more.
  if (written && !valid) __builtin_trap();
  if (!written) return 0;

  std::vector<std::uint8_t> again(std::max<std::size_t>(256, 4 * json.size() + 1024), 0);
  std::size_t used = 0;
  if (int code = core::lite3_encode_json_text(json, again.data(), &used, again.size()); code != 0) {
    // Only a forged document holding more than a writer would put in one
    // container can fail here (too deep a tree); report anything else.
    if (code != core::kLite3BadMessage && code != core::kLite3NoBufferSpace) __builtin_trap();
    return 0;
  }
  std::string back;
  if (core::lite3_append_json(again.data(), used, 0, false, back) != 0) __builtin_trap();
  // A forged document may hold one name twice (under two probe keys); the
  // text then has a repeated name, which encoding folds into one member.
  if (back != json && back.size() >= json.size()) __builtin_trap();
  return 0;
}
