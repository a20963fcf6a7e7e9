/*
 * Parses JSON into a tree of Nodes that remember where they ended, and reads typed values out of
 * it with failures that name the place. parse_tree runs nlohmann's SAX parser over
 * CountingIterators; they share one byte count with TreeBuilder, which stamps it on each node as
 * it closes. tree_from_value builds the same kind of tree from a value already parsed, without
 * positions. The read_ functions then check a node's type and fill their output, failing through
 * wire_fail, while in_member and in_element add the path to a failure as it travels outward.
 */
#include "api/json_record.hpp"
#include "core/json_dump.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tarnwick::api {

std::string Source::at(std::size_t pos) const {
  if (!from_text) return {};
  std::size_t line = 1, column = 0;
  const std::size_t limit = std::min(pos, text.size());
  for (std::size_t i = 0; i < limit; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

namespace {

// Counts how far nlohmann's lexer has read, so SAX events get positions.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char* base = nullptr;
  // Points outside the iterator because the parser works on its own copies; a count held inside
  // would be lost with them.
  std::size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *consumed = static_cast<std::size_t>(p - base);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
};

// Builds the tree from parser events. stack_ holds the open containers, innermost last, and each
// new value goes into the last one, or into root when none is open. Returning false from an event
// stops the parse.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

  bool null() override { return scalar(Node::Type::Null); }
  bool boolean(bool v) override {
    Node& n = open_scalar(Node::Type::Bool);
    n.boolean = v;
    return close_scalar(n);
  }
  bool number_integer(number_integer_t v) override {
    // An integer 0 may have been written "-0", which has to stay a negative zero and so becomes a
    // Float.
    if (v == 0 && negative_zero()) {
      Node& n = open_scalar(Node::Type::Float);
      n.float_value = -0.0;
      return close_scalar(n);
    }
    // Signed is kept for negative numbers alone; the integer readers rely on this when they refuse
    // a Signed node as out of range.
    Node& n = open_scalar(v < 0 ? Node::Type::Signed : Node::Type::Unsigned);
    if (v < 0) {
      n.signed_value = v;
    } else {
      n.unsigned_value = static_cast<std::uint64_t>(v);
    }
    return close_scalar(n);
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node& n = open_scalar(Node::Type::Unsigned);
    n.unsigned_value = v;
    return close_scalar(n);
  }
  bool number_float(number_float_t v, const string_t&) override {
    Node& n = open_scalar(Node::Type::Float);
    n.float_value = v;
    return close_scalar(n);
  }
  bool string(string_t& v) override {
    Node& n = open_scalar(Node::Type::String);
    n.text = std::move(v);
    return close_scalar(n);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open_container(Node::Type::Object); }
  // The key is stored before its value arrives, so keys, key_end and items line up by index again
  // once the value is added. Repeated keys are all kept, which leaves it to the reader of the tree
  // to refuse them. For {"a":1} key_end is 4, just past the closing quote.
  bool key(string_t& v) override {
    Node& obj = *stack_.back();
    obj.keys.push_back(std::move(v));
    obj.key_end.push_back(*consumed_);
    return true;
  }
  bool end_object() override { return close_container(); }
  bool start_array(std::size_t) override { return open_container(Node::Type::Array); }
  bool end_array() override { return close_container(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (done_) {
      error_ = "trailing characters" + Source{text_, true}.at(*consumed_);
    } else {
      std::string what = ex.what();
      // Drop the library's "[json.exception.parse_error.101] " prefix.
      if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
        what.erase(0, close + 2);
      }
      // Syntax errors name their place themselves; a number out of range does not.
      if (!what.starts_with("parse error")) what += Source{text_, true}.at(position);
      error_ = std::move(what);
    }
    return false;
  }

  Node root;
  std::string error_;

 private:
  // Serves containers as well as scalars. The reference holds only until the same parent receives
  // another item, since the items vector may then move.
  Node& open_scalar(Node::Type type) {
    Node* target;
    if (stack_.empty()) {
      target = &root;
    } else {
      stack_.back()->items.emplace_back();
      target = &stack_.back()->items.back();
    }
    target->type = type;
    return *target;
  }
  bool close_scalar(Node& n) {
    n.end = *consumed_;
    // The lexer reads one byte past a number to see where it ends, and a
    // number's last byte is a digit.
    const bool number = n.type == Node::Type::Unsigned || n.type == Node::Type::Signed || n.type == Node::Type::Float;
    // In "[12]" the count is 4 when the number is reported, the bracket having been read, so the
    // end steps back to 3. A bare "12" ends at the end of the text, its last byte is a digit, and
    // the end stays 2.
    if (number && n.end > 0 && n.end <= text_.size() && (text_[n.end - 1] < '0' || text_[n.end - 1] > '9')) --n.end;
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool scalar(Node::Type type) { return close_scalar(open_scalar(type)); }
  bool open_container(Node::Type type) {
    // Checked before the node is added, so at most kMaxJsonDepth containers are open at once. This
    // also bounds the recursion of value_from_tree on a parsed tree. The parser reports no error
    // of its own after a false return, so the message is set here.
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = "recursion limit exceeded" + Source{text_, true}.at(*consumed_);
      return false;
    }
    // Pointers into a parent's items stay valid: a parent only grows while
    // it is the innermost open container.
    Node& n = open_scalar(type);
    stack_.push_back(&n);
    return true;
  }
  bool close_container() {
    Node* n = stack_.back();
    // Popped before closing, so that close_scalar finds the stack empty for the outermost
    // container and sets done_.
    stack_.pop_back();
    return close_scalar(*n);
  }
  // The lexer reports "-0" as the integer 0; look back at the text for the
  // sign so that it reads as a float.
  bool negative_zero() const {
    // In "[-0]" the count is 4, past the bracket; one step back puts p just after the 0, with the
    // minus before it. A bare "-0" needs no step.
    std::size_t p = std::min(*consumed_, text_.size());
    for (int back = 0; back < 2 && p > 0 && text_[p - 1] != '0'; ++back) --p;
    return p >= 2 && text_[p - 1] == '0' && text_[p - 2] == '-';
  }

  std::string_view text_;
  const std::size_t* consumed_;
  std::vector<Node*> stack_;
  bool done_ = false;
};

}  // namespace

