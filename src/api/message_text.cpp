// Message JSON text written straight from its parts, for the per-message
// output paths that must not build a JSON value per message.
#include "api/message.hpp"
#include "api/message_text.hpp"
#include "core/json_number.hpp"
#include "core/json_string.hpp"

#include <cstring>

namespace tarnwick::api {
using core::append_json_string;
using core::kJsonNumberBufferSize;
using core::write_json_uint;
using core::write_timestamp_text;

namespace {

// Writes `piece` at `p`; returns its end.
char* put(char* p, std::string_view piece) {
  std::memcpy(p, piece.data(), piece.size());
  return p + piece.size();
}

}  // namespace

void append_message_json(std::string& out, std::uint64_t seq, std::uint64_t time_nanos,
                         std::span<const std::string_view> tags, std::string_view data_json,
                         core::Rfc3339DateCache* dates) {
  append_message_json_head(out, tags, data_json);
  detail::append_message_text_end(out, seq, time_nanos, dates);
}

void append_message_json_head(std::string& out, std::span<const std::string_view> tags, std::string_view data_json) {
  constexpr std::string_view kData = "{\"data\":", kTags = ",\"meta\":{\"tags\":[";
  // The head and the tags in room made once, unless a tag is long enough
  // to go through the escape's own room.
  std::size_t room = kData.size() + data_json.size() + kTags.size();
  std::size_t in_place = 0;
  for (; in_place < tags.size() && tags[in_place].size() <= core::kJsonStringInPlace; ++in_place) {
    room += core::json_string_room(tags[in_place].size()) + 1;
  }
  const std::size_t mark = out.size();
  out.resize_and_overwrite(mark + room, [&](char* base, std::size_t) {
    char* p = put(put(put(base + mark, kData), data_json), kTags);
    for (std::size_t i = 0; i < in_place; ++i) {
      if (i != 0) *p++ = ',';
      p = core::write_json_string(p, tags[i], core::JsonStringBytes::AsIs);
    }
    return static_cast<std::size_t>(p - base);
  });
  for (std::size_t i = in_place; i < tags.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_json_string(out, tags[i]);
  }
}

void detail::append_message_text_end(std::string& out, std::uint64_t seq, std::uint64_t time_nanos,
                                     core::Rfc3339DateCache* dates) {
  constexpr std::string_view kSeq = "]},\"seq\":", kTime = ",\"time\":\"", kEnd = "\"}";
  constexpr std::size_t kRoom = kSeq.size() + kJsonNumberBufferSize + kTime.size() + core::kTimestampTextMax + kEnd.size();
  const std::size_t mark = out.size();
  out.resize_and_overwrite(mark + kRoom, [&](char* base, std::size_t) {
    char* p = put(base + mark, kSeq);
    p = write_json_uint(p, seq);
    p = put(p, kTime);
    p = write_timestamp_text(p, time_nanos, dates);
    p = put(p, kEnd);
    return static_cast<std::size_t>(p - base);
  });
}

}  // namespace tarnwick::api
