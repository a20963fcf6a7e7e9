// Tail lines passed on as received: a line counts as already written only
// when reading it as a record and writing that record gives the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "api/message.hpp"
#include "api/message_line.hpp"
#include "cli/output.hpp"
#include "core/rfc3339.hpp"
#include "core/utf8.hpp"

namespace tarnwick::api {
namespace {

// A record as a client prints it in JSON, without the line feed.
std::string tail_record_printed(const MessageWire& wire) {
  // Rendering ends the text with a line feed, which `pop_back` takes off again.
  std::string text = cli::render_report_text(serialize_message_wire(wire), cli::OutputFormat::Json);
  text.pop_back();
  return text;
}

// What a client prints for a line read the ordinary way, or nothing when
// the line is refused there.
std::optional<std::string> tail_line_written_again(std::string_view line) {
  // Both tests judge by this path: read the line, turn it into a record, print the record. A line
  // with an `error` member counts as refused, since it carries no record to print.
  auto value = parse_json_document(line);
  if (!value || (value->is_object() && value->contains("error"))) return std::nullopt;
  auto wire = message_wire_from_value(*value);
  if (!wire) return std::nullopt;
  return tail_record_printed(*wire);
}

// Members come in the order the writer prints them, so by default just the spelling of `data`
// decides whether a line passes. A `rest` of its own tests the other members.
std::string tail_record_line(std::string_view data, std::string_view rest = R"("meta":{"tags":[]},"seq":7,"time":"t")") {
  return "{\"data\":" + std::string(data) + "," + std::string(rest) + "}";
}

std::string nested_tail_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A line may be declined although it would be written back unchanged, as with a name that holds an
// escape; the ordinary path then handles it. What must not happen is a line passed on wrongly, so
// the passed ones are compared with that path.
TEST(MessageLine, PassesOnExactlyTheLinesThatAreWrittenBackUnchanged) {
  struct Case {
    std::string line;
    bool passed;
  };
  const std::vector<Case> cases{
      {tail_record_line("{}"), true},
      {tail_record_line("{}") + "\n", true},
      {tail_record_line(R"({"a":1,"b":[1,-2,0,true,false,null],"c":{"d":"e"}})"), true},
      {tail_record_line(R"({"f":1.0,"g":-0.0,"h":0.1,"i":1e+300,"j":1.5e-07,"k":123456.789})"), true},
      {tail_record_line(R"({"u":18446744073709551615,"s":-9223372036854775808})"), false},  // keys out of order
      {tail_record_line(R"({"s":-9223372036854775808,"u":18446744073709551615})"), true},
      {tail_record_line(R"({"s":"caf\u00e9"})"), false},
      {tail_record_line("{\"s\":\"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f\"}"), true},
      {tail_record_line(R"({"s":"a\/b"})"), false},
      {tail_record_line(R"({"s":"\"\\\b\f\n\r\t\u0001\u001f"})"), true},
      {tail_record_line(R"({"s":"\u001F"})"), false},
      {tail_record_line(R"({"s":"\u0008"})"), false},
      {tail_record_line(R"({"s":"\u0020"})"), false},
      {tail_record_line(R"({"g":1e3})"), false},
      {tail_record_line(R"({"g":1000.0})"), true},
      {tail_record_line(R"({"g":1E+300})"), false},
      {tail_record_line(R"({"g":-0})"), false},
      {tail_record_line(R"({"g":01})"), false},
      {tail_record_line(R"({"g":+1})"), false},
      {tail_record_line(R"({"g":.5})"), false},
      {tail_record_line(R"({"g":1e400})"), false},
      {tail_record_line(R"({"g":18446744073709551616})"), false},
      {tail_record_line(R"({"g":-9223372036854775809})"), false},
      {tail_record_line(R"({"g":0.30000000000000004})"), true},
      {tail_record_line(R"({"g":0.3000000000000000444})"), false},
      {tail_record_line(R"({"b":1,"a":2})"), false},
      {tail_record_line(R"({"a":1,"a":2})"), false},
      {tail_record_line(R"({"\u0001k":1})"), false},
      {tail_record_line("{\"\xc3\xa9\":1,\"z\":2}"), false},  // bytes order: z before é
      {tail_record_line("{\"z\":2,\"\xc3\xa9\":1}"), true},
      {tail_record_line(R"({ "a":1})"), false},
      {tail_record_line(nested_tail_arrays(120)), true},
      {tail_record_line(nested_tail_arrays(130)), false},
      {tail_record_line("[1,2]"), true},
      {tail_record_line("\"text\""), true},
      {tail_record_line("{}", R"("meta":{"tags":["a","caf\u00e9"]},"seq":7,"time":"t")"), false},
      {tail_record_line("{}", R"("meta":{"tags":["a","b\"c"]},"seq":7,"time":"t")"), true},
      {tail_record_line("{}", R"("meta":{"tags":[],"x":1},"seq":7,"time":"t")"), false},
      {tail_record_line("{}", R"("meta":{"tags":[1]},"seq":7,"time":"t")"), false},
      {tail_record_line("{}", R"("meta":{"tags":[]},"seq":-1,"time":"t")"), false},
      {tail_record_line("{}", R"("meta":{"tags":[]},"seq":7.0,"time":"t")"), false},
      {tail_record_line("{}", R"("meta":{"tags":[]},"seq":18446744073709551615,"time":"t")"), true},
      {tail_record_line("{}", R"("meta":{"tags":[]},"seq":7,"time":"t\u0001")"), false},
      {tail_record_line("{}", R"("meta":{"tags":[]},"seq":7,"time":"t","x":1)"), false},
      {tail_record_line("{}") + "\r\n", false},
      {tail_record_line("{}") + " ", false},
      {" " + tail_record_line("{}"), false},
      {R"({"error":{"kind":"not_found","message":"m"}})", false},
      {R"({"data":{},"meta":{"tags":[]},"seq":7})", false},
      {tail_record_line("{\"a\":1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto again = tail_line_written_again(c.line);
    const auto record = message_line_in_written_form(c.line);
    EXPECT_EQ(record.has_value(), c.passed);
    if (!record) continue;
    ASSERT_TRUE(again.has_value());
    std::string_view line = c.line;
    if (line.ends_with('\n')) line.remove_suffix(1);
    EXPECT_EQ(record->text, line);
    EXPECT_EQ(*again, line);
    // The fields have to agree with those of the ordinary path, as well as the bytes. `*` needs no
    // check, because `again` came from the same record.
    auto wire = message_wire_from_value(*parse_json_document(line));
    EXPECT_EQ(record->seq, wire->seq);
    EXPECT_EQ(record->time, wire->time);
  }
}

// ---------------------------------------------------------------------------
// Random records, as a server writes them, as the JSON writer writes them,
// respelled and broken, against the ordinary path.

using TailFuzzRng = std::mt19937_64;

// Half of the draws are printable ASCII; the rest favour control characters, the bounds between
// UTF-8 lengths and the longer forms. Surrogates are never drawn, so the result can be encoded.
char32_t fuzz_code_point(TailFuzzRng& rng) {
  static constexpr char32_t kEdges[] = {'"',     '\\',     '/',    0x7f,   ' ',    0x80,   0x7ff,  0x800,
                                        0x2028,  0x2029,   0xd7ff, 0xe000, 0xfeff, 0xfffd, 0xffff, 0x10000,
                                        0x1f600, 0x10ffff, 0x00,   0x1f,   0xe9,   0xa0,   0x85};
  switch (rng() % 10) {
    case 0:
      return static_cast<char32_t>(rng() % 0x20);
    case 1:
      return kEdges[rng() % std::size(kEdges)];
    case 2:
      return static_cast<char32_t>(0x80 + rng() % (0x800 - 0x80));
    case 3: {
      // The range is 0x800 short, for the surrogates. Values from 0xd800 up move past that hole:
      // 0xd800 becomes 0xe000 and 0xf7ff becomes 0xffff.
      const auto c = static_cast<char32_t>(0x800 + rng() % (0x10000 - 0x800 - 0x800));
      return c >= 0xd800 ? c + 0x800 : c;  // no surrogates
    }
    case 4:
      return static_cast<char32_t>(0x10000 + rng() % (0x110000 - 0x10000));
    default:
      return static_cast<char32_t>(0x20 + rng() % 0x5f);
  }
}

// With `plain`, no character the writer escapes.
std::string fuzz_text(TailFuzzRng& rng, std::size_t longest, bool plain = false) {
  std::string out;
  for (std::size_t n = rng() % (longest + 1); n > 0; --n) {
    char32_t c = fuzz_code_point(rng);
    while (plain && (c < 0x20 || c == '"' || c == '\\')) c = fuzz_code_point(rng);
    core::append_utf8(out, c);
  }
  return out;
}

// Four of the six kinds lie within 3 of a limit, where signed and unsigned 64-bit numbers part:
// the two ends of int64, 2^63 and up, and the end of uint64. The last kind is -1000 to 1000.
nlohmann::json fuzz_integer(TailFuzzRng& rng) {
  const std::uint64_t near = rng() % 4;
  switch (rng() % 6) {
    case 0:
      return std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(near);
    case 1:
      return std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(near);
    case 2:
      return (std::uint64_t{1} << 63) + near;
    case 3:
      return std::numeric_limits<std::uint64_t>::max() - near;
    case 4:
      return static_cast<std::int64_t>(rng());
    default:
      return static_cast<std::int64_t>(rng() % 2001) - 1000;
  }
}

// Doubles of every shape: any bits, subnormal, zero, whole, powers, the
// writer's switches between fixed and exponent form, short decimals.
double fuzz_double(TailFuzzRng& rng) {
  static constexpr double kEdges[] = {1e-5,
                                      1e-4,
                                      1e-3,
                                      0.1,
                                      0.2,
                                      0.3,
                                      1.0 / 3,
                                      1e15,
                                      1e16,
                                      1e17,
                                      1e21,
                                      1e22,
                                      9007199254740992.0,
                                      9223372036854775808.0,
                                      18446744073709551616.0,
                                      std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::min(),
                                      std::numeric_limits<double>::denorm_min(),
                                      2.2250738585072009e-308};
  // Draws again until the value is finite: random bits can be NaN, 10^309 and 2^1024 overflow, and
  // a step up from the largest double gives infinity. JSON has no form for those.
  for (;;) {
    double d = 0;
    switch (rng() % 9) {
      case 0:
        d = std::bit_cast<double>(static_cast<std::uint64_t>(rng()));
        break;
      case 1:
        // Keeps just the 52 fraction bits; with a zero exponent field that is a subnormal or zero.
        d = std::bit_cast<double>(static_cast<std::uint64_t>(rng() & 0x000fffffffffffffULL));
        break;
      case 2:
        d = 0.0;
        break;
      case 3:
        d = static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000);
        break;
      case 4:
        d = std::ldexp(1.0, static_cast<int>(rng() % 2100) - 1075);
        break;
      case 5:
        d = std::pow(10.0, static_cast<int>(rng() % 640) - 325);
        break;
      case 6:
        d = kEdges[rng() % std::size(kEdges)];
        break;
      case 7:
        d = static_cast<double>(rng() % 100000000) / std::pow(10.0, static_cast<int>(rng() % 12));
        break;
      default:
        d = static_cast<double>(rng() % 100000000000000000ULL) * std::pow(10.0, static_cast<int>(rng() % 61) - 30);
        break;
    }
    // A quarter of the values move one step towards zero and a quarter one step up, to reach the
    // neighbours of round numbers, whose decimals are long. `step = 0` ends the loop after one
    // pass.
    for (std::uint64_t step = rng() % 4; step == 1 || step == 2; step = 0) {
      d = std::nextafter(d, step == 1 ? 0.0 : std::numeric_limits<double>::infinity());
    }
    // Applied to zero too, which gives the -0.0 that prints unlike 0.0.
    if (rng() % 2 == 0) d = -d;
    if (std::isfinite(d)) return d;
  }
}

// Names are `plain` (as most are), or hold any character.
nlohmann::json fuzz_value(TailFuzzRng& rng, int depth, bool plain = false) {
  // From depth 4 on the draw stops at 6, so arrays and objects are out of reach and the recursion
  // ends.
  switch (rng() % (depth >= 4 ? 7 : 10)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      return fuzz_integer(rng);
    case 3:
    case 4:
      return fuzz_double(rng);
    case 5:
    case 6:
      return fuzz_text(rng, 10);
    case 7: {
      nlohmann::json array = nlohmann::json::array();
      for (auto n = rng() % 5; n > 0; --n) array.push_back(fuzz_value(rng, depth + 1, plain));
      return array;
    }
    default: {
      nlohmann::json object = nlohmann::json::object();
      // A name drawn twice replaces its value, so the object may have fewer than `n` members.
      for (auto n = rng() % 6; n > 0; --n) object[fuzz_text(rng, 6, plain)] = fuzz_value(rng, depth + 1, plain);
      return object;
    }
  }
}

// Writes JSON text; one decision in `odds`, or decision `only` alone, takes
// another spelling of the same value, another value, or a form the reader
// refuses.
class TailLineSpeller {
 public:
  // The value of `only` that leaves the choice to `odds`.
  static constexpr std::size_t kEvery = std::numeric_limits<std::size_t>::max();

