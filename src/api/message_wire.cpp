// Wire record writers and the strict record readers.
//
// Reply bodies are read through nlohmann's SAX interface into a small tree
// that keeps object members in document order, repeated keys included, and
// the byte position where each value ended. The record readers then apply
// the member rules (keyed or positional form, duplicates, defaults) to that
// tree, so every failure can name its line and column. Tail lines arrive as
// parsed values and go through the same readers.
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "api/message.hpp"

namespace tarnwick {

// ---------------------------------------------------------------------------
// Writers

nlohmann::json serialize_message_meta_wire(const MessageMetaWire& meta) {
  nlohmann::json tags = nlohmann::json::array();
  for (const auto& tag : meta.tags) tags.push_back(tag);
  return nlohmann::json{{"tags", std::move(tags)}};
}

nlohmann::json serialize_message_wire(const MessageWire& wire) {
  nlohmann::json out = nlohmann::json::object();
  out["seq"] = wire.seq;
  out["time"] = wire.time;
  out["meta"] = serialize_message_meta_wire(wire.meta);
  out["data"] = wire.data;
  return out;
}

nlohmann::json serialize_bounds_wire(const BoundsWire& bounds) {
  nlohmann::json out = nlohmann::json::object();
  if (bounds.oldest) out["oldest"] = *bounds.oldest;
  if (bounds.newest) out["newest"] = *bounds.newest;
  return out;
}

nlohmann::json serialize_pool_utilization_wire(const PoolUtilizationWire& utilization) {
  nlohmann::json out = nlohmann::json::object();
  out["used_bytes"] = utilization.used_bytes;
  out["free_bytes"] = utilization.free_bytes;
  out["used_percent"] = std::isfinite(utilization.used_percent) ? nlohmann::json(utilization.used_percent)
                                                                  : nlohmann::json(nullptr);
  return out;
}

namespace {
template <typename T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
}  // namespace

nlohmann::json serialize_pool_age_wire(const PoolAgeWire& age) {
  nlohmann::json out = nlohmann::json::object();
  out["oldest_time"] = or_null(age.oldest_time);
  out["newest_time"] = or_null(age.newest_time);
  out["oldest_age_ms"] = or_null(age.oldest_age_ms);
  out["newest_age_ms"] = or_null(age.newest_age_ms);
  return out;
}

nlohmann::json serialize_pool_metrics_wire(const PoolMetricsWire& metrics) {
  nlohmann::json out = nlohmann::json::object();
  out["message_count"] = metrics.message_count;
  out["seq_span"] = metrics.seq_span;
  out["utilization"] = serialize_pool_utilization_wire(metrics.utilization);
  out["age"] = serialize_pool_age_wire(metrics.age);
  return out;
}

nlohmann::json serialize_pool_info_wire(const PoolInfoWire& wire) {
  nlohmann::json out = nlohmann::json::object();
  if (wire.name) out["name"] = *wire.name;
  out["path"] = wire.path;
  out["file_size"] = wire.file_size;
  out["index_offset"] = wire.index_offset;
  out["index_capacity"] = wire.index_capacity;
  out["index_size_bytes"] = wire.index_size_bytes;
  out["ring_offset"] = wire.ring_offset;
  out["ring_size"] = wire.ring_size;
  out["bounds"] = serialize_bounds_wire(wire.bounds);
  if (wire.metrics) out["metrics"] = serialize_pool_metrics_wire(*wire.metrics);
  return out;
}

// ---------------------------------------------------------------------------
// Document tree

namespace {

struct Node {
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  std::string text;                // String
  std::vector<Node> items;         // Array elements, or Object member values
  std::vector<std::string> keys;   // Object keys, parallel to items
  std::vector<std::size_t> key_end;  // byte position after each key
  std::size_t end = 0;             // byte position after the value
};

// Where failures point: text input has positions, parsed values do not.
struct Source {
  std::string_view text;  // empty for values
  bool from_text = false;

