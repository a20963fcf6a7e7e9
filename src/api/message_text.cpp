// Message JSON text written straight from its parts, for the per-message
// output paths that must not build a JSON value per message.
#include "api/message.hpp"
#include "api/message_text.hpp"
#include "core/json_number.hpp"

namespace tarnwick {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

void append_message_json(std::string& out, std::uint64_t seq, std::uint64_t time_nanos,
                         std::span<const std::string_view> tags, std::string_view data_json) {
  out.append("{\"data\":");
  out.append(data_json);
  out.append(",\"meta\":{\"tags\":[");
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_json_string(out, tags[i]);
  }
  detail::append_message_text_end(out, seq, time_nanos);
}

void detail::append_message_text_end(std::string& out, std::uint64_t seq, std::uint64_t time_nanos) {
  out.append("]},\"seq\":");
  char buf[kJsonNumberBufferSize];
  out.append(buf, write_json_uint(buf, seq));
  out.append(",\"time\":\"");
  out.append(buf, write_timestamp_text(buf, time_nanos));
  out.append("\"}");
}

}  // namespace tarnwick
