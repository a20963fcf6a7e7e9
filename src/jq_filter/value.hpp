// The value type the filter engine runs over: JSON-like trees with exact
// 128-bit integers beside 64-bit floats, and objects kept in key order.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/lite3_codec/format.hpp"
#include "jq_filter/fn_ref.hpp"

namespace tarnwick::jq_filter {

using Int128 = __int128;

inline constexpr Int128 kInt128Max = static_cast<Int128>((static_cast<unsigned __int128>(1) << 127) - 1);
inline constexpr Int128 kInt128Min = -kInt128Max - 1;

class JqNumber {
 public:
  JqNumber() = default;
  static JqNumber from_int(Int128 v) {
    JqNumber n;
    n.int_ = v;
    n.is_int_ = true;
    return n;
  }
  static JqNumber from_float(double v) {
    JqNumber n;
    n.float_ = v;
    n.is_int_ = false;
    return n;
  }
  bool is_int() const { return is_int_; }
  Int128 int_value() const { return int_; }
  double float_value() const { return float_; }
  // The number as a float (an Int rounded to nearest).
  double to_double() const { return is_int_ ? static_cast<double>(int_) : float_; }

 private:
  Int128 int_ = 0;
  double float_ = 0;
  bool is_int_ = true;
};

class JqValue;

// A container of a Lite3 document read where it lies: a member or element
// is decoded when a path reaches it, the whole container only when an
// operation needs all of it. The document must outlive every value made
// from it, and must have passed the checks of the JSON writer.
struct Lite3Ref {
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t ofs = 0;
  // The container decoded whole, once something asked for it; shared by
  // the copies of this value.
  mutable std::shared_ptr<JqValue> whole;
};

class JqValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<JqValue>;
  using Entry = std::pair<std::string, JqValue>;
  // Sorted by the keys' bytes, keys unique.
  using Object = std::vector<Entry>;

  JqValue() = default;
  static JqValue null() { return JqValue(); }
  static JqValue boolean(bool b) { return JqValue(Storage(std::in_place_index<1>, b)); }
  static JqValue number(JqNumber n) { return JqValue(Storage(std::in_place_index<2>, n)); }
  static JqValue integer(Int128 i) { return number(JqNumber::from_int(i)); }
  static JqValue floating(double d) { return number(JqNumber::from_float(d)); }
  static JqValue string(std::string s) { return JqValue(Storage(std::in_place_index<3>, std::move(s))); }
  static JqValue array(Array a = {}) { return JqValue(Storage(std::in_place_index<4>, std::move(a))); }
  // `entries` must already be sorted with unique keys.
  static JqValue object(Object entries = {}) {
    return JqValue(Storage(std::in_place_index<5>, std::move(entries)));
  }
  // The object or array at `ofs` of a Lite3 document (see Lite3Ref).
  static JqValue lite3(const std::uint8_t* data, std::uint32_t size, std::uint32_t ofs) {
    return JqValue(Storage(std::in_place_index<6>, Lite3Ref{data, size, ofs, nullptr}));
  }

  // A Lite3 container answers as the object or array it holds.
  Kind kind() const {
    const std::size_t i = v_.index();
    if (i < 6) [[likely]] return static_cast<Kind>(i);
    const Lite3Ref& r = *std::get_if<6>(&v_);
    return r.data[r.ofs] == static_cast<std::uint8_t>(core::Lite3Type::Array) ? Kind::Array : Kind::Object;
  }
  bool is_lite3() const { return v_.index() == 6; }
  const Lite3Ref& as_lite3() const { return *std::get_if<6>(&v_); }
  // Reading a Lite3 container in place: the member `key` of an object
  // (which must not hold NUL past its end), or the element `index` of an
  // array, into `out`; false when there is none.
  bool lite3_member(const std::string& key, JqValue& out) const;
  bool lite3_element(std::uint32_t index, JqValue& out) const;
  // Members or elements of a Lite3 container.
  std::uint32_t lite3_count() const;
  // Turns a Lite3 container into a plain one of its own, for a change.
  void own();
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<1>(v_); }
  const JqNumber& as_num() const { return std::get<2>(v_); }
  const std::string& as_str() const { return std::get<3>(v_); }
  std::string& as_str() { return std::get<3>(v_); }
  const Array& as_arr() const {
    if (is_lite3()) [[unlikely]] return lite3_whole().as_arr();
    return std::get<4>(v_);
  }
  Array& as_arr() {
    if (is_lite3()) [[unlikely]] own();
    return std::get<4>(v_);
  }
  const Object& as_obj() const {
    if (is_lite3()) [[unlikely]] return lite3_whole().as_obj();
    return std::get<5>(v_);
  }
  Object& as_obj() {
    if (is_lite3()) [[unlikely]] own();
    return std::get<5>(v_);
  }

  // Object lookup; nullptr when absent. Requires an Object.
  const JqValue* find(std::string_view key) const;
  JqValue* find(std::string_view key);
  // Object insert or replace, keeping key order. Requires an Object.
  void set(std::string key, JqValue value);

  // Turns this value into the given kind in place, keeping the storage of
  // a string or container already of that kind (for reuse across inputs).
  std::string& reuse_string();
  // The same for a Lite3 container (see lite3()).
  void reuse_lite3(const std::uint8_t* data, std::uint32_t size, std::uint32_t ofs);
  Array& reuse_array();
  Object& reuse_object();

 private:
  using Storage = std::variant<std::monostate, bool, JqNumber, std::string, Array, Object, Lite3Ref>;
  // A Lite3 container decoded whole (members and elements that are
  // containers stay Lite3 values), kept in its Lite3Ref.
  const JqValue& lite3_whole() const;
  explicit JqValue(Storage s) : v_(std::move(s)) {}
  Storage v_;
};