  TailLineSpeller(TailFuzzRng& rng, std::uint64_t odds, std::size_t only = kEvery)
      : rng_(rng), odds_(odds), only_(only) {}

  // Places that could be spelled otherwise ask here, and each question takes the next number. With
  // `only` set, the question of that number gets a yes and the others a no. Otherwise one in
  // `odds` gets a yes; `odds` 0 is a no throughout and is tested first, because nothing can be
  // divided by it.
  bool deviate() {
    const std::size_t decision = decisions_++;
    if (only_ != kEvery) return decision == only_;
    return odds_ != 0 && rng_() % odds_ == 0;
  }
  // Decisions taken so far: without deviations, the same for the same text.
  std::size_t decisions() const { return decisions_; }
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  template <typename T>
  void shuffle(std::vector<T>& items) {
    std::shuffle(items.begin(), items.end(), rng_);
  }

  // `depth` counts the arrays and objects around `v`.
  void value(std::string& out, const nlohmann::json& v, std::size_t depth) {
    space(out);
    std::size_t wraps = 0;
    // Wraps the value in arrays up to about the nesting limit: the levels around it become
    // kMaxJsonDepth - 3 to kMaxJsonDepth + 2, so lines fall on both sides. `depth` levels are
    // there already, so just the rest is added.
    if (deviate() && below(4) == 0) {
      const std::size_t around = kMaxJsonDepth - 3 + below(6);
      wraps = around > depth ? around - depth : 0;
    }
    out.append(wraps, '[');
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        object(out, v, depth + wraps + 1);
        break;
      case nlohmann::json::value_t::array:
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (i != 0) out += ',';
          value(out, v[i], depth + wraps + 1);
        }
        if (v.empty()) space(out);
        out += ']';
        break;
      case nlohmann::json::value_t::string:
        string(out, v.get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float:
        number(out, v);
        break;
      default:
        out += v.dump();
        break;
    }
    out.append(wraps, ']');
    space(out);
  }

