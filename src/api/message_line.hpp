// A tail line that is already the text a client prints for its message: the
// compact record exactly as a message record's JSON value is written out
// again, so a reader may pass the line on instead of building the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::api {

// One record line, as views into the line it was read from.
struct MessageLine {
  std::uint64_t seq = 0;
  std::string_view text;  // the record, without a line feed
  std::string_view time;  // the time text, holding no escape
};

// The record of `line` (one JSON text, at most a final line feed after it)
// when reading it as a MessageWire and writing that record's value compactly
// gives back exactly the same bytes: members of the record, its meta and
// every object in ascending byte order, each name once and without escapes;
// no white space; strings escaped only where the writer escapes; integers in
// their shortest form within 64 bits; floats in the writer's shortest form;
// nesting below the readers' limit. Nothing for any other line, which is
// read the ordinary way (and refused there when it is not a record).
// `line` is valid UTF-8, as the tail reader checks before: bytes past ASCII
// are not looked at here.
std::optional<MessageLine> message_line_in_written_form(std::string_view line);

}  // namespace tarnwick::api
