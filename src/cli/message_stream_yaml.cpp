// Marked YAML documents: split line by line on "---" and "..." marker
// lines, then read each document with the event parser into our own value
// tree, enforcing the limits as the events arrive.
#include <yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "cli/message_stream.hpp"
#include "core/utf8.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::is_valid_utf8;

namespace {

// Counts open containers: the 128th nested one is accepted and the 129th is refused.
constexpr std::size_t kYamlMaxDepth = 128;
// Counts distinct anchor names within one document.
constexpr std::size_t kYamlMaxAnchors = 50'000;
// Bounds plain `<<` keys. No merge is carried out: the key is stored like any other string.
constexpr std::size_t kYamlMaxMergeKeys = 10'000;

// Failures come in the order a two-pass reader would meet them: the limit
// check of the whole text first, then the value tree (repeated keys), then
// the conversion to JSON in document order.
Error unsupported(std::string_view cause) {
  return usage_error("invalid or unsupported YAML message").with_yaml_source(cause);
}

// Joins the parser's context, if it gave one, with the problem. The library counts lines and
// columns from zero, hence the + 1 on both.
std::string parser_problem(const yaml_parser_t& p) {
  std::string text = p.problem ? p.problem : "YAML parse error";
  if (p.context) text = fmt::format("{} {}", p.context, text);
  return fmt::format("{} at line {} column {}", text, p.problem_mark.line + 1, p.problem_mark.column + 1);
}

// False for an empty text, so a lone "-" or "+" is not taken for a number.
bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 8 ? (c >= '0' && c <= '7')
              : base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                           : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// [-+]? ( . [0-9]+ | [0-9]+ ( . [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  // Digits are counted because either side of the dot may be empty, but not both: ".5" and "5."
  // are numbers, "." is not.
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    // An exponent needs a digit, so "1e" remains a string.
    if (exp_digits == 0) return false;
  }
  // The whole text must have been used: "1.2.3" stops at the second dot and so is a string.
  return i == s.size();
}

// Copies first because strtod needs a terminated string. A number too large, such as 1e999, comes
// back as infinity and is caught by the finite check in run.
double to_double(std::string_view s) {
  std::string z(s);
  return std::strtod(z.c_str(), nullptr);
}

// The core schema's reading of a plain scalar.
nlohmann::json resolve_plain(std::string_view s) {
  // An empty plain scalar, as in `key:` with nothing after it, is null.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // The text without its sign, for the digit and infinity tests; the conversions below still read
  // `s`, sign included.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Leading zeros do not mean octal: 012 is 12.
  if (all_digits(body, 10)) {
    // strtoll and strtoull set errno on overflow but do not clear it on success, so an older
    // ERANGE would be taken for this number's.
    errno = 0;
    std::string z(s);
    if (negative) {
      // Down to -9223372036854775808 the value stays an integer; one lower sets ERANGE and falls
      // through to the float below.
      long long v = std::strtoll(z.c_str(), nullptr, 10);
      // -0 is the float -0.0, as JSON input reads it.
      if (errno != ERANGE && v == 0) return -0.0;
      if (errno != ERANGE) return static_cast<std::int64_t>(v);
    } else {
      // Holds up to 18446744073709551615; one more becomes a float.
      unsigned long long v = std::strtoull(z.c_str(), nullptr, 10);
      if (errno != ERANGE) return static_cast<std::uint64_t>(v);
    }
    // Beyond 64 bits the number is kept as a float.
    return to_double(s);
  }
  // Tests `s` and not `body`, so a sign rules these forms out: 0x1F is 31 and 0o17 is 15, but
  // -0x1F ends as a string.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    int base = s[1] == 'o' ? 8 : 16;
    std::string_view digits = s.substr(2);
    if (all_digits(digits, base)) {
      errno = 0;
      std::string z(digits);
      unsigned long long v = std::strtoull(z.c_str(), nullptr, base);
      if (errno != ERANGE) return static_cast<std::uint64_t>(v);
      return to_double(s) /* never finite-checked: only reachable for huge hex */;
    }
  }
  // Let through here and refused in run, which knows whether the scalar lies inside a key.
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  if (is_core_float(s)) return to_double(s);
  return std::string(s);
}