  std::string at(std::size_t pos) const {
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
};

// Counts how far nlohmann's lexer has read, so SAX events get positions.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char* base = nullptr;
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
    if (v == 0 && negative_zero()) {
      Node& n = open_scalar(Node::Type::Float);
      n.float_value = -0.0;
      return close_scalar(n);
    }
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
  bool key(string_t& v) override {
    Node& obj = *stack_.back();
    obj.keys.push_back(std::move(v));
    obj.key_end.push_back(*consumed_);
    return true;
  }
  bool end_object() override { return close_container(); }
  bool start_array(std::size_t) override { return open_container(Node::Type::Array); }
  bool end_array() override { return close_container(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (done_) {
      error_ = "trailing characters" + Source{text_, true}.at(*consumed_);
    } else {
      std::string what = ex.what();
      // Drop the library's "[json.exception.parse_error.101] " prefix.
      if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
        what.erase(0, close + 2);
      }
      error_ = std::move(what);
    }
    return false;
  }

  Node root;
  std::string error_;

 private:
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
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool scalar(Node::Type type) { return close_scalar(open_scalar(type)); }
  bool open_container(Node::Type type) {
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
    stack_.pop_back();
    return close_scalar(*n);
  }
  // The lexer reports "-0" as the integer 0; look back at the text for the
  // sign so that it reads as a float.
  bool negative_zero() const {
    std::size_t p = std::min(*consumed_, text_.size());
    for (int back = 0; back < 2 && p > 0 && text_[p - 1] != '0'; ++back) --p;
    return p >= 2 && text_[p - 1] == '0' && text_[p - 2] == '-';
  }

  std::string_view text_;
  const std::size_t* consumed_;
  std::vector<Node*> stack_;
  bool done_ = false;
};

WireResult<Node> parse_tree(std::string_view text) {
  std::size_t consumed = 0;
  TreeBuilder builder(text, &consumed);
  CountingIterator first{text.data(), text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), text.data(), &consumed};
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return std::unexpected(WireError{ex.what()});
  }
  if (!ok) return std::unexpected(WireError{builder.error_.empty() ? "invalid JSON" : builder.error_});
  return std::move(builder.root);
}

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

struct Ctx {
  Source source;
  bool strict_duplicates = true;  // text input; values already merged them
};

std::unexpected<WireError> wire_fail(const Ctx& ctx, std::size_t pos, std::string text) {
  return std::unexpected(WireError{text + ctx.source.at(pos)});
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
      std::string s = nlohmann::json(n.float_value).dump();
      return fmt::format("floating point `{}`", s);
    }
    case Node::Type::String:
      return fmt::format("string {}", nlohmann::json(n.text).dump());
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

using Step = std::expected<void, WireError>;

Step read_u64(const Ctx& ctx, const Node& n, std::uint64_t& out) {
  if (n.type == Node::Type::Unsigned) {
    out = n.unsigned_value;
    return {};
  }
  if (n.type == Node::Type::Signed) {
    return wire_fail(ctx, n.end, fmt::format("invalid value: integer `{}`, expected u64", n.signed_value));
  }
  return invalid_type(ctx, n, "u64");
}

Step read_u32(const Ctx& ctx, const Node& n, std::uint32_t& out) {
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
  out = value_from_tree(n);
  return {};
}

template <typename T, typename F>
Step read_optional(const Ctx& ctx, const Node& n, std::optional<T>& out, F read) {
  if (n.type == Node::Type::Null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read(ctx, n, value); !r) return r;
  out = std::move(value);
  return {};
}

// How a member behaves when it is missing or null.
enum class Presence : std::uint8_t {
  Required,         // must occur; null goes to the type's reader
  Optional,         // may be missing in keyed form; null is absent; positional needs it
  Default,          // may be missing in both forms; null goes to the type's reader
  OptionalDefault,  // may be missing in both forms; null is absent
};

struct MemberSpec {
  std::string_view name;
  Presence presence;
};

template <typename R>
struct Record;

