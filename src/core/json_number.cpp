#include "core/json_number.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tarnwick::core {

char* write_json_double(char* out, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  // Same routine nlohmann::json::dump uses, so every writer agrees.
  return ::nlohmann::detail::to_chars(out, out + kJsonNumberBufferSize, value);
}

char* write_json_int(char* out, std::int64_t value) {
  return std::to_chars(out, out + kJsonNumberBufferSize, value).ptr;
}

char* write_json_uint(char* out, std::uint64_t value) {
  return std::to_chars(out, out + kJsonNumberBufferSize, value).ptr;
}

void append_json_double(std::string& out, double value) {
  char buf[kJsonNumberBufferSize];
  char* end = write_json_double(buf, value);
  out.append(buf, end);
}

}  // namespace tarnwick::core