// One open sequence or mapping. In a mapping, finished nodes alternate between key and value, and
// `have_key` says which comes next.
struct Frame {
  bool mapping = false;
  nlohmann::json value;
  // Mapping state: the key of the entry being read.
  bool have_key = false;
  bool key_is_string = false;
  nlohmann::json key;
  std::vector<nlohmann::json> other_keys;  // non-string keys, for repeats
  // Inside a mapping key: conversion never reaches these nodes.
  bool in_key = false;
};

// Builds one document's tree. run pushes a Frame when a container opens and pops it when it
// closes, and finish puts each completed node into the Frame then on top. Errors and the root are
// not reset, so use a new builder for each text.
class TreeBuilder {
 public:
  Result<nlohmann::json> run(std::string_view text);

 private:
  // A finished node: its value and whether it is an untagged string.
  void finish(nlohmann::json value, bool is_string);
  // Keeps the first error in document order. Errors inside a key or below a tag are skipped,
  // because the enclosing key or tag is itself reported.
  void conversion_error(std::string_view message, bool in_key) {
    if (!in_key && !convert_error_) convert_error_ = usage_error(message);
  }
  // Tells whether a node about to be read belongs to a mapping key. Ask before calling finish or
  // pushing a Frame, since both change the answer.
  bool in_key_context() const {
    if (stack_.empty()) return false;
    const Frame& top = stack_.back();
    return top.in_key || (top.mapping && !top.have_key);
  }

  std::vector<Frame> stack_;
  std::optional<nlohmann::json> root_;
  // Held until the end of the text, because a syntax or limit failure further on takes precedence.
  std::optional<Error> read_error_;
  std::optional<Error> convert_error_;
  std::size_t merge_keys_ = 0;
};

// With no open container the node is the root; in a sequence it is appended; in a mapping it
// becomes the pending key or completes the entry.
void TreeBuilder::finish(nlohmann::json value, bool is_string) {
  if (stack_.empty()) {
    root_ = std::move(value);
    return;
  }
  Frame& top = stack_.back();
  if (!top.mapping) {
    top.value.push_back(std::move(value));
    return;
  }
  if (!top.have_key) {
    top.have_key = true;
    top.key_is_string = is_string;
    if (!is_string) conversion_error("YAML object keys must be strings", top.in_key);
    bool repeated = false;
    if (is_string) {
      // Looking in the object is enough, as each string key's value is stored before the next key
      // arrives.
      repeated = top.value.contains(value.get_ref<const std::string&>());
    } else {
      // Non-string keys cannot index a JSON object, so they are kept in a list and compared one by
      // one.
      for (const auto& k : top.other_keys) repeated = repeated || k == value;
      top.other_keys.push_back(value);
    }
    if (repeated && !read_error_) {
      read_error_ = usage_error("invalid YAML message").with_yaml_source("duplicate entry in a mapping");
    }
    top.key = std::move(value);
    return;
  }
  top.have_key = false;
  // The value of a non-string key is dropped. That loses nothing, because such a document ends in
  // an error and its tree is not returned.
  if (top.key_is_string) top.value[top.key.get_ref<const std::string&>()] = std::move(value);
}

// Tagged nodes are kept in the tree in a form that cannot equal an untagged
// one, so repeated-key detection still tells them apart.
nlohmann::json tagged(const char* tag, nlohmann::json value) {
  return nlohmann::json::object({{"\x01tag", tag}, {"\x01value", std::move(value)}});
}