template <typename R>
Step read_record(const Ctx& ctx, const Node& n, R& out) {
  using Shape = Record<R>;
  constexpr std::size_t count = Shape::members.size();
  out = R{};
  if (n.type == Node::Type::Object) {
    std::array<bool, count> seen{};
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      std::size_t m = 0;
      while (m < count && Shape::members[m].name != n.keys[i]) ++m;
      if (m == count) {
        if constexpr (Shape::deny_unknown) {
          std::string expected;
          for (std::size_t k = 0; k < count; ++k) {
            expected += k == 0 ? "" : (k + 1 == count ? " or " : ", ");
            expected += fmt::format("`{}`", Shape::members[k].name);
          }
          return wire_fail(ctx, n.key_end[i], fmt::format("unknown field `{}`, expected {}", n.keys[i], expected));
        }
        continue;
      }
      if (seen[m] && ctx.strict_duplicates) {
        return wire_fail(ctx, n.key_end[i], fmt::format("duplicate field `{}`", Shape::members[m].name));
      }
      seen[m] = true;
      if (auto r = Shape::read_member(ctx, m, n.items[i], out); !r) return r;
    }
    for (std::size_t m = 0; m < count; ++m) {
      if (!seen[m] && Shape::members[m].presence == Presence::Required) {
        return wire_fail(ctx, n.end, fmt::format("missing field `{}`", Shape::members[m].name));
      }
    }
    return {};
  }
  if (n.type == Node::Type::Array) {
    for (std::size_t m = 0; m < count; ++m) {
      if (m >= n.items.size()) {
        const Presence p = Shape::members[m].presence;
        if (p == Presence::Default || p == Presence::OptionalDefault) continue;
        return wire_fail(ctx, n.end,
                         fmt::format("invalid length {}, expected struct {} with {} element{}", n.items.size(),
                                     Shape::name, count, count == 1 ? "" : "s"));
      }
      if (auto r = Shape::read_member(ctx, m, n.items[m], out); !r) return r;
    }
    if (n.items.size() > count) {
      if (ctx.source.from_text) return wire_fail(ctx, n.items[count].end, "trailing characters");
      return wire_fail(ctx, n.end, fmt::format("invalid length {}, expected fewer elements in array", n.items.size()));
    }
    return {};
  }
  return invalid_type(ctx, n, fmt::format("struct {}", Shape::name));
}

template <typename R>
Step read_record_list(const Ctx& ctx, const Node& n, std::vector<R>& out) {
  if (n.type != Node::Type::Array) return invalid_type(ctx, n, "a sequence");
  out.clear();
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    R r;
    if (auto s = read_record(ctx, item, r); !s) return s;
    out.push_back(std::move(r));
  }
  return {};
}