// A filter error: a composed message (already rendered) or a value raised
// with `error`. Composed messages become strings when caught.
struct FilterError {
  enum class Form : std::uint8_t { Message, Value };
  Form form = Form::Message;
  std::string message;
  JqValue value;

  static FilterError text(std::string m) { return FilterError{Form::Message, std::move(m), {}}; }
  static FilterError of_value(JqValue v) { return FilterError{Form::Value, {}, std::move(v)}; }
  // What `try … catch` hands to its handler.
  JqValue caught() const;
  // The text of the error as shown to a person.
  std::string display() const;
};

template <typename T>
using JqResult = std::expected<T, FilterError>;

// Conversion from a JSON tree; deeper nesting than kMaxInputDepth fails.
inline constexpr int kMaxInputDepth = 512;
std::optional<JqValue> jq_value_from_json(const nlohmann::json& json);

// The deepest nesting a value built by a filter may reach: every operation
// that walks a value (comparing, formatting, copying, freeing) recurses once
// per level, so a bound here bounds the stack they use. Far above what a
// message can hold (kMaxInputDepth).
inline constexpr std::size_t kMaxValueDepth = 2048;
namespace detail {
bool nests_deeper_than_slow(const JqValue& value, std::size_t levels);
}
// Whether `value` has more than `levels` levels of containers (a scalar has
// none, an empty container one). Looks no deeper than that.
inline bool nests_deeper_than(const JqValue& value, std::size_t levels) {
  if (value.kind() < JqValue::Kind::Array) [[likely]] return false;
  return detail::nests_deeper_than_slow(value, levels);
}
// The levels of containers in `value` as nests_deeper_than counts them, or
// `cap` + 1 when there are more. Looks no deeper than that.
std::size_t nesting_depth(const JqValue& value, std::size_t cap);

// Display text: compact, keys in order, floats positional.
void format_jq_value(const JqValue& value, std::string& out);
std::string format_jq_value(const JqValue& value);

// The bytes a value holds beyond its own slot: a string's length, and the
// slots and contents of an array's elements or an object's entries. A Lite3
// container holds nothing of its own (the document is the caller's).
std::size_t held_bytes(const JqValue& value);

bool jq_values_equal(const JqValue& a, const JqValue& b);
std::strong_ordering compare_jq_values(const JqValue& a, const JqValue& b);
std::strong_ordering compare_jq_numbers(const JqNumber& a, const JqNumber& b);
inline bool is_truthy(const JqValue& v) {
  return !(v.is_null() || (v.is_bool() && !v.as_bool()));
}

// Error texts shared by the operations and the engine.
FilterError type_error(const JqValue& value, std::string_view type_name);
FilterError index_error(const JqValue& value, const JqValue& index);
FilterError arith_error(const JqValue& left, char op, const JqValue& right);

JqResult<JqValue> add(JqValue a, JqValue b);
JqResult<JqValue> subtract(JqValue a, JqValue b);
JqResult<JqValue> multiply(JqValue a, JqValue b);
JqResult<JqValue> divide(JqValue a, JqValue b);
JqResult<JqValue> remainder(JqValue a, JqValue b);
JqResult<JqValue> negate(JqValue a);
// Numbers only, without taking the operands: the engine's fast path.
JqValue number_arith(const JqNumber& a, char op, const JqNumber& b);

JqResult<JqValue> parse_number_literal(std::string_view text);
JqResult<JqValue> object_from_pairs(std::vector<std::pair<JqValue, JqValue>> pairs);
JqResult<std::vector<JqValue>> iterate_values(const JqValue& value);

// Borrowing index: a pointer into `value`, or the error. The owning form
// below follows it and moves the selected part out.
JqResult<const JqValue*> index_ref(const JqValue& value, const JqValue& index);
// The element that the number `index` names in `array` of `len` elements,
// or index_ref's error.
JqResult<std::size_t> element_place(const JqValue& array, std::size_t len, const JqValue& index);
JqResult<JqValue> index_value(JqValue value, const JqValue& index);
JqResult<JqValue> slice_value(JqValue value, const JqValue* start, const JqValue* end);

// Update hooks: `fn` gives the first output of the update for one part
// (nothing when it yields none, which puts null in place).
using UpdateFn = FnRef<JqResult<std::optional<JqValue>>(JqValue)>;
JqResult<JqValue> update_each(JqValue value, bool optional, UpdateFn fn);
JqResult<JqValue> update_at(JqValue value, const JqValue& key, bool optional, UpdateFn fn);
JqResult<JqValue> update_slice(JqValue value, const JqValue* start, const JqValue* end, bool optional,
                               UpdateFn fn);

JqResult<double> as_number(const JqValue& v);
JqResult<std::int64_t> as_integer(const JqValue& v);
JqResult<std::vector<JqValue>> into_elements(JqValue v);
JqResult<std::string> as_text(const JqValue& v);

}  // namespace tarnwick::jq_filter
