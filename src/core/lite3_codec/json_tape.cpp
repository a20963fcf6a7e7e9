#include "core/lite3_codec/json_tape.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/json_string.hpp"
#include "core/utf8.hpp"

namespace tarnwick::core {

namespace {

using simdjson::internal::tape_type;

constexpr std::uint64_t tape_word(tape_type type, std::uint64_t payload) {
  return (static_cast<std::uint64_t>(type) << 56) | payload;
}

// The bytes a string can hold as they are: not a quote, a backslash or a
// control character.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One text's walk. Every write is checked against the room the document
// has, so no input can write past it: a text that would is refused.
class TapeWriter {
 public:
  TapeWriter(std::string_view text, std::uint64_t* tape, std::size_t tape_room, std::uint8_t* strings,
             std::size_t string_room)
      : p_(text.data()),
        end_(text.data() + text.size()),
        tape_(tape),
        tape_room_(tape_room),
        strings_(strings),
        string_room_(string_room) {}

  // The whole text: one object or array between whitespace, between the
  // two root words, the first pointing past the last.
  bool document() {
    skip_space();
    if (p_ == end_ || (*p_ != '{' && *p_ != '[')) return false;
    at_ = 1;
    if (!container(1)) return false;
    skip_space();
    if (p_ != end_ || !room(1)) return false;
    tape_[at_++] = tape_word(tape_type::ROOT, 0);
    tape_[0] = tape_word(tape_type::ROOT, at_);
    return true;
  }

 private:
  bool room(std::size_t words) const { return tape_room_ - at_ >= words; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // At '{' or '['. The start word points past the end word and counts the
  // members or elements; the end word points back at the start.
  bool container(int level) {
    if (level > JsonTapeReader::kMaxNesting || !room(1)) return false;
    const bool object = *p_++ == '{';
    const char close = object ? '}' : ']';
    const std::size_t start = at_++;
    std::uint32_t count = 0;
    skip_space();
    if (p_ != end_ && *p_ == close) {
      ++p_;
    } else {
      for (;;) {
        if (object) {
          if (p_ == end_ || *p_ != '"' || !string()) return false;
          skip_space();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          skip_space();
        }
        if (!value(level)) return false;
        ++count;
        skip_space();
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          skip_space();
          continue;
        }
        if (*p_ != close) return false;
        ++p_;
        break;
      }
    }
    if (!room(1)) return false;
    tape_[at_++] = tape_word(object ? tape_type::END_OBJECT : tape_type::END_ARRAY, start);
    const std::uint64_t counted = std::min<std::uint32_t>(count, simdjson::internal::JSON_COUNT_MASK);
    tape_[start] = tape_word(object ? tape_type::START_OBJECT : tape_type::START_ARRAY, at_ | (counted << 32));
    return true;
  }

  bool value(int level) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return string();
      case '{':
      case '[': return container(level + 1);
      case 't': return word("true", tape_type::TRUE_VALUE);
      case 'f': return word("false", tape_type::FALSE_VALUE);
      case 'n': return word("null", tape_type::NULL_VALUE);
      default: return number();
    }
  }

  bool word(std::string_view text, tape_type type) {
    if (static_cast<std::size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0 ||
        !room(1)) {
      return false;
    }
    p_ += text.size();
    tape_[at_++] = tape_word(type, 0);
    return true;
  }

