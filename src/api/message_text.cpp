// Message JSON text written straight from its parts, for the per-message
// output paths that must not build a JSON value per message.
#include "api/message.hpp"
#include "api/message_text.hpp"
#include "core/json_number.hpp"
#include "core/json_string.hpp"

namespace tarnwick::api {
using core::append_json_string;
using core::kJsonNumberBufferSize;
using core::write_json_uint;
using core::write_timestamp_text;

void append_message_json(std::string& out, std::uint64_t seq, std::uint64_t time_nanos,
                         std::span<const std::string_view> tags, std::string_view data_json,
                         core::Rfc3339DateCache* dates) {
  out.append("{\"data\":");
  out.append(data_json);
  out.append(",\"meta\":{\"tags\":[");
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_json_string(out, tags[i]);
  }
  detail::append_message_text_end(out, seq, time_nanos, dates);
}

void detail::append_message_text_end(std::string& out, std::uint64_t seq, std::uint64_t time_nanos,
                                     core::Rfc3339DateCache* dates) {
  out.append("]},\"seq\":");
  char buf[kJsonNumberBufferSize];
  out.append(buf, write_json_uint(buf, seq));
  out.append(",\"time\":\"");
  out.append(buf, write_timestamp_text(buf, time_nanos, dates));
  out.append("\"}");
}

}  // namespace tarnwick::api