WireResult<Node> parse_tree(std::string_view text) {
  // Written by the iterators and read by the builder through pointers, so it has to outlive both.
  std::size_t consumed = 0;
  TreeBuilder builder(text, &consumed);
  CountingIterator first{text.data(), text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), text.data(), &consumed};
  bool ok = false;
  try {
    // The final true asks for the whole input to be used, which is what makes text after the value
    // an error.
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return std::unexpected(WireError{ex.what(), {}, true});
  }
  // The true marks a syntax failure, as opposed to the false that wire_fail sets for well-formed
  // JSON with the wrong content.
  if (!ok) return std::unexpected(WireError{builder.error_.empty() ? "invalid JSON" : builder.error_, {}, true});
  return std::move(builder.root);
}

// Recurses once per level and sets no end positions, so failures on such a tree belong with a
// Source whose from_text is false, which prints no place.
Node tree_from_value(const nlohmann::json& v) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      n.type = Node::Type::Null;
      break;
    case nlohmann::json::value_t::boolean:
      n.type = Node::Type::Bool;
      n.boolean = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.type = Node::Type::Unsigned;
      n.unsigned_value = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // A value stored as signed but not negative becomes Unsigned, as in a parsed tree; otherwise
      // read_u64 would refuse a 5 held as a signed integer.
      n.type = i < 0 ? Node::Type::Signed : Node::Type::Unsigned;
      n.signed_value = i;
      n.unsigned_value = i < 0 ? 0 : static_cast<std::uint64_t>(i);
      break;
    }
    case nlohmann::json::value_t::number_float:
      n.type = Node::Type::Float;
      n.float_value = v.get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.type = Node::Type::String;
      n.text = v.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      n.type = Node::Type::Array;
      for (const auto& e : v) n.items.push_back(tree_from_value(e));
      break;
    case nlohmann::json::value_t::object:
      n.type = Node::Type::Object;
      for (const auto& [k, e] : v.items()) {
        n.keys.push_back(k);
        n.key_end.push_back(0);
        n.items.push_back(tree_from_value(e));
      }
      break;
    // JSON text has no binary form, so the bytes are dropped and the node reads as null.
    case nlohmann::json::value_t::binary:
      n.type = Node::Type::Null;
      break;
  }
  return n;
}

