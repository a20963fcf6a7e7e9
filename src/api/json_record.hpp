// Strict readers of JSON records, for reply bodies on the client and
// request bodies on the server.
//
// Text is read through nlohmann's SAX interface into a small tree that keeps
// object members in document order, repeated keys included, and the byte
// position where each value ended. The record readers then apply the member
// rules (keyed or positional form, duplicates, defaults) to that tree, so
// every failure can name its line and column and the member it is about.
// Parsed values go through the same readers without positions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::api {

// A failed read of a record: the JSON reader's own text, with line and
// column when the input was text. Callers attach it as a JSON cause.
struct WireError {
  std::string message;
  // The member the failure is about, "tags[1]" style; empty for the record
  // itself.
  std::string path;
  // The text is not one JSON document (or holds too long an array for a
  // positional record), rather than JSON of the wrong shape.
  bool syntax = false;
};

template <typename T>
using WireResult = std::expected<T, WireError>;

// Deepest nesting of arrays and objects any reader here accepts.
inline constexpr std::size_t kMaxJsonDepth = 127;

struct Node {
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  std::string text;                  // String
  std::vector<Node> items;           // Array elements, or Object member values
  std::vector<std::string> keys;     // Object keys, parallel to items
  std::vector<std::size_t> key_end;  // byte position after each key
  std::size_t end = 0;               // byte position after the value
};

// Where failures point: text input has positions, parsed values do not.
struct Source {
  std::string_view text;  // empty for values
  bool from_text = false;

  // " at line L column C" for the first `pos` bytes of text input, else empty.
  std::string at(std::size_t pos) const;
};

// One whole JSON document (whitespace around it, nesting at most
// kMaxJsonDepth levels; "-0" reads as a float). Failures are syntax errors.
WireResult<Node> parse_tree(std::string_view text);
Node tree_from_value(const nlohmann::json& value);
// A repeated key keeps its last value.
nlohmann::json value_from_tree(const Node& node);

struct Ctx {
  Source source;
  bool strict_duplicates = true;  // text input; values already merged them
};

using Step = std::expected<void, WireError>;

std::unexpected<WireError> wire_fail(const Ctx& ctx, std::size_t pos, std::string text);
// "integer `5`", "string \"x\"", "map" and the like.
std::string unexpected_text(const Node& n);
std::unexpected<WireError> invalid_type(const Ctx& ctx, const Node& n, std::string_view expected);

Step read_u64(const Ctx& ctx, const Node& n, std::uint64_t& out);
Step read_u32(const Ctx& ctx, const Node& n, std::uint32_t& out);
Step read_f64(const Ctx& ctx, const Node& n, double& out);
Step read_string(const Ctx& ctx, const Node& n, std::string& out);
Step read_bool(const Ctx& ctx, const Node& n, bool& out);
Step read_value(const Ctx& ctx, const Node& n, nlohmann::json& out);
Step read_string_list(const Ctx& ctx, const Node& n, std::vector<std::string>& out);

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

// A failure inside member `key`, or inside element `index`, of the value
// being read: the path gains that step in front.
Step in_member(Step step, std::string_view key);
Step in_element(Step step, std::size_t index);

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

// Specialised per record: `name`, `deny_unknown`, `members` (in declaration
// order, which the positional form follows) and `read_member`.
template <typename R>
struct Record;

std::unexpected<WireError> unknown_field(const Ctx& ctx, std::size_t pos, std::string_view key,
                                         const MemberSpec* members, std::size_t count);
std::unexpected<WireError> duplicate_field(const Ctx& ctx, std::size_t pos, std::string_view name);
std::unexpected<WireError> missing_field(const Ctx& ctx, std::size_t pos, std::string_view name);
std::unexpected<WireError> invalid_length(const Ctx& ctx, std::size_t pos, std::size_t given,
                                          std::string_view record, std::size_t count);
// More elements than a positional record has.
std::unexpected<WireError> too_many_elements(const Ctx& ctx, const Node& n, std::size_t count);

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
          return unknown_field(ctx, n.key_end[i], n.keys[i], Shape::members.data(), count);
        }
        continue;
      }
      if (seen[m] && ctx.strict_duplicates) return duplicate_field(ctx, n.key_end[i], Shape::members[m].name);
      seen[m] = true;
      if (auto r = Shape::read_member(ctx, m, n.items[i], out); !r) return in_member(std::move(r), n.keys[i]);
    }
    for (std::size_t m = 0; m < count; ++m) {
      if (!seen[m] && Shape::members[m].presence == Presence::Required) {
        return missing_field(ctx, n.end, Shape::members[m].name);
      }
    }
    return {};
  }
  if (n.type == Node::Type::Array) {
    for (std::size_t m = 0; m < count; ++m) {
      if (m >= n.items.size()) {
        const Presence p = Shape::members[m].presence;
        if (p == Presence::Default || p == Presence::OptionalDefault) continue;
        return invalid_length(ctx, n.end, n.items.size(), Shape::name, count);
      }
      if (auto r = Shape::read_member(ctx, m, n.items[m], out); !r) return in_element(std::move(r), m);
    }
    if (n.items.size() > count) return too_many_elements(ctx, n, count);
    return {};
  }
  return invalid_type(ctx, n, "struct " + std::string(Shape::name));
}

template <typename R>
Step read_record_list(const Ctx& ctx, const Node& n, std::vector<R>& out) {
  if (n.type != Node::Type::Array) return invalid_type(ctx, n, "a sequence");
  out.clear();
  out.reserve(n.items.size());
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    R r;
    if (auto s = read_record(ctx, n.items[i], r); !s) return in_element(std::move(s), i);
    out.push_back(std::move(r));
  }
  return {};
}

template <typename R>
Step read_sub(const Ctx& ctx, const Node& n, R& out) {
  return read_record(ctx, n, out);
}

// A whole text, or a parsed value, read as record R.
template <typename R>
WireResult<R> record_from_text(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  Ctx ctx{Source{text, true}, true};
  R out;
  if (auto r = read_record(ctx, *tree, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

template <typename R>
WireResult<R> record_from_value(const nlohmann::json& value) {
  Node tree = tree_from_value(value);
  Ctx ctx{Source{}, false};
  R out;
  if (auto r = read_record(ctx, tree, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace tarnwick::api