// Syntax and limit failures return at once, while repeated keys and conversion errors are recorded
// and returned after the last event, in that order. A document with a repeated key and an alias
// after it therefore reports the alias.
Result<nlohmann::json> TreeBuilder::run(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return fail(unsupported("YAML parser setup failed"));
  std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
  // The parser reads from this memory and does not copy it, so `text` must stay alive through the
  // loop.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

  std::unordered_set<std::string> anchors;
  std::size_t documents = 0;
  // Tags of open containers, to wrap them when they close.
  std::vector<std::string> container_tags;
  for (bool done = false; !done;) {
    yaml_event_t event;
    // A failed parse yields no event, so the guard that deletes it is set up after this test.
    if (!yaml_parser_parse(&parser, &event)) return fail(unsupported(parser_problem(parser)));
    std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> event_guard(&event, yaml_event_delete);

    const char* anchor = nullptr;
    const char* tag = nullptr;
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        anchor = reinterpret_cast<const char*>(event.data.scalar.anchor);
        tag = reinterpret_cast<const char*>(event.data.scalar.tag);
        break;
      case YAML_SEQUENCE_START_EVENT:
        anchor = reinterpret_cast<const char*>(event.data.sequence_start.anchor);
        tag = reinterpret_cast<const char*>(event.data.sequence_start.tag);
        break;
      case YAML_MAPPING_START_EVENT:
        anchor = reinterpret_cast<const char*>(event.data.mapping_start.anchor);
        tag = reinterpret_cast<const char*>(event.data.mapping_start.tag);
        break;
      default:
        break;
    }
    // A name used again is not counted twice, as emplace reports no insertion for it.
    if (anchor && anchors.emplace(anchor).second && anchors.size() > kYamlMaxAnchors) {
      return fail(unsupported("too many YAML anchors"));
    }

    switch (event.type) {
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return fail(unsupported("more than one YAML document"));
        break;
      case YAML_ALIAS_EVENT:
        // Refused where it is met, so anchored content is not expanded and anchors need no stored
        // values.
        return fail(unsupported("YAML aliases are not supported"));
      case YAML_SCALAR_EVENT: {
        // Taken before finish, which changes whether the mapping is waiting for a key.
        bool in_key = in_key_context();
        std::string_view s(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        bool plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        // The counter comes last in the condition, so it rises just for plain, untagged `<<` keys;
        // a quoted one is ordinary text.
        if (plain && in_key && !tag && s == "<<" && ++merge_keys_ > kYamlMaxMergeKeys) {
          return fail(unsupported("too many YAML merge keys"));
        }
        if (tag) {
          conversion_error("YAML tags are not supported", in_key);
          finish(tagged(tag, std::string(s)), false);
          break;
        }
        // Quoted and block scalars skip resolution: "12" in quotes stays a string.
        if (!plain) {
          finish(std::string(s), true);
          break;
        }
        nlohmann::json v = resolve_plain(s);
        // A JSON tree can hold such a number, but its text form would write null, so it is refused
        // here. This covers .inf, .nan and overflowing values such as 1e999.
        if (v.is_number_float() && !std::isfinite(v.get<double>())) {
          conversion_error("YAML contains a non-finite number", in_key);
        }
        // Read before the move, which leaves `v` without its value.
        bool is_string = v.is_string();
        finish(std::move(v), is_string);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (stack_.size() >= kYamlMaxDepth) return fail(unsupported("YAML nesting is too deep"));
        bool in_key = in_key_context();
        if (tag) conversion_error("YAML tags are not supported", in_key);
        Frame f;
        f.mapping = event.type == YAML_MAPPING_START_EVENT;
        f.value = f.mapping ? nlohmann::json::object() : nlohmann::json::array();
        // Below a tagged node the conversion stops too.
        f.in_key = in_key || tag != nullptr;
        stack_.push_back(std::move(f));
        // Pushed and popped in step with `stack_`. The tag is copied because the event that owns
        // it is deleted at the end of this pass.
        container_tags.emplace_back(tag ? tag : "");
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        nlohmann::json v = std::move(stack_.back().value);
        // The container must be off the stack before finish runs, so that the top is its parent.
        stack_.pop_back();
        std::string t = std::move(container_tags.back());
        container_tags.pop_back();
        if (!t.empty()) {
          finish(tagged(t.c_str(), std::move(v)), false);
        } else {
          finish(std::move(v), false);
        }
        break;
      }
      default:
        break;
    }
  }
  // Reached for a text with no node at all, such as one of comments alone.
  if (!root_) return fail(unsupported("no YAML document"));
  if (read_error_) return fail(std::move(*read_error_));
  if (convert_error_) return fail(std::move(*convert_error_));
  return std::move(*root_);
}

bool is_blank(std::string_view line) {
  for (char c : line) {
    if (!is_stream_space(static_cast<std::uint8_t>(c))) return false;
  }
  return true;
}

// Trims the right side only: a marker may have space after it, but an indented "---" is content.
std::string_view right_trimmed(std::string_view line) {
  while (!line.empty() && is_stream_space(static_cast<std::uint8_t>(line.back()))) line.remove_suffix(1);
  return line;
}

}  // namespace