nlohmann::json value_from_tree(const Node& n) {
  switch (n.type) {
    case Node::Type::Null:
      return nullptr;
    case Node::Type::Bool:
      return n.boolean;
    case Node::Type::Unsigned:
      return n.unsigned_value;
    case Node::Type::Signed:
      return n.signed_value;
    case Node::Type::Float:
      return n.float_value;
    case Node::Type::String:
      return n.text;
    case Node::Type::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : n.items) a.push_back(value_from_tree(e));
      return a;
    }
    case Node::Type::Object: {
      nlohmann::json o = nlohmann::json::object();
      // A repeated key keeps its last value.
      for (std::size_t i = 0; i < n.items.size(); ++i) o[n.keys[i]] = value_from_tree(n.items[i]);
      return o;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Record reading

std::unexpected<WireError> wire_fail(const Ctx& ctx, std::size_t pos, std::string text) {
  // The path starts empty and is filled in by in_member and in_element on the way out.
  return std::unexpected(WireError{text + ctx.source.at(pos), {}, false});
}

std::string unexpected_text(const Node& n) {
  switch (n.type) {
    case Node::Type::Null:
      return "null";
    case Node::Type::Bool:
      return fmt::format("boolean `{}`", n.boolean);
    case Node::Type::Unsigned:
      return fmt::format("integer `{}`", n.unsigned_value);
    case Node::Type::Signed:
      return fmt::format("integer `{}`", n.signed_value);
    case Node::Type::Float: {
      // Dumped as JSON so that quotes and control characters in a string, below, appear escaped in
      // the message.
      std::string s = core::dump_json(nlohmann::json(n.float_value));
      return fmt::format("floating point `{}`", s);
    }
    case Node::Type::String:
      return fmt::format("string {}", core::dump_json(nlohmann::json(n.text)));
    case Node::Type::Array:
      return "sequence";
    case Node::Type::Object:
      return "map";
  }
  return "value";
}

std::unexpected<WireError> invalid_type(const Ctx& ctx, const Node& n, std::string_view expected) {
  return wire_fail(ctx, n.end, fmt::format("invalid type: {}, expected {}", unexpected_text(n), expected));
}

Step read_u64(const Ctx& ctx, const Node& n, std::uint64_t& out) {
  if (n.type == Node::Type::Unsigned) {
    out = n.unsigned_value;
    return {};
  }
  // A negative integer has the right type but a value out of range, hence "invalid value"; a float
  // such as 1.0 falls through to "invalid type".
  if (n.type == Node::Type::Signed) {
    return wire_fail(ctx, n.end, fmt::format("invalid value: integer `{}`, expected u64", n.signed_value));
  }
  return invalid_type(ctx, n, "u64");
}

Step read_u32(const Ctx& ctx, const Node& n, std::uint32_t& out) {
  // 4294967295 is the largest number accepted; 4294967296 gets the range message below rather than
  // being truncated by the cast.
  if (n.type == Node::Type::Unsigned && n.unsigned_value <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(n.unsigned_value);
    return {};
  }
  if (n.type == Node::Type::Unsigned) {
    return wire_fail(ctx, n.end, fmt::format("invalid value: integer `{}`, expected u32", n.unsigned_value));
  }
  if (n.type == Node::Type::Signed) {
    return wire_fail(ctx, n.end, fmt::format("invalid value: integer `{}`, expected u32", n.signed_value));
  }
  return invalid_type(ctx, n, "u32");
}

Step read_f64(const Ctx& ctx, const Node& n, double& out) {
  switch (n.type) {
    case Node::Type::Float:
      out = n.float_value;
      return {};
    case Node::Type::Unsigned:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(n.unsigned_value);
      return {};
    case Node::Type::Signed:
      out = static_cast<double>(n.signed_value);
      return {};
    default:
      return invalid_type(ctx, n, "f64");
  }
}

Step read_string(const Ctx& ctx, const Node& n, std::string& out) {
  if (n.type != Node::Type::String) return invalid_type(ctx, n, "a string");
  out = n.text;
  return {};
}

Step read_bool(const Ctx& ctx, const Node& n, bool& out) {
  if (n.type != Node::Type::Bool) return invalid_type(ctx, n, "a boolean");
  out = n.boolean;
  return {};
}

Step read_value(const Ctx&, const Node& n, nlohmann::json& out) {
  // Accepts a node of any type and cannot fail; repeated keys in an object collapse to the last
  // one here.
  out = value_from_tree(n);
  return {};
}

Step read_string_list(const Ctx& ctx, const Node& n, std::vector<std::string>& out) {
  if (n.type != Node::Type::Array) return invalid_type(ctx, n, "a sequence");
  // Cleared only after the type check, so a node that is no array leaves the output untouched,
  // while a bad element leaves the ones read before it.
  out.clear();
  out.reserve(n.items.size());
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    std::string s;
    if (auto r = read_string(ctx, n.items[i], s); !r) return in_element(std::move(r), i);
    out.push_back(std::move(s));
  }
  return {};
}

