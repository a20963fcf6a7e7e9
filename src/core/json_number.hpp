// The one float rule for all JSON output: the shortest decimal that reads
// back as the same double, with a fractional part even for whole values
// (12.34, 100.0, 1e+300). Non-finite values are written as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::core {

inline constexpr std::size_t kJsonNumberBufferSize = 64;

// Writes into `out` (at least kJsonNumberBufferSize bytes); returns the end.
char* write_json_double(char* out, double value);
// The same text by the general path alone, which write_json_double takes
// for any double its short-decimal path does not cover.
char* write_json_double_general(char* out, double value);
char* write_json_int(char* out, std::int64_t value);
char* write_json_uint(char* out, std::uint64_t value);
void append_json_double(std::string& out, double value);

}  // namespace tarnwick::core