// Invalid UTF-8 is refused before parsing, as the tree's strings are later dumped to JSON, which
// throws on it.
Result<nlohmann::json> parse_yaml_message(std::string_view text) {
  if (!is_valid_utf8(text)) return fail(unsupported("YAML text is not valid UTF-8"));
  TreeBuilder builder;
  return builder.run(text);
}

// Appends one line, newline included, to `line` and returns its size. The caller must pass it
// empty, because 0 stands for the end of the input. A last line without a newline is returned like
// the others.
Result<std::size_t> read_line_limited(InputReader& in, std::string& line, std::size_t limit) {
  for (;;) {
    auto buf = in.buffered();
    if (buf.empty()) {
      auto more = in.fill();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return line.size();
      continue;
    }
    const void* nl = std::memchr(buf.data(), '\n', buf.size());
    std::size_t take = nl ? static_cast<const std::uint8_t*>(nl) - buf.data() + 1 : buf.size();
    // With a limit of 10 and 8 bytes held, 2 more fit and a take of 3 fails. The min keeps the
    // subtraction from wrapping when the line is already past the limit.
    if (take > limit - std::min(limit, line.size()) ) {
      return fail(usage_error("text message exceeds the record limit"));
    }
    line.append(reinterpret_cast<const char*>(buf.data()), take);
    in.consume(take);
    if (nl) return line.size();
  }
}

// Accepts either one unmarked document that runs to the end of the input, or a series of documents
// that each open with "---" and close with "...". An empty `document` means the loop is between
// documents.
Result<std::uint64_t> read_yaml_messages(InputReader& in, const MessageSink& sink, const StreamLimits& limits) {
  std::string document;
  std::string line;
  bool in_marked = false;
  // Set after the first marked document; from then on unmarked text is refused.
  bool marked_done = false;
  std::uint64_t count = 0;
  auto deliver = [&]() -> Status {
    auto value = parse_yaml_message(document);
    if (!value) return fail(std::move(value.error()));
    if (auto st = sink(JsonValueInput{std::move(*value)}); !st) return st;
    ++count;
    document.clear();
    return {};
  };
  // The record limit: the pool's when it is the smaller one.
  const bool pool_bound = limits.pool_payload < limits.text_record;
  const std::size_t record_limit = pool_bound ? limits.pool_payload : limits.text_record;
  for (;;) {
    line.clear();
    // The line may use what the document has left: with a limit of 100 and 60 bytes held, 40
    // remain. Since each line kept to its share, the subtraction cannot wrap. Marker lines and
    // newlines count too.
    auto n = read_line_limited(in, line, record_limit - document.size());
    if (!n) {
      // A usage error is taken for the line limit and reworded to name the pool; other read
      // failures pass unchanged.
      if (pool_bound && n.error().kind() == ErrorKind::Usage) return fail(pool_record_limit_error(record_limit));
      return fail(std::move(n.error()));
    }
    if (*n == 0) {
      // A marked document cut off by the end of input is an error, so a truncated stream does not
      // store a partial message.
      if (in_marked) return fail(usage_error("YAML document is missing its ... end marker"));
      if (!document.empty()) {
        if (auto st = deliver(); !st) return fail(std::move(st.error()));
      }
      return count;
    }
    std::string_view trimmed = right_trimmed(line);
    bool start = trimmed == "---";
    bool end = trimmed == "...";
    if (document.empty()) {
      if (is_blank(line)) continue;
      if (start) {
        // The marker stays in the text, so it counts toward the limit and the parser's line
        // numbers start at it.
        document = line;
        in_marked = true;
        continue;
      }
      if (marked_done) return fail(usage_error("YAML messages require a --- start marker"));
      if (end) return fail(usage_error("unexpected YAML end marker"));
      document = line;
      continue;
    }
    if (in_marked && end) {
      document += line;
      if (auto st = deliver(); !st) return fail(std::move(st.error()));
      in_marked = false;
      marked_done = true;
      continue;
    }
    // Catches a second "---" before the closing "...", and either marker inside an unmarked
    // document.
    if (start || end) return fail(usage_error("YAML messages require explicit document boundaries"));
    document += line;
  }
}

}  // namespace tarnwick::cli