Step read_string_list(const Ctx& ctx, const Node& n, std::vector<std::string>& out) {
  if (n.type != Node::Type::Array) return invalid_type(ctx, n, "a sequence");
  out.clear();
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    std::string s;
    if (auto r = read_string(ctx, item, s); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

template <typename R>
Step read_sub(const Ctx& ctx, const Node& n, R& out) {
  return read_record(ctx, n, out);
}

template <>
struct Record<MessageMetaWire> {
  static constexpr std::string_view name = "MessageMetaWire";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"tags", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, MessageMetaWire& out) {
    return read_string_list(ctx, n, out.tags);
  }
};

template <>
struct Record<MessageWire> {
  static constexpr std::string_view name = "MessageWire";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 4> members{{{"seq", Presence::Required},
                                                      {"time", Presence::Required},
                                                      {"meta", Presence::Required},
                                                      {"data", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, MessageWire& out) {
    switch (m) {
      case 0:
        return read_u64(ctx, n, out.seq);
      case 1:
        return read_string(ctx, n, out.time);
      case 2:
        return read_record(ctx, n, out.meta);
      default:
        return read_value(ctx, n, out.data);
    }
  }
};

template <>
struct Record<BoundsWire> {
  static constexpr std::string_view name = "BoundsWire";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 2> members{{{"oldest", Presence::Optional}, {"newest", Presence::Optional}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, BoundsWire& out) {
    return read_optional(ctx, n, m == 0 ? out.oldest : out.newest, read_u64);
  }
};

template <>
struct Record<PoolUtilizationWire> {
  static constexpr std::string_view name = "PoolUtilizationWire";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 3> members{{{"used_bytes", Presence::Required},
                                                      {"free_bytes", Presence::Required},
                                                      {"used_percent", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, PoolUtilizationWire& out) {
    switch (m) {
      case 0:
        return read_u64(ctx, n, out.used_bytes);
      case 1:
        return read_u64(ctx, n, out.free_bytes);
      default:
        return read_f64(ctx, n, out.used_percent);
    }
  }
};

template <>
struct Record<PoolAgeWire> {
  static constexpr std::string_view name = "PoolAgeWire";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 4> members{{{"oldest_time", Presence::Optional},
                                                      {"newest_time", Presence::Optional},
                                                      {"oldest_age_ms", Presence::Optional},
                                                      {"newest_age_ms", Presence::Optional}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, PoolAgeWire& out) {
    switch (m) {
      case 0:
        return read_optional(ctx, n, out.oldest_time, read_string);
      case 1:
        return read_optional(ctx, n, out.newest_time, read_string);
      case 2:
        return read_optional(ctx, n, out.oldest_age_ms, read_u64);
      default:
        return read_optional(ctx, n, out.newest_age_ms, read_u64);
    }
  }
};

template <>
struct Record<PoolMetricsWire> {
  static constexpr std::string_view name = "PoolMetricsWire";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 4> members{{{"message_count", Presence::Required},
                                                      {"seq_span", Presence::Required},
                                                      {"utilization", Presence::Required},
                                                      {"age", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, PoolMetricsWire& out) {
    switch (m) {
      case 0:
        return read_u64(ctx, n, out.message_count);
      case 1:
        return read_u64(ctx, n, out.seq_span);
      case 2:
        return read_record(ctx, n, out.utilization);
      default:
        return read_record(ctx, n, out.age);
    }
  }
};

template <>
struct Record<PoolInfoWire> {
  static constexpr std::string_view name = "PoolInfoWire";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 10> members{{{"name", Presence::OptionalDefault},
                                                       {"path", Presence::Required},
                                                       {"file_size", Presence::Required},
                                                       {"index_offset", Presence::Default},
                                                       {"index_capacity", Presence::Default},
                                                       {"index_size_bytes", Presence::Default},
                                                       {"ring_offset", Presence::Required},
                                                       {"ring_size", Presence::Required},
                                                       {"bounds", Presence::Default},
                                                       {"metrics", Presence::OptionalDefault}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, PoolInfoWire& out) {
    switch (m) {
      case 0:
        return read_optional(ctx, n, out.name, read_string);
      case 1:
        return read_string(ctx, n, out.path);
      case 2:
        return read_u64(ctx, n, out.file_size);
      case 3:
        return read_u64(ctx, n, out.index_offset);
      case 4:
        return read_u32(ctx, n, out.index_capacity);
      case 5:
        return read_u64(ctx, n, out.index_size_bytes);
      case 6:
        return read_u64(ctx, n, out.ring_offset);
      case 7:
        return read_u64(ctx, n, out.ring_size);
      case 8:
        return read_record(ctx, n, out.bounds);
      default:
        return read_optional(ctx, n, out.metrics, read_sub<PoolMetricsWire>);
    }
  }
};

template <>
struct Record<MessageEnvelope> {
  static constexpr std::string_view name = "MessageEnvelope";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"message", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, MessageEnvelope& out) {
    return read_record(ctx, n, out.message);
  }
};

template <>
struct Record<PoolEnvelope> {
  static constexpr std::string_view name = "PoolEnvelope";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"pool", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, PoolEnvelope& out) {
    return read_record(ctx, n, out.pool);
  }
};

template <>
struct Record<PoolsEnvelope> {
  static constexpr std::string_view name = "PoolsEnvelope";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"pools", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, PoolsEnvelope& out) {
    return read_record_list(ctx, n, out.pools);
  }
};

template <>
struct Record<RemoteError> {
  static constexpr std::string_view name = "RemoteError";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 6> members{{{"kind", Presence::Required},
                                                      {"message", Presence::Optional},
                                                      {"hint", Presence::Optional},
                                                      {"path", Presence::Optional},
                                                      {"seq", Presence::Optional},
                                                      {"offset", Presence::Optional}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, RemoteError& out) {
    switch (m) {
      case 0:
        return read_string(ctx, n, out.kind);
      case 1:
        return read_optional(ctx, n, out.message, read_string);
      case 2:
        return read_optional(ctx, n, out.hint, read_string);
      case 3:
        return read_optional(ctx, n, out.path, read_string);
      case 4:
        return read_optional(ctx, n, out.seq, read_u64);
      default:
        return read_optional(ctx, n, out.offset, read_u64);
    }
  }
};

template <>
struct Record<ErrorEnvelope> {
  static constexpr std::string_view name = "ErrorEnvelope";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"error", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, ErrorEnvelope& out) {
    return read_record(ctx, n, out.error);
  }
};

template <>
struct Record<AccessCheckResponse> {
  static constexpr std::string_view name = "AccessCheckResponse";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"accepted", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, AccessCheckResponse& out) {
    return read_bool(ctx, n, out.accepted);
  }
};

template <>
struct Record<Failure> {
  static constexpr std::string_view name = "Failure";
  static constexpr bool deny_unknown = true;
  static constexpr std::array<MemberSpec, 2> members{{{"kind", Presence::Required}, {"message", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, Failure& out) {
    return read_string(ctx, n, m == 0 ? out.kind : out.message);
  }
};

template <typename R>
WireResult<R> from_text(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  Ctx ctx{Source{text, true}, true};
  R out;
  if (auto r = read_record(ctx, *tree, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

template <typename R>
WireResult<R> from_value(const nlohmann::json& value) {
  Node tree = tree_from_value(value);
  Ctx ctx{Source{}, false};
  R out;
  if (auto r = read_record(ctx, tree, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

WireResult<nlohmann::json> parse_json_document(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return value_from_tree(*tree);
}

WireResult<AccessCheckResponse> access_check_response_from_json(std::string_view text) {
  return from_text<AccessCheckResponse>(text);
}
WireResult<PoolEnvelope> pool_envelope_from_json(std::string_view text) { return from_text<PoolEnvelope>(text); }
WireResult<PoolsEnvelope> pools_envelope_from_json(std::string_view text) { return from_text<PoolsEnvelope>(text); }
WireResult<MessageEnvelope> message_envelope_from_json(std::string_view text) {
  return from_text<MessageEnvelope>(text);
}
WireResult<ErrorEnvelope> error_envelope_from_json(std::string_view text) { return from_text<ErrorEnvelope>(text); }
WireResult<MessageWire> message_wire_from_json(std::string_view text) { return from_text<MessageWire>(text); }
WireResult<RemoteError> remote_error_from_json(std::string_view text) { return from_text<RemoteError>(text); }
WireResult<PoolInfoWire> pool_info_wire_from_json(std::string_view text) { return from_text<PoolInfoWire>(text); }
WireResult<BoundsWire> bounds_wire_from_json(std::string_view text) { return from_text<BoundsWire>(text); }
WireResult<PoolMetricsWire> pool_metrics_wire_from_json(std::string_view text) {
  return from_text<PoolMetricsWire>(text);
}
WireResult<PoolUtilizationWire> pool_utilization_wire_from_json(std::string_view text) {
  return from_text<PoolUtilizationWire>(text);
}
WireResult<PoolAgeWire> pool_age_wire_from_json(std::string_view text) { return from_text<PoolAgeWire>(text); }
WireResult<Failure> failure_from_json(std::string_view text) { return from_text<Failure>(text); }

WireResult<MessageWire> message_wire_from_value(const nlohmann::json& value) { return from_value<MessageWire>(value); }
WireResult<MessageMetaWire> message_meta_wire_from_value(const nlohmann::json& value) {
  return from_value<MessageMetaWire>(value);
}
WireResult<ErrorEnvelope> error_envelope_from_value(const nlohmann::json& value) {
  return from_value<ErrorEnvelope>(value);
}
WireResult<RemoteError> remote_error_from_value(const nlohmann::json& value) { return from_value<RemoteError>(value); }

}  // namespace tarnwick