  void object(std::string& out, const nlohmann::json& v, std::size_t depth) {
    // Copied to a list because a json object can hold neither an order of its own nor a name
    // twice.
    std::vector<std::pair<std::string, nlohmann::json>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), it.value());
    if (members.size() > 1 && deviate()) shuffle(members);
    if (!members.empty() && deviate()) {
      // A repeated name: the reader keeps the last value.
      const std::size_t at = below(members.size());
      auto twin = members[at];
      if (below(2) == 0) twin.second = fuzz_value(rng_, 3);
      // Placed before or after the original. After it, the twin's value is the one that counts;
      // before it, the original's does. In both cases the line cannot be written back as it
      // stands.
      members.insert(members.begin() + static_cast<std::ptrdiff_t>(at + below(2)), std::move(twin));
    }
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i != 0) out += ',';
      space(out);
      string(out, members[i].first);
      space(out);
      out += ':';
      value(out, members[i].second, depth);
    }
    if (members.empty()) space(out);
    out += '}';
  }

  void string(std::string& out, std::string_view text) {
    out += '"';
    // Steps by whole characters, so that an escape replaces a character and not one of its bytes.
    // This needs valid UTF-8, which fuzz_text gives.
    for (std::size_t at = 0; at < text.size();) {
      const core::CodePoint c = core::next_code_point(text, at);
      code_point(out, c.value);
      at += c.length;
    }
    if (deviate() && below(4) == 0) out += "\\u0000";
    out += '"';
  }

  void number(std::string& out, const nlohmann::json& v) {
    std::string text = v.dump();
    if (deviate()) text = v.is_number_float() ? respelled_float(text, v.get<double>()) : respelled_integer(text);
    out += text;
  }

 private:
  void space(std::string& out) {
    static constexpr std::string_view kSpaces[] = {" ", "\t", "\r", "  "};
    // No line feed is among them: inside a line it would end the record, and
    // judge_fuzzed_tail_line would set the line aside.
    if (deviate()) out += kSpaces[below(std::size(kSpaces))];
  }

  static void append_hex_escape(std::string& out, char32_t unit, bool upper) {
    // Holds six characters and the terminator, as long as `unit` is at most 0xffff; larger
    // characters must come as two halves.
    char buf[8];
    std::snprintf(buf, sizeof buf, upper ? "\\u%04X" : "\\u%04x", static_cast<unsigned>(unit));
    out += buf;
  }

  // As the writer escapes it.
  static void plain_code_point(std::string& out, char32_t c) {
    switch (c) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\b':
        out += "\\b";
        return;
      case '\f':
        out += "\\f";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      default:
        // Lower-case hex digits are part of the written form: in the table above, the escape of
        // 0x1f passes with `1f` and not with `1F`. From 0x20 up, other characters go out as UTF-8.
        if (c < 0x20) {
          append_hex_escape(out, c, false);
        } else {
          core::append_utf8(out, c);
        }
    }
  }

  void code_point(std::string& out, char32_t c) {
    if (!deviate()) {
      plain_code_point(out, c);
      return;
    }
    static constexpr std::string_view kBadEscapes[] = {"\\x41", "\\U0041", "\\u00", "\\a", "\\'", "\\0", "\\u00g1"};
    static constexpr std::string_view kBadBytes[] = {"\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xff", "\x80"};
    static constexpr std::string_view kShortEscapes[] = {"\\b", "\\f", "\\n", "\\r", "\\t", "\\\"", "\\\\", "\\/"};
    const bool upper = below(2) == 0;
    switch (below(10)) {
      case 0:
      case 1:
        // Beyond 0xffff JSON needs a surrogate pair. For 0x1f600, less 0x10000 is 0xf600: its top
        // bits give 0x3d and so 0xd83d, its low ten 0x200 and so 0xde00.
        if (c > 0xffff) {
          append_hex_escape(out, 0xd800 + ((c - 0x10000) >> 10), upper);
          append_hex_escape(out, 0xdc00 + ((c - 0x10000) & 0x3ff), upper);
        } else {
          append_hex_escape(out, c, upper);
        }
        return;
      case 2:
        if (c == '/') {
          out += "\\/";
        } else if (c < 0x20) {
          // May be a line feed, which cuts the line in two; such lines are counted as unread and
          // not judged.
          out += static_cast<char>(c);  // a raw control character
        } else {
          plain_code_point(out, c);
        }
        return;
      case 3:
        // A half without its partner names no character. What follows comes from plain_code_point,
        // which writes no surrogate escape that could complete it.
        append_hex_escape(out, below(2) == 0 ? 0xd83d : 0xde00, upper);  // half a pair
        plain_code_point(out, c);
        return;
      case 4:
        out += "\\ude00\\ud83d";
        plain_code_point(out, c);
        return;
      case 5:
        out += kBadEscapes[below(std::size(kBadEscapes))];
        return;
      case 6:
        // Bytes that are not UTF-8 stop the reader before any of this.
        if (below(4) == 0) {
          out += kBadBytes[below(std::size(kBadBytes))];
        } else {
          plain_code_point(out, c);
        }
        return;
      case 7:
        // Another character, in any escape the reader knows.
        if (below(2) == 0) {
          append_hex_escape(out, static_cast<char32_t>(below(0x20)), upper);
        } else {
          out += kShortEscapes[below(std::size(kShortEscapes))];
        }
        plain_code_point(out, c);
        return;
      default:
        plain_code_point(out, c);
        plain_code_point(out, fuzz_code_point(rng_));
        return;
    }
  }

  // Offers spellings for `d`, whose written form is `text`. Some keep the value, some change it
  // and some are not JSON, and the judging works out which; a form that does not apply returns the
  // text as it was.
  std::string respelled_float(std::string text, double d) {
    char buf[512];
    switch (below(10)) {
      case 0:
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return buf;
      case 1:
        std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(below(20)), d);
        return buf;
      case 2:
        // Fixed notation is kept to sizes that fit `buf` with room to spare and still show digits;
        // 0 is let through.
        if (std::fabs(d) > 1e20 || (d != 0 && std::fabs(d) < 1e-20)) return text;
        std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(below(25)), d);
        return buf;
      case 3:
        std::replace(text.begin(), text.end(), 'e', 'E');
        return text;
      case 4: {
        // The exponent without its sign or zero padding, or with more.
        const auto e = text.find('e');
        if (e == std::string::npos) return text + "e0";
        // Relies on the writer putting a sign after `e`, as in 1e+300 and 1.5e-07, so the digits
        // start at e + 2.
        const char sign = text[e + 1];
        std::string digits = text.substr(e + 2);
        switch (below(3)) {
          case 0:
            // 1e+300 becomes 1e300; a minus has to stay, so 1.5e-07 comes out unchanged.
            return text.substr(0, e + 1) + (sign == '-' ? "-" : "") + digits;
          case 1:
            return text.substr(0, e + 2) + digits.substr(digits.size() > 1 && digits[0] == '0' ? 1 : 0);
          default:
            return text.substr(0, e + 2) + "0" + digits;
        }
      }
      case 5: {
        const auto e = text.find('e');
        // The zero goes before the exponent: 1.5e-07 becomes 1.50e-07 and 1e+300 becomes 1.0e+300.
        // Without a point `find` gives npos, which is larger than `e`, so the second form is
        // chosen.
        return e == std::string::npos ? text + "0" : text.insert(e, text.find('.') < e ? "0" : ".0");
      }
      case 6:
        // 1000.0 becomes 1000, which reads as an integer and can well be written back unchanged.
        if (text.ends_with(".0")) text.resize(text.size() - 2);
        return text;
      case 7: {
        static constexpr std::string_view kForms[] = {"+", "0", "00", "-0", "."};
        const auto form = kForms[below(std::size(kForms))];
        if (form == ".") {
          // Drops a leading zero, 0.5 to .5 and -0.5 to -.5. The check on the character before
          // keeps out 10.5, which gets a point at its end instead.
          if (const auto at = text.find("0."); at != std::string::npos && (at == 0 || text[at - 1] == '-')) {
            return text.erase(at, 1);
          }
          return text + ".";
        }
        return text[0] == '-' ? "-" + std::string(form) + text.substr(1) : std::string(form) + text;
      }
      case 8: {
        // Beyond the range of double, at the large end or so near zero that the value rounds to 0.
        static constexpr std::string_view kOutside[] = {"1e400", "-1e400", "1e-400", "2e308", "-2.5e-330", "1e-324"};
        return std::string(kOutside[below(std::size(kOutside))]);
      }
      default:
        // `insert` works on the zeros before they are joined on: 1.5 may become 1.500, and a text
        // without a point gets one first, so 1e+300 may turn into 1e+300.00, which is not a
        // number.
        return text + std::string(1 + below(3), '0').insert(0, text.find('.') == std::string::npos ? "." : "");
    }
  }

  std::string respelled_integer(std::string text) {
    const bool negative = text[0] == '-';
    switch (below(9)) {
      case 0:
        return text + ".0";
      case 1:
        return text + (below(2) == 0 ? "e0" : "E+0");
      case 2: {
        // Trailing zeros as an exponent: 1000 as 1e3.
        std::size_t zeros = 0;
        while (zeros + 1 < text.size() && text[text.size() - 1 - zeros] == '0') ++zeros;
        // The loop leaves at least one character, so 0 itself has no zeros to move and becomes
        // 0e0.
        if (zeros == 0) return text + "e0";
        return text.substr(0, text.size() - zeros) + "e" + std::to_string(zeros);
      }
      case 3: {
        char buf[64];
        // Goes through a double, so large values change: 18446744073709551615 becomes
        // 1.8446744073709552e+19.
        std::snprintf(buf, sizeof buf, "%.17g", std::strtod(text.c_str(), nullptr));
        return buf;
      }
      case 4:
        return negative ? "-0" + text.substr(1) : "0" + text;
      case 5:
        return "+" + text;
      case 6:
        // Turns 0 into -0, and 18446744073709551615 into a number below the range of int64.
        return negative ? text.substr(1) : "-" + text;
      case 7: {
        static constexpr std::string_view kOutside[] = {"18446744073709551616",
                                                        "-9223372036854775809",
                                                        "9223372036854775808",
                                                        "-9223372036854775808",
                                                        "18446744073709551615",
                                                        "99999999999999999999",
                                                        "-0"};
        return std::string(kOutside[below(std::size(kOutside))]);
      }
      default:
        // Adds up to two zeros: 7 may become 700, which is another value, and 0 may become 00,
        // which is malformed.
        return text + std::string(below(3), '0');
    }
  }

  // Shared with the caller, so the draws here are part of one sequence and a seed repeats the
  // whole run. The generator must outlive the speller.
  TailFuzzRng& rng_;
  std::uint64_t odds_;
  std::size_t only_;
  // Goes up on each question, whether answered yes or no, which makes it an index that `only` can
  // refer to.
  std::size_t decisions_ = 0;
};

