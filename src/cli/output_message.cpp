// Messages on standard output, and the one coloured JSON printer.
#include "cli/output_message.hpp"
#include "cli/output.hpp"
#include "core/json_number.hpp"
#include "core/json_string.hpp"
#include "core/rfc3339.hpp"

namespace tarnwick::cli {
using core::CauseType;
using core::Error;
using core::ErrorKind;
using core::JsonStringBytes;
using core::Result;
using core::Status;
using core::TextCause;
using core::append_json_double;
using core::append_json_string;
using core::fail;
using core::message_time_of;
using core::parse_rfc3339;

namespace {

using json = nlohmann::json;

// These are the parameter parts of ANSI colour sequences: write_colored puts one between ESC[ and
// m, so "36" goes out as ESC[36m. Code 39 is the terminal's default foreground, used for null and
// for punctuation.
constexpr std::string_view kKey = "36";
constexpr std::string_view kString = "32";
constexpr std::string_view kNumber = "33";
constexpr std::string_view kBool = "35";
constexpr std::string_view kPlain = "39";

// Two spaces for each level; the cast comes before the doubling so that the product is computed in
// size_t and not in unsigned.
void indent(std::string& out, unsigned depth) { out.append(2 * static_cast<std::size_t>(depth), ' '); }

Error internal(std::string_view message) { return Error(ErrorKind::Internal).with_message(message); }

// Looks up meta.tags and data without requiring either. Missing tags fail in the conversion below,
// while missing data reaches the encoder as JSON null. The tags are converted before the encoder
// is checked, so bad tags are the error reported even when there is no encoder.
Result<std::vector<std::uint8_t>> lite3_payload(const json& message, const MessagePayloadEncoder& encode) {
  static const json kNull;
  // The explicit reference return type avoids a copy, and the static null keeps the reference
  // valid when the key is absent or the value is not an object. That lets the calls nest: a
  // message without "meta" simply yields null for "tags".
  auto member = [](const json& v, const char* key) -> const json& {
    if (!v.is_object()) return kNull;
    auto it = v.find(key);
    return it == v.end() ? kNull : *it;
  };
  std::vector<std::string> tags;
  try {
    // Null, a non-array or an element that is not a string makes this conversion throw; the
    // handler turns that into an Internal error carrying the library's text.
    tags = member(member(message, "meta"), "tags").get<std::vector<std::string>>();
  } catch (const json::exception& e) {
    return fail(internal("invalid message tags").with_json_source(e.what()));
  }
  // Calling an empty std::function would throw, so its absence becomes an ordinary error first.
  if (!encode) return fail(internal("no Lite3 message encoder"));
  return encode(tags, member(message, "data"));
}

// Accepts a non-negative integer in either of the library's integer representations: 7 passes
// whether stored signed or unsigned, while -1, 7.0 and "7" fail.
Result<std::uint64_t> lite3_seq(const json& message) {
  auto it = message.is_object() ? message.find("seq") : message.end();
  if (it != message.end()) {
    // The unsigned test has to come first. is_number_integer is true for unsigned values too, and
    // reading one above the int64 maximum as signed would make it negative and refuse it.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return fail(internal("invalid message sequence"));
}

// Turns the RFC 3339 string into the integer time that the Lite3 writer takes. Every failure has
// the same message; the attached source tells a parse failure from an instant out of range, and a
// missing or non-string time has none.
Result<std::uint64_t> lite3_time(const json& message) {
  auto it = message.is_object() ? message.find("time") : message.end();
  if (it == message.end() || !it->is_string()) return fail(internal("invalid message time"));
  auto instant = parse_rfc3339(it->get_ref<const std::string&>());
  if (!instant) return fail(internal("invalid message time").with_time_parse_source(instant.error()));
  auto nanos = message_time_of(*instant);
  if (!nanos) {
    return fail(internal("invalid message time").with_source(
        std::make_shared<TextCause>(CauseType::Other, "out of range integral type conversion attempted")));
  }
  return *nanos;
}

}  // namespace

// Appends the text exactly as given, so escaping is the caller's job. Each coloured piece ends
// with a full reset, which means pieces must follow one another and not nest.
void write_colored(std::string_view text, std::string_view code, bool color_on, std::string& out) {
  if (!color_on) {
    out += text;
    return;
  }
  out += "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

// Recursive printer. The caller has already placed the indentation of the first line, and no line
// feed is added after the value; `depth` indents the closing bracket, and children go one level
// deeper. Uncoloured {"a":[1]} at depth 0 gives the lines `{`, `  "a": [`, `    1`, `  ]` and `}`.
void write_colored_json(const json& value, unsigned depth, bool color_on, std::string& out) {
  switch (value.type()) {
    case json::value_t::null:
      write_colored("null", kPlain, color_on, out);
      return;
    case json::value_t::boolean:
      write_colored(value.get<bool>() ? "true" : "false", kBool, color_on, out);
      return;
    case json::value_t::number_integer:
      write_colored(std::to_string(value.get<std::int64_t>()), kNumber, color_on, out);
      return;
    case json::value_t::number_unsigned:
      write_colored(std::to_string(value.get<std::uint64_t>()), kNumber, color_on, out);
      return;
    case json::value_t::number_float: {
      std::string text;
      append_json_double(text, value.get<double>());
      write_colored(text, kNumber, color_on, out);
      return;
    }
    case json::value_t::string: {
      std::string text;
      append_json_string(text, value.get_ref<const std::string&>(), JsonStringBytes::Terminal);
      write_colored(text, kString, color_on, out);
      return;
    }
    case json::value_t::array: {
      // Without this case an empty array would be spread over two lines.
      if (value.empty()) {
        write_colored("[]", kPlain, color_on, out);
        return;
      }
      write_colored("[", kPlain, color_on, out);
      out += '\n';
      // Counts the items still to come: for three items it drops to 2, 1 and 0, so the last one
      // gets no comma.
      std::size_t left = value.size();
      for (const auto& item : value) {
        indent(out, depth + 1);
        write_colored_json(item, depth + 1, color_on, out);
        if (--left) write_colored(",", kPlain, color_on, out);
        out += '\n';
      }
      indent(out, depth);
      write_colored("]", kPlain, color_on, out);
      return;
    }
    case json::value_t::object: {
      if (value.empty()) {
        write_colored("{}", kPlain, color_on, out);
        return;
      }
      write_colored("{", kPlain, color_on, out);
      out += '\n';
      std::size_t left = value.size();
      // nlohmann::json keeps object keys sorted, so members print in key order and not in the
      // order they were added.
      for (const auto& [key, member] : value.items()) {
        indent(out, depth + 1);
        std::string key_text;
        // Keys are message data as well, so they get the same terminal escaping as string values.
        append_json_string(key_text, key, JsonStringBytes::Terminal);
        write_colored(key_text, kKey, color_on, out);
        write_colored(":", kPlain, color_on, out);
        out += ' ';
        write_colored_json(member, depth + 1, color_on, out);
        if (--left) write_colored(",", kPlain, color_on, out);
        out += '\n';
      }
      indent(out, depth);
      write_colored("}", kPlain, color_on, out);
      return;
    }
    // Neither kind has a JSON text form, so both print as null.
    case json::value_t::binary:
    case json::value_t::discarded:
      write_colored("null", kPlain, color_on, out);
      return;
  }
}

// In the Lite3 formats the payload, sequence and time are all obtained before the write, so a
// message that fails any of them puts nothing on standard output. `color` matters only for the
// pretty form.
Status emit_message(json message, OutputFormat format, ColorMode color, const MessagePayloadEncoder& encode) {
  switch (format) {
    case OutputFormat::Lite3:
    case OutputFormat::Lite3Raw: {
      auto payload = lite3_payload(message, encode);
      if (!payload) return fail(std::move(payload).error());
      auto seq = lite3_seq(message);
      if (!seq) return fail(std::move(seq).error());
      auto time = lite3_time(message);
      if (!time) return fail(std::move(time).error());
      return write_lite3_stdout(*seq, *time, *payload, format);
    }
    case OutputFormat::Json:
    case OutputFormat::Yaml:
      return emit_report(std::move(message), format);
    case OutputFormat::Pretty:
      break;
  }
  std::string text;
  // Standard output is looked at only when the colour depends on it.
  write_colored_json(message, 0, color_enabled(color, color == ColorMode::Auto && stdout_is_terminal()), text);
  // The printer leaves the last line open; closing it here lets the whole message go out in one
  // write.
  text += '\n';
  return write_stdout(text);
}

Status emit_message_json_text(std::string_view compact_json) { return write_stdout(compact_json, "\n"); }

}  // namespace tarnwick::cli
