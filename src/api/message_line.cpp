#include "api/message_line.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "api/json_record.hpp"
#include "core/json_number.hpp"

namespace tarnwick::api {

namespace {

// Checks JSON text against the compact form nlohmann's writer gives the
// value it reads: any difference, or anything the reader would refuse,
// stops the check.
class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string; `content` gets what lies between the quotes, `escaped`
  // whether it holds an escape.
  bool string(std::string_view& content, bool& escaped) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    escaped = false;
    for (;;) {
      // Plain bytes first: the line is valid UTF-8, which the writer keeps
      // as it is, DEL included.
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') break;
      escaped = true;
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        p_ += 2;
        continue;
      }
      // Only the other control characters are written as \u00xx, in
      // lower-case hexadecimal.
      if (e != 'u' || end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || (p_[4] != '0' && p_[4] != '1')) return false;
      const char low = p_[5];
      int value;
      if (low >= '0' && low <= '9') {
        value = low - '0';
      } else if (low >= 'a' && low <= 'f') {
        value = low - 'a' + 10;
      } else {
        return false;
      }
      value += p_[4] == '1' ? 16 : 0;
      if (value == 0x08 || value == 0x09 || value == 0x0a || value == 0x0c || value == 0x0d) return false;
      p_ += 6;
    }
    content = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // An object name: written once, without escapes, after the name before
  // it in byte order.
  bool name(std::string_view& name, std::string_view previous, bool first) {
    bool escaped = false;
    if (!string(name, escaped) || escaped) return false;
    if (!first && !(previous < name)) return false;
    return literal(":");
  }

  // An integer the reader keeps as one: in 64 bits, no leading zero, and
  // not -0 (which reads as a float). `value` gets a non-negative one.
  bool integer(const char* start, bool negative, std::uint64_t* value) {
    const std::size_t digits = static_cast<std::size_t>(p_ - start) - (negative ? 1 : 0);
    const char* first = start + (negative ? 1 : 0);
    if (digits == 0 || (first[0] == '0' && digits > 1)) return false;
    if (negative && digits == 1 && first[0] == '0') return false;
    constexpr std::string_view kMaxUnsigned = "18446744073709551615";
    constexpr std::string_view kMinSigned = "9223372036854775808";
    const std::string_view limit = negative ? kMinSigned : kMaxUnsigned;
    const std::string_view text(first, digits);
    if (digits > limit.size() || (digits == limit.size() && text > limit)) return false;
    if (value && !negative) std::from_chars(first, first + digits, *value);
    return true;
  }

  bool number(std::uint64_t* unsigned_value) {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    bool fraction = false;
    while (p_ != end_) {
      const char c = *p_;
      if (c >= '0' && c <= '9') {
        ++p_;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        fraction = true;
        ++p_;
      } else {
        break;
      }
    }
    if (!fraction) return (!unsigned_value || !negative) && integer(start, negative, unsigned_value);
    if (unsigned_value) return false;
    // A float is in the written form when the writer gives back its text.
    double value = 0;
    const auto read = std::from_chars(start, p_, value);
    if (read.ec != std::errc() || read.ptr != p_) return false;
    std::array<char, 64> written;
    const char* written_end = core::write_json_double(written.data(), value);
    return std::string_view(start, static_cast<std::size_t>(p_ - start)) ==
           std::string_view(written.data(), static_cast<std::size_t>(written_end - written.data()));
  }

  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        std::string_view content;
        bool escaped = false;
        return string(content, escaped);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number(nullptr);
    }
  }

  bool object(std::size_t depth) {
    if (depth >= kMaxJsonDepth || !literal("{")) return false;
    if (literal("}")) return true;
    std::string_view previous;
    for (bool first = true;; first = false) {
      std::string_view key;
      if (!name(key, previous, first) || !value(depth)) return false;
      previous = key;
      if (literal("}")) return true;
      if (!literal(",")) return false;
    }
  }

  bool array(std::size_t depth) {
    if (depth >= kMaxJsonDepth || !literal("[")) return false;
    if (literal("]")) return true;
    for (;;) {
      if (!value(depth)) return false;
      if (literal("]")) return true;
      if (!literal(",")) return false;
    }
  }

  // The array of strings that meta.tags is.
  bool string_array() {
    if (!literal("[")) return false;
    if (literal("]")) return true;
    for (;;) {
      std::string_view content;
      bool escaped = false;
      if (!string(content, escaped)) return false;
      if (literal("]")) return true;
      if (!literal(",")) return false;
    }
  }

  bool unsigned_integer(std::uint64_t& out) { return number(&out); }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<MessageLine> message_line_in_written_form(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  WrittenForm form(line);
  MessageLine record;
  std::string_view time;
  bool escaped = false;
  // The record's value holds its four members in this order, and its meta
  // only the tags.
  if (!form.literal("{\"data\":") || !form.value(1) || !form.literal(",\"meta\":{\"tags\":") ||
      !form.string_array() || !form.literal("},\"seq\":") || !form.unsigned_integer(record.seq) ||
      !form.literal(",\"time\":") || !form.string(time, escaped) || escaped || !form.literal("}") || !form.at_end()) {
    return std::nullopt;
  }
  record.text = line;
  record.time = time;
  return record;
}

}  // namespace tarnwick::api
