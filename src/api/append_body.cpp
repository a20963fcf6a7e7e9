#include "api/append_body.hpp"

#include <simdjson.h>

#include <algorithm>

#include "api/json_record.hpp"
#include "api/message.hpp"
#include "api/message_text.hpp"
#include "core/json_string.hpp"

namespace tarnwick::api {

namespace {

namespace dom = simdjson::dom;

// Bodies above this go the record reader's way: its payload text (the data
// dumped compact, a number such as 1e14 written out longer than its input)
// stays within the encoder's text limit wherever this one's does.
constexpr std::size_t kMaxBodyText = core::kLite3MaxJsonText / 8;

// The largest body whose reading buffers are kept for the next.
constexpr std::size_t kKeptBufferText = 65536;

// Only an integer of 19 digits or more can be above the signed range: look
// at the text before walking the data for one.
bool has_long_digit_run(std::string_view text) {
  std::size_t run = 0;
  for (const char c : text) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run >= 19) return true;
  }
  return false;
}

bool holds_unsigned_above_signed(const dom::element& e) {
  switch (e.type()) {
    case dom::element_type::UINT64:
      return true;
    case dom::element_type::OBJECT:
      for (auto field : dom::object(e)) {
        if (holds_unsigned_above_signed(field.value)) return true;
      }
      return false;
    case dom::element_type::ARRAY:
      for (auto item : dom::array(e)) {
        if (holds_unsigned_above_signed(item)) return true;
      }
      return false;
    default:
      return false;
  }
}

constexpr std::string_view kReplyOpen = R"({"message":)";

// Room for all but the data and the tags: the message's members, its
// seq, its time and the closing braces.
constexpr std::size_t kReplyRoom = 192;

void begin_reply(std::string& reply, std::span<const std::string_view> tags, std::string_view data_json) {
  std::size_t room = kReplyRoom + data_json.size();
  // A tag past what is written in place makes its own room as it goes.
  for (const std::string_view tag : tags) {
    room += tag.size() <= core::kJsonStringInPlace ? core::json_string_room(tag.size()) + 1 : tag.size() + 3;
  }
  reply.reserve(room);
  reply.assign(kReplyOpen);
  append_message_json_head(reply, tags, data_json);
}

// Appends the end of a message's reply once its seq and time are known.
void end_reply(std::string& reply, std::uint64_t seq, std::uint64_t time_ns) {
  // Appends come in time order: the date text is mostly the last one's.
  thread_local core::Rfc3339DateCache dates;
  detail::append_message_text_end(reply, seq, time_ns, &dates);
  reply.push_back('}');
}

}  // namespace

struct AppendBodyReader::State {
  dom::parser parser;
  std::string padded;
  std::string respelled;
  std::vector<std::string_view> tags;
  PayloadEncoder encoder;
};

AppendBodyReader::AppendBodyReader() : state_(std::make_unique<State>()) {}
AppendBodyReader::~AppendBodyReader() = default;
AppendBodyReader::AppendBodyReader(AppendBodyReader&&) noexcept = default;
AppendBodyReader& AppendBodyReader::operator=(AppendBodyReader&&) noexcept = default;

std::optional<AppendBody> AppendBodyReader::read(std::string_view body) {
  std::optional<AppendBody> read = read_kept(body);
  // The buffers of a large body are not kept for the small ones after it.
  if (body.size() > kKeptBufferText) {
    state_->parser = dom::parser();
    std::string().swap(state_->padded);
    std::string().swap(state_->respelled);
  }
  return read;
}

std::optional<AppendBody> AppendBodyReader::read_kept(std::string_view body) {
  State& s = *state_;
  if (body.size() > kMaxBodyText) return std::nullopt;
  // The record reader reads -0 as the float -0.0; simdjson as the integer 0.
  std::string_view text = body;
  if (core::lite3_negative_zero_as_float(text, s.respelled)) text = s.respelled;
  // Room for the padding first, so that the text is copied once.
  s.padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  s.padded.assign(text);
  // The record reader's nesting limit, counted the same way.
  if (s.parser.max_depth() != kMaxJsonDepth || s.parser.capacity() < text.size()) {
    if (s.parser.allocate(std::max<std::size_t>(text.size(), 4096), kMaxJsonDepth)) return std::nullopt;
  }
  dom::element root;
  if (s.parser.parse(s.padded.data(), s.padded.size(), false).get(root)) return std::nullopt;
  dom::object members;
  if (root.get_object().get(members)) return std::nullopt;

  std::optional<dom::element> data;
  bool tags_seen = false, durability_seen = false;
  AppendBody out;
  s.tags.clear();
  for (auto member : members) {
    if (member.key == "data") {
      if (data) return std::nullopt;
      data = member.value;
    } else if (member.key == "tags") {
      if (tags_seen) return std::nullopt;
      tags_seen = true;
      if (member.value.is_null()) continue;
      dom::array list;
      if (member.value.get_array().get(list)) return std::nullopt;
      for (auto tag : list) {
        std::string_view t;
        if (tag.get_string().get(t)) return std::nullopt;
        s.tags.push_back(t);
      }
    } else if (member.key == "durability") {
      if (durability_seen) return std::nullopt;
      durability_seen = true;
      if (member.value.is_null()) continue;
      std::string_view d;
      if (member.value.get_string().get(d)) return std::nullopt;
      out.durability.emplace(d);
    }
  }
  if (!data || !data->is_object()) return std::nullopt;
  if (has_long_digit_run(text) && holds_unsigned_above_signed(*data)) return std::nullopt;
  // The encoder echoes the data as it writes it, in the stored order and
  // spelling: the reply is begun from that instead of the payload read back.
  if (!s.encoder.encode(s.tags, *data, text.size(), true)) return std::nullopt;
  if (s.encoder.payload().size() > core::kLite3MaxJsonText) return std::nullopt;
  out.payload = s.encoder.release();
  begin_reply(out.reply, s.tags, s.encoder.data_json());
  return out;
}

core::Status append_message_reply(std::string& out, std::uint64_t seq, std::uint64_t time_ns,
                                  core::Lite3View payload) {
  const std::size_t start = out.size();
  out.append(kReplyOpen);
  if (auto written = append_payload_message_json(out, seq, time_ns, payload); !written) {
    out.resize(start);
    return written;
  }
  out.push_back('}');
  return {};
}

std::string finish_append_reply(AppendBody& body, std::uint64_t seq, std::uint64_t time_ns) {
  std::string reply = std::move(body.reply);
  end_reply(reply, seq, time_ns);
  return reply;
}

}  // namespace tarnwick::api