  // The integers of the signed range, and reals of at most 19 digits with
  // an exponent of at most 3, read to the nearest double as the parser
  // reads them; the parser alone decides every other number.
  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    const char* digits = p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    std::size_t mantissa = static_cast<std::size_t>(p_ - digits);
    bool nonzero = std::any_of(digits, p_, [](char c) { return c != '0'; });
    bool real = false;
    if (p_ != end_ && *p_ == '.') {
      real = true;
      const char* fraction = ++p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      if (p_ == fraction) return false;
      mantissa += static_cast<std::size_t>(p_ - fraction);
      nonzero = nonzero || std::any_of(fraction, p_, [](char c) { return c != '0'; });
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      real = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* exponent = p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      if (p_ == exponent || p_ - exponent > 3) return false;
    }
    if (!room(2)) return false;
    if (!real) {
      // -0 is the parser's integer 0, which its callers read again as -0.0.
      if (*start == '-' && !nonzero) return false;
      std::int64_t n = 0;
      const auto read = std::from_chars(start, p_, n);
      if (read.ec != std::errc() || read.ptr != p_) return false;
      tape_[at_++] = tape_word(tape_type::INT64, 0);
      std::memcpy(&tape_[at_++], &n, sizeof n);
      return true;
    }
    if (mantissa > 19) return false;
    double d = 0;
    const auto read = std::from_chars(start, p_, d);
    if (read.ec != std::errc() || read.ptr != p_) return false;
    const int kind = std::fpclassify(d);
    if (!(kind == FP_NORMAL || (kind == FP_ZERO && !nonzero))) return false;
    tape_[at_++] = tape_word(tape_type::DOUBLE, 0);
    std::memcpy(&tape_[at_++], &d, sizeof d);
    return true;
  }

  // At '"'. The string buffer holds its length (4 bytes), its bytes
  // unescaped and a NUL; the tape word points at the length.
  bool string() {
    ++p_;
    // The unescaped text is never longer than the escaped one.
    const std::size_t longest = static_cast<std::size_t>(end_ - p_);
    if (string_room_ - used_ < longest + 5 || !room(1)) return false;
    std::uint8_t* const begin = strings_ + used_;
    std::uint8_t* out = begin + 4;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && kPlainStringByte[static_cast<std::uint8_t>(*p_)]) ++p_;
      std::memcpy(out, run, static_cast<std::size_t>(p_ - run));
      out += p_ - run;
      if (p_ == end_) return false;
      if (*p_ == '"') break;
      if (*p_ != '\\') return false;  // a control character
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '/': *out++ = '/'; break;
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
          char32_t cp = 0;
          if (!read_json_u_escape(p_, end_, cp)) return false;
          out = write_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    ++p_;
    const auto length = static_cast<std::uint32_t>(out - begin - 4);
    std::memcpy(begin, &length, sizeof length);
    *out++ = 0;
    tape_[at_++] = tape_word(tape_type::STRING, used_);
    used_ = static_cast<std::size_t>(out - strings_);
    return true;
  }

  const char* p_;
  const char* end_;
  std::uint64_t* tape_;
  std::size_t tape_room_;
  std::size_t at_ = 0;
  std::uint8_t* strings_;
  std::size_t string_room_;
  std::size_t used_ = 0;
};

}  // namespace

struct JsonTapeReader::State {
  simdjson::dom::document doc;
  // The document's room, as its allocate() makes it for a capacity.
  std::size_t tape_room = 0;
  std::size_t string_room = 0;
};

JsonTapeReader::JsonTapeReader() : state_(std::make_unique<State>()) {}
JsonTapeReader::~JsonTapeReader() = default;
JsonTapeReader::JsonTapeReader(JsonTapeReader&&) noexcept = default;
JsonTapeReader& JsonTapeReader::operator=(JsonTapeReader&&) noexcept = default;

const simdjson::dom::document& JsonTapeReader::document() const { return state_->doc; }

bool JsonTapeReader::parse(std::string_view text, simdjson::dom::element& root) {
  State& s = *state_;
  // The parser's own bound on the tape, len + 3 words, holds for any valid
  // text; the strings take at most 5 bytes for each 2 of text.
  const std::size_t capacity = 2 * text.size() + 1;
  if (s.doc.capacity() < capacity) {
    if (s.doc.allocate(capacity) != simdjson::SUCCESS) return false;
    s.tape_room = capacity + 3;
    s.string_room = 5 * capacity / 3;
  }
  if (!is_valid_utf8(text)) return false;
  TapeWriter writer(text, s.doc.tape.get(), s.tape_room, s.doc.string_buf.get(), s.string_room);
  if (!writer.document()) return false;
  root = s.doc.root();
  return true;
}

}  // namespace tarnwick::core
