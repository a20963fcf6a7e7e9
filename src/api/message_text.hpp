// Pieces of the message text writer shared by its two entry points.
#pragma once

#include <cstdint>
#include <string>

#include "core/rfc3339.hpp"

namespace tarnwick::api::detail {

// Closes the tags array and meta, then writes "seq" and "time" and the final brace.
void append_message_text_end(std::string& out, std::uint64_t seq, std::uint64_t time_nanos,
                             core::Rfc3339DateCache* dates);

}  // namespace tarnwick::api::detail