// Puts the key in front of the path gathered so far, with a dot unless an index follows. A failure
// in element 2 of "tags" inside "a" grows from "[2]" to "tags[2]" to "a.tags[2]". A step that
// succeeded passes through unchanged.
Step in_member(Step step, std::string_view key) {
  if (step) return step;
  std::string& path = step.error().path;
  path = std::string(key) + (path.empty() || path.front() == '[' ? "" : ".") + path;
  return step;
}

Step in_element(Step step, std::size_t index) {
  if (step) return step;
  step.error().path = fmt::format("[{}]", index) + step.error().path;
  return step;
}

std::unexpected<WireError> unknown_field(const Ctx& ctx, std::size_t pos, std::string_view key,
                                         const MemberSpec* members, std::size_t count) {
  std::string expected;
  for (std::size_t k = 0; k < count; ++k) {
    // Three members read as "`a`, `b` or `c`", two as "`a` or `b`".
    expected += k == 0 ? "" : (k + 1 == count ? " or " : ", ");
    expected += fmt::format("`{}`", members[k].name);
  }
  return wire_fail(ctx, pos, fmt::format("unknown field `{}`, expected {}", key, expected));
}

std::unexpected<WireError> duplicate_field(const Ctx& ctx, std::size_t pos, std::string_view name) {
  return wire_fail(ctx, pos, fmt::format("duplicate field `{}`", name));
}

std::unexpected<WireError> missing_field(const Ctx& ctx, std::size_t pos, std::string_view name) {
  return wire_fail(ctx, pos, fmt::format("missing field `{}`", name));
}

std::unexpected<WireError> invalid_length(const Ctx& ctx, std::size_t pos, std::size_t given,
                                          std::string_view record, std::size_t count) {
  return wire_fail(ctx, pos,
                   fmt::format("invalid length {}, expected struct {} with {} element{}", given, record, count,
                               count == 1 ? "" : "s"));
}

std::unexpected<WireError> too_many_elements(const Ctx& ctx, const Node& n, std::size_t count) {
  // In text the reader stops at the extra element, as at any trailing text.
  if (ctx.source.from_text) {
    auto failure = wire_fail(ctx, n.items[count].end, "trailing characters");
    // Set by hand because wire_fail marks its failures as not being syntax errors.
    failure.error().syntax = true;
    return failure;
  }
  return wire_fail(ctx, n.end, fmt::format("invalid length {}, expected fewer elements in array", n.items.size()));
}

}  // namespace tarnwick::api