struct FuzzedTailRecord {
  nlohmann::json data;
  std::vector<std::string> tags;
  std::uint64_t seq = 0;
  // The same moment as `time`: the server's writer takes the nanoseconds, the JSON writer the
  // text.
  std::uint64_t time_ns = 0;
  std::string time;
};

FuzzedTailRecord fuzz_tail_record(TailFuzzRng& rng) {
  FuzzedTailRecord r;
  r.data = nlohmann::json::object();
  // Three records in four have names without escapes. A name with one makes
  // message_line_in_written_form decline the line, and too many of those would leave little to
  // pass.
  const bool plain = rng() % 4 != 0;
  for (auto n = rng() % 7; n > 0; --n) r.data[fuzz_text(rng, 6, plain)] = fuzz_value(rng, 1, plain);
  if (rng() % 16 == 0) {
    // Nesting the stored form still holds.
    nlohmann::json deep = fuzz_value(rng, 4, plain);
    for (auto n = 20 + rng() % 12; n > 0; --n) {
      deep = rng() % 2 ? nlohmann::json::array({deep}) : nlohmann::json{{"k", deep}};
    }
    r.data["deep"] = std::move(deep);
  }
  for (auto n = rng() % 4; n > 0; --n) r.tags.push_back(fuzz_text(rng, 8));
  static constexpr std::uint64_t kSeqs[] = {0, 1, 7, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()};
  // Half of the numbers are below 100000, a quarter come from the table and a quarter from the
  // full 64 bits.
  r.seq = rng() % 2 ? rng() % 100000 : rng() % 2 ? kSeqs[rng() % std::size(kSeqs)] : rng();
  r.time_ns = rng() % 4 ? rng() % 4000000000000000000ULL : rng();
  char time[core::kTimestampTextMax];
  r.time.assign(time, core::write_timestamp_text(time, r.time_ns));
  return r;
}

// The record's line with `speller`'s deviations, from member order to
// bytes after the record.
std::string spelled_tail_record(TailLineSpeller& speller, const FuzzedTailRecord& r, const nlohmann::json& data) {
  nlohmann::json tags = nlohmann::json::array();
  for (const auto& tag : r.tags) tags.push_back(tag);
  // The positions matter: 0 is `data`, 1 `meta`, 2 `seq`, 3 `time`, and the changes below address
  // them by index. The order may be shuffled just after those changes.
  std::vector<std::pair<std::string, nlohmann::json>> members{
      {"data", data}, {"meta", nlohmann::json{{"tags", tags}}}, {"seq", r.seq}, {"time", r.time}};
  if (speller.deviate()) {
    switch (speller.below(8)) {
      case 0:
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(speller.below(4)));
        break;
      case 1:
        members.emplace_back(speller.below(2) ? "error" : "x", nlohmann::json{{"kind", "k"}});
        break;
      case 2:
        // At the largest number the sum wraps to 0, still a different value.
        members.emplace_back("seq", r.seq + 1);
        break;
      case 3:
        members[1].second["x"] = 1;
        break;
      case 4:
        members[1].second = speller.below(2) ? nlohmann::json::array({tags}) : nlohmann::json(nullptr);
        break;
      case 5:
        members[1].second["tags"].push_back(speller.below(2) ? nlohmann::json(1) : nlohmann::json(nullptr));
        break;
      case 6:
        members[speller.below(2) ? 2 : 3].second =
            speller.below(2) ? nlohmann::json(std::to_string(r.seq)) : nlohmann::json(-1);
        break;
      default:
        // Not a timestamp, yet the line can still be in written form, as the table above shows.
        members[3].second = "t";
        break;
    }
  }
  // Member order, white space, spellings and nesting as for any object.
  std::string out;
  // Written member by member here, since `members` can hold `seq` twice and `object` takes a json
  // value that cannot.
  out += '{';
  if (members.size() > 1 && speller.deviate()) speller.shuffle(members);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != 0) out += ',';
    speller.string(out, members[i].first);
    out += ':';
    speller.value(out, members[i].second, 1);
  }
  out += '}';
  if (speller.deviate()) {
    static constexpr std::string_view kAfter[] = {" ", "\r", "\t", "x", "{}", " \n", "\r\n", "\n\n", "\x7f"};
    out += kAfter[speller.below(std::size(kAfter))];
  }
  if (speller.deviate()) out.insert(0, " ");
  return out;
}

// One byte dropped, added, changed or repeated.
std::string edited_tail_line(TailFuzzRng& rng, std::string line) {
  static constexpr std::string_view kBytes = "{}[]:,\"\\ 0123456789eE.+-tfnul/u\x7f\xc3";
  // May point just past the end, where an insertion appends; the two cases that need a byte there
  // check for it.
  const std::size_t at = rng() % (line.size() + 1);
  const char byte = kBytes[rng() % kBytes.size()];
  switch (rng() % 4) {
    case 0:
      if (at < line.size()) line.erase(at, 1);
      break;
    case 1:
      line.insert(at, 1, byte);
      break;
    case 2:
      if (at < line.size()) line[at] = byte;
      break;
    default:
      // Repeats 1 to 8 bytes next to themselves, fewer near the end and none at it, where the line
      // stays as it was.
      line.insert(at, line.substr(at, 1 + rng() % 8));
      break;
  }
  return line;
}

// A line as C++ source, to paste into the table above.
std::string tail_line_as_source(std::string_view line) {
  std::string out = "\"";
  bool hex_before = false;
  for (char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    const bool hex_digit = std::isxdigit(c) != 0;
    // A hex escape in C++ takes as many hex digits as follow, so the literal is closed and
    // reopened: byte 0xe9 and then `a` print as `\xe9""a`.
    if (hex_before && hex_digit) out += "\"\"";
    hex_before = false;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      hex_before = true;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

bool needs_tail_escape(std::string_view text) {
  return std::ranges::any_of(text,
                             [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; });
}

bool tail_tree_has_escaped_name(const Node& n) {
  return std::ranges::any_of(n.keys, needs_tail_escape) ||
         std::ranges::any_of(n.items, [](const Node& item) { return tail_tree_has_escaped_name(item); });
}

// Scalars count 0 and each array or object adds 1, so {"a":[1]} gives 2 and [] gives 1.
std::size_t tail_tree_depth(const Node& n) {
  std::size_t below = 0;
  for (const Node& item : n.items) below = std::max(below, tail_tree_depth(item));
  return below + (n.type == Node::Type::Array || n.type == Node::Type::Object ? 1 : 0);
}

struct TailFuzzTally {
  std::size_t tried = 0;
  std::size_t unread = 0;        // not valid UTF-8 or a line feed inside: the reader stops first
  std::size_t passed = 0;        // taken as written
  std::size_t written_form = 0;  // written back unchanged
  // Written back unchanged, yet read the ordinary way, for a name or a
  // time that holds an escape, for nesting at the readers' limit, or else.
  std::size_t declined_name = 0;
  std::size_t declined_time = 0;
  std::size_t declined_depth = 0;
  std::size_t declined_other = 0;
  std::size_t faults = 0;

  std::size_t declined() const { return declined_name + declined_time + declined_depth + declined_other; }
  void add(const TailFuzzTally& t) {
    tried += t.tried;
    unread += t.unread;
    passed += t.passed;
    written_form += t.written_form;
    declined_name += t.declined_name;
    declined_time += t.declined_time;
    declined_depth += t.declined_depth;
    declined_other += t.declined_other;
  }
};

// To be called just for lines the ordinary path has read and printed back: the tree and its `time`
// member are used without a check.
void count_declined_tail_line(std::string_view line, TailFuzzTally& tally) {
  const auto tree = parse_tree(line);
  // `keys` and `items` run in parallel, so the place of the name is also the place of its value.
  const auto time = std::ranges::find(tree->keys, "time") - tree->keys.begin();
  // The first reason that fits is the one counted, so a line with both an escaped name and an
  // escaped time goes under names.
  if (tail_tree_has_escaped_name(*tree)) {
    ++tally.declined_name;
  } else if (needs_tail_escape(tree->items[static_cast<std::size_t>(time)].text)) {
    ++tally.declined_time;
  } else if (tail_tree_depth(*tree) >= kMaxJsonDepth) {
    ++tally.declined_depth;
  } else if (++tally.declined_other <= 3) {
    // Not a failure: the ordinary path prints the same.
    std::printf("declined for no listed reason: %s\n", tail_line_as_source(line).c_str());
  }
}

// `written` lines must be written back unchanged: the server's and the JSON
// writer's.
void judge_fuzzed_tail_line(const std::string& line, bool written, TailFuzzTally& tally, std::uint64_t seed,
                            int index) {
  std::string_view body = line;
  if (body.ends_with('\n')) body.remove_suffix(1);
  if (!core::is_valid_utf8(line) || body.find('\n') != std::string_view::npos) {
    ++tally.unread;
    return;
  }
  ++tally.tried;
  const auto again = tail_line_written_again(line);
  const bool written_form = again && *again == body;
  tally.written_form += written_form;
  const auto record = message_line_in_written_form(line);
  if (!record && written_form) count_declined_tail_line(line, tally);
  // A writer's line that is declined is still sound, as long as the ordinary path gives it back
  // unchanged.
  bool sound = !written || written_form;
  if (record) {
    ++tally.passed;
    // `written_form` is false when `again` is empty, so taking a line that the ordinary path
    // refuses is a fault, and the fields below are read just from lines it accepts.
    sound = written_form && record->text == body;
    if (sound) {
      const auto wire = message_wire_from_value(*parse_json_document(line));
      sound = record->seq == wire->seq && record->time == wire->time;
    }
  }
  // The first few faults are enough to mend them.
  if (!sound && ++tally.faults <= 5) {
    ADD_FAILURE() << "seed " << seed << " record " << index << ": line "
                  << (record ? "taken as written" : "from a writer") << "\n  line: " << line
                  << "\n  source: " << tail_line_as_source(line)
                  << "\n  written back: " << (again ? *again : std::string("(refused)"));
  }
}

// Seven lines come from a record: one from the server's writer if it takes the data, one from the
// JSON writer, four respelled and one edited. 4000 records for each of 3 seeds make up to 84000,
// from which the unread ones are taken off.
TEST(MessageLine, RandomLinesArePassedOnOnlyWhenWrittenBackUnchanged) {
  // Where a line comes from: the server's writer, the JSON writer, the
  // speller's deviations from it, or a one-byte edit of either writer's.
  static constexpr const char* kOrigins[] = {"server", "writer", "respelled", "edited"};
  TailFuzzTally tallies[std::size(kOrigins)];
  constexpr int kRecordsPerSeed = 4000;
  for (const std::uint64_t seed : {0x7a11ULL, 0x51deULL, 0xfeedULL}) {
    // The seeds are fixed and each gets a generator of its own, so a faulty record can be had
    // again by running from its seed.
    TailFuzzRng rng(seed);
    PayloadEncoder encoder;
    for (int i = 0; i < kRecordsPerSeed; ++i) {
      const FuzzedTailRecord r = fuzz_tail_record(rng);
      const std::string feed = rng() % 2 ? "\n" : "";

      // The server stores data in one form whatever the text it was given.
      TailLineSpeller data_speller(rng, rng() % 2 ? 0 : 8 + rng() % 64);
      std::string data_text;
      data_speller.value(data_text, r.data, 1);
      std::string server;
      // The respelled data may be text the encoder refuses; then there is no server line to judge,
      // and `server` is emptied to say so further down.
      if (encoder.encode_text(r.tags, data_text) &&
          append_payload_message_json(server, r.seq, r.time_ns, core::Lite3View(encoder.payload()))) {
        judge_fuzzed_tail_line(server + feed, true, tallies[0], seed, i);
      } else {
        server.clear();
      }

      // Any data and time a wire record may carry, written by the JSON writer.
      MessageWire wire{
          r.seq, rng() % 8 ? r.time : fuzz_text(rng, 6), {r.tags}, rng() % 8 ? r.data : fuzz_value(rng, 1, true)};
      // One time in eight the time is random text, and one in eight the data is any value, not
      // just an object; the writer's line must be written back unchanged all the same.
      const std::string written = tail_record_printed(wire);
      judge_fuzzed_tail_line(written + feed, true, tallies[1], seed, i);

      // Deviations here and there, and one alone.
      static constexpr std::uint64_t kOdds[] = {2, 6, 24, 96, 400};
      FuzzedTailRecord spelled = r;
      spelled.time = wire.time;
      for (int n = 0; n < 2; ++n) {
        // Odds run from every second decision to one in 400, so from lines full of deviations to
        // lines with few or none.
        TailLineSpeller speller(rng, kOdds[rng() % std::size(kOdds)]);
        judge_fuzzed_tail_line(spelled_tail_record(speller, spelled, wire.data) + feed, false, tallies[2], seed, i);
      }
      // With odds 0 this writes the plain form and serves to count its decisions.
      TailLineSpeller counter(rng, 0);
      (void)spelled_tail_record(counter, spelled, wire.data);
      for (int n = 0; n < 2; ++n) {
        // Up to the chosen decision the speller does just what `counter` did, so a number below
        // that count is sure to be reached, and that one question gets the yes.
        TailLineSpeller speller(rng, 0, rng() % counter.decisions());
        judge_fuzzed_tail_line(spelled_tail_record(speller, spelled, wire.data) + feed, false, tallies[2], seed, i);
      }
      // An empty `server` means there was no server line, so the JSON writer's is edited then.
      const std::string& base = server.empty() || rng() % 2 ? written : server;
      judge_fuzzed_tail_line(edited_tail_line(rng, base + feed), false, tallies[3], seed, i);
    }
  }
  TailFuzzTally all;
  for (std::size_t o = 0; o < std::size(kOrigins); ++o) {
    const TailFuzzTally& t = tallies[o];
    std::printf(
        "%-9s lines %zu (and %zu the reader stops before): passed %zu, written back unchanged %zu, of those "
        "declined %zu (name %zu, time %zu, nesting %zu, other %zu)\n",
        kOrigins[o], t.tried, t.unread, t.passed, t.written_form, t.declined(), t.declined_name, t.declined_time,
        t.declined_depth, t.declined_other);
    all.add(t);
    // Every kind of line occurs often enough to count.
    EXPECT_GT(t.passed, 100U) << kOrigins[o];
  }
  const auto percent = [](std::size_t part, std::size_t whole) {
    return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
  };
  std::printf(
      "all       lines %zu: written back unchanged %zu, declined %.2f%% of them (%.2f%% without the escaped "
      "names and times and the nesting it declines by rule)\n",
      all.tried, all.written_form, percent(all.declined(), all.written_form),
      percent(all.declined_other, all.written_form - all.declined_name - all.declined_time - all.declined_depth));
  // Deviations must also give lines that are refused or changed; if nearly all came back
  // unchanged, the test would say little about lines passed on wrongly.
  EXPECT_GT(tallies[2].tried - tallies[2].written_form, 1000U);
  EXPECT_GT(tallies[3].tried - tallies[3].written_form, 1000U);
  EXPECT_GT(all.tried, 50000U);
}

}  // namespace
}  // namespace tarnwick::api
