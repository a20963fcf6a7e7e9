/*
 * Implements the values a filter computes with: conversion from JSON and Lite3, printing,
 * ordering, arithmetic, indexing and updates. A value is either plain or a view of a container
 * inside a Lite3 buffer. Views answer single lookups from the buffer and decode one level into a
 * shared cache when more is needed; own() turns a view into a plain value before it is changed.
 * Object entries are kept sorted by key bytes, which lookup, equality and comparison rely on.
 * Operations that can fail return a JqResult holding the value or a FilterError.
 */
#include "jq_filter/value.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/float_math.hpp"
#include "core/json_string.hpp"
#include "core/lite3_codec/json.hpp"

namespace tarnwick::jq_filter {

using core::Lite3Iter;
using core::Lite3KeyRef;
using core::Lite3Type;
using core::append_json_string;

namespace {

// Compares bytes as unsigned, so non-ASCII keys come after ASCII ones. This has to agree with the
// sort in decode_lite3_container, or binary searches would miss keys.
bool key_less(const JqValue::Entry& e, std::string_view key) { return std::string_view(e.first) < key; }

// 2^127 as a float: the bound where floats leave the Int range.
constexpr double kTwo127 = 1.7014118346046923e38;

// Digits are produced lowest first, so the buffer is filled from its end. The longest result,
// -2^127, takes 40 characters.
void append_int128(std::string& out, Int128 v) {
  char buf[48];
  char* end = buf + sizeof buf;
  char* p = end;
  // Negating the minimum directly would overflow. For -2^127, v + 1 negates to 2^127 - 1, which
  // fits, and the final 1 is added in unsigned arithmetic.
  unsigned __int128 mag = v < 0 ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  // Runs at least once so that zero prints as 0.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  } while (mag != 0);
  if (v < 0) *--p = '-';
  out.append(p, end);
}

// Writes a float without an exponent, however large or small it is. NaN and the infinities come
// out as bare words, which aren't valid JSON.
void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits in scientific form, then laid out positionally.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  // atoi accepts the plus sign that to_chars writes in exponents such as e+21; it needs a
  // terminated string, hence the copy.
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (neg) out += '-';
  // Decides which of three layouts applies. 1.5e-3 has digits 15 and point -2, giving 0.0015.
  // 1e+21 has one digit and point 22, so 21 zeros follow it. 1.2345e+02 has point 3 and gives
  // 123.45.
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
}

// Maps a double to an integer whose signed order follows the float order, NaNs included. Raw bits
// of negatives sort backwards, so their low 63 bits are flipped: -2.0 becomes 0xBFFFFFFFFFFFFFFF
// and -1.0 becomes 0xC00FFFFFFFFFFFFF, which is the larger. Positive values are unchanged.
std::int64_t float_bits_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Compares without turning the integer into a double, which would round: 2^53 + 1 would become
// equal to 2^53. NaN goes below or above all integers according to its sign bit.
std::strong_ordering compare_float_int(double f, Int128 i) {
  if (std::isnan(f)) return std::signbit(f) ? std::strong_ordering::less : std::strong_ordering::greater;
  // Both range checks must precede the cast, which is undefined outside Int128. They differ
  // because -2^127 is itself an Int128 while 2^127 is one past the largest.
  if (f < -kTwo127) return std::strong_ordering::less;
  if (f >= kTwo127) return std::strong_ordering::greater;
  double tf = std::trunc(f);
  auto t = static_cast<Int128>(tf);
  if (t != i) return t <=> i;
  // The whole parts are equal here, so the fraction decides: 2.5 against 2 leaves 0.5 and is
  // greater, -2.5 against -2 leaves -0.5 and is less.
  double frac = f - tf;
  if (frac > 0) return std::strong_ordering::greater;
  if (frac < 0) return std::strong_ordering::less;
  return std::strong_ordering::equal;
}

// Returns nullopt for the entire document as soon as one part lies too deep.
std::optional<JqValue> from_json_at(const nlohmann::json& j, int depth) {
  // Scalars count as well: an array at depth kMaxInputDepth passes when empty but fails once it
  // has an element.
  if (depth > kMaxInputDepth) return std::nullopt;
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded: return JqValue::null();
    case T::boolean: return JqValue::boolean(j.get<bool>());
    // Read as unsigned, since values above INT64_MAX would turn negative through int64_t.
    case T::number_unsigned: return JqValue::integer(static_cast<Int128>(j.get<std::uint64_t>()));
    case T::number_integer: return JqValue::integer(static_cast<Int128>(j.get<std::int64_t>()));
    case T::number_float: return JqValue::floating(j.get<double>());
    case T::string: return JqValue::string(j.get_ref<const std::string&>());
    case T::binary: return JqValue::null();
    case T::array: {
      JqValue::Array a;
      a.reserve(j.size());
      for (const auto& e : j) {
        auto v = from_json_at(e, depth + 1);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return JqValue::array(std::move(a));
    }
    case T::object: {
      // nlohmann keeps keys sorted by bytes already.
      JqValue::Object o;
      o.reserve(j.size());
      for (const auto& [k, e] : j.items()) {
        auto v = from_json_at(e, depth + 1);
        if (!v) return std::nullopt;
        o.emplace_back(k, std::move(*v));
      }
      return JqValue::object(std::move(o));
    }
  }
  return JqValue::null();
}

// The value whose type byte is at `v`, as the JSON writer would spell it
// and the JSON reader read it back: containers stay in the document.
void decode_lite3_value(const std::uint8_t* buf, std::uint32_t len, std::size_t v, JqValue& out) {
  // Payloads follow the type byte directly and may be unaligned, so they are read with memcpy.
  const std::uint8_t* p = buf + v;
  switch (static_cast<Lite3Type>(p[0])) {
    case Lite3Type::Bool: out = JqValue::boolean(p[1] != 0); return;
    case Lite3Type::I64: {
      std::int64_t x;
      std::memcpy(&x, p + 1, 8);
      out = JqValue::integer(x);
      return;
    }
    case Lite3Type::F64: {
      double x;
      std::memcpy(&x, p + 1, 8);
      out = JqValue::floating(x);
      return;
    }
    case Lite3Type::String:
    case Lite3Type::Bytes: {
      std::uint32_t n;
      std::memcpy(&n, p + 1, 4);
      // Writes into the string out may already hold, so that a caller decoding in a loop can keep
      // its allocation.
      std::string& s = out.reuse_string();
      s.clear();
      if (p[0] == static_cast<std::uint8_t>(Lite3Type::Bytes)) {
        core::lite3_append_base64(p + 5, n, s);
      } else if (n > 0) {
        // The stored length of a string counts one byte beyond the text. The check on n keeps n -
        // 1 from wrapping around.
        s.assign(reinterpret_cast<const char*>(p + 5), n - 1);
      }
      return;
    }
    case Lite3Type::Object:
    // Not decoded, only pointed at: the result is a view into the same buffer.
    case Lite3Type::Array: out = JqValue::lite3(buf, len, static_cast<std::uint32_t>(v)); return;
    default: out = JqValue::null(); return;
  }
}

// A whole container, members in key order; what cannot be read is left
// out (the writer's checks, passed before, make that never happen).
JqValue decode_lite3_container(const Lite3Ref& r) {
  Lite3Iter it;
  const bool object = r.data[r.ofs] == static_cast<std::uint8_t>(Lite3Type::Object);
  const bool started = core::lite3_iter_start(r.data, r.size, r.ofs, &it) == 0;
  if (!object) {
    JqValue::Array a;
    std::size_t v = 0;
    while (started && core::lite3_iter_step(r.data, r.size, &it, nullptr, &v) > 0) {
      decode_lite3_value(r.data, r.size, v, a.emplace_back());
    }
    return JqValue::array(std::move(a));
  }
  JqValue::Object o;
  Lite3KeyRef key{};
  std::size_t v = 0;
  while (started && core::lite3_iter_step(r.data, r.size, &it, &key, &v) > 0) {
    auto& e = o.emplace_back(std::string(key.key, key.size), JqValue());
    decode_lite3_value(r.data, r.size, v, e.second);
  }
  // The binary search in find() needs the entries in byte order of their keys, so they are sorted
  // here whatever order the iterator gave.
  std::sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return JqValue::object(std::move(o));
}

// On overflow r holds only the wrapped low bits, so the same operation done in doubles is used
// instead.
JqValue int_or_float(bool overflow, Int128 r, double fallback) {
  return overflow ? JqValue::floating(fallback) : JqValue::integer(r);
}

}  // namespace

// lower_bound gives the first entry not below key, which may be a different key or the end, hence
// both checks. The pointer lasts only until the entries are changed.
const JqValue* JqValue::find(std::string_view key) const {
  const auto& o = as_obj();
  auto it = std::lower_bound(o.begin(), o.end(), key, key_less);
  return it != o.end() && it->first == key ? &it->second : nullptr;
}

JqValue* JqValue::find(std::string_view key) {
  // Without this, a write through the returned pointer would land in the decoded copy that other
  // views may share.
  if (is_lite3()) own();
  return const_cast<JqValue*>(static_cast<const JqValue*>(this)->find(key));
}

// Decodes on first use and caches the result in r.whole, even for a const value. The reference is
// good only while that cache is held; reuse_lite3() and own() both let go of it.
const JqValue& JqValue::lite3_whole() const {
  const Lite3Ref& r = as_lite3();
  if (!r.whole) r.whole = std::make_shared<JqValue>(decode_lite3_container(r));
  return *r.whole;
}

// Only for views: get_if yields null for any other alternative.
void JqValue::own() {
  Lite3Ref& r = *std::get_if<6>(&v_);
  // Called to fill r.whole before it is taken.
  lite3_whole();
  // The last holder of the decoded container may take it over.
  std::shared_ptr<JqValue> whole = std::move(r.whole);
  // whole was moved out of r, not copied, because a second pointer here would keep the count above
  // 1 and force a copy each time. Other holders still need the contents, so they are only moved
  // out when there are none.
  Storage plain = whole.use_count() == 1 ? std::move(whole->v_) : whole->v_;
  v_ = std::move(plain);
}

// Looks up one member without decoding the others. out is written only when the result is true.
bool JqValue::lite3_member(const std::string& key, JqValue& out) const {
  const Lite3Ref& r = as_lite3();
  // Stored names never hold NUL, and the lookup would stop at one.
  if (key.find('\0') != std::string::npos) return false;
  std::size_t v = 0;
  const int rc = core::lite3_find_member(r.data, r.size, r.ofs, key, &v);
  if (rc == 0) {
    decode_lite3_value(r.data, r.size, v, out);
    return true;
  }
  if (rc == core::kLite3NotFound) return false;
  // A lookup that could not decide (all probes taken by other names).
  const JqValue* found = lite3_whole().find(key);
  if (found) out = *found;
  return found != nullptr;
}

// An unreadable length counts as 0.
std::uint32_t JqValue::lite3_count() const {
  const Lite3Ref& r = as_lite3();
  std::uint32_t count = 0;
  if (core::lite3_container_len(r.data, r.size, r.ofs, &count) != 0) return 0;
  return count;
}

bool JqValue::lite3_element(std::uint32_t index, JqValue& out) const {
  const Lite3Ref& r = as_lite3();
  std::uint32_t count = 0;
  // An index past the end is settled here, so a failure of the lookup below can't mean that.
  if (core::lite3_container_len(r.data, r.size, r.ofs, &count) != 0 || index >= count) return false;
  const std::uint8_t* v = nullptr;
  if (core::lite3_find(r.data, r.size, r.ofs, nullptr, index, &v) != 0) {
    const auto& all = lite3_whole().as_arr();
    if (index >= all.size()) return false;
    out = all[index];
    return true;
  }
  decode_lite3_value(r.data, r.size, static_cast<std::size_t>(v - r.data), out);
  return true;
}

// Inserts at the position lower_bound found, which keeps the entries sorted, and replaces the
// value of an existing key so that keys stay unique.
void JqValue::set(std::string key, JqValue value) {
  auto& o = as_obj();
  auto it = std::lower_bound(o.begin(), o.end(), std::string_view(key), key_less);
  if (it != o.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    o.emplace(it, std::move(key), std::move(value));
  }
}

// The reuse functions switch the value to the wanted alternative only if it holds another.
// Otherwise the old contents stay along with their capacity, and the caller must clear or
// overwrite them.
std::string& JqValue::reuse_string() {
  if (v_.index() != 3) v_.emplace<3>();
  return as_str();
}
// Keeps only the pointer to data, so the buffer must outlive the view.
void JqValue::reuse_lite3(const std::uint8_t* data, std::uint32_t size, std::uint32_t ofs) {
  if (!is_lite3()) {
    *this = lite3(data, size, ofs);
    return;
  }
  Lite3Ref& r = *std::get_if<6>(&v_);
  r.data = data;
  r.size = size;
  r.ofs = ofs;
  // The cached copy was decoded from the previous place and would answer for the wrong container.
  r.whole.reset();
}
JqValue::Array& JqValue::reuse_array() {
  if (v_.index() != 4) v_.emplace<4>();
  return as_arr();
}
JqValue::Object& JqValue::reuse_object() {
  if (v_.index() != 5) v_.emplace<5>();
  return as_obj();
}

// A plain message is turned into a string value; an error made from a value gives back that value
// unchanged.
JqValue FilterError::caught() const {
  return form == Form::Message ? JqValue::string(message) : value;
}

std::string FilterError::display() const {
  if (form == Form::Message) return message;
  // Shown without quotes or escapes, unlike strings inside other values.
  if (value.is_string()) return value.as_str();
  return format_jq_value(value);
}

std::optional<JqValue> jq_value_from_json(const nlohmann::json& json) { return from_json_at(json, 0); }

// Appends to out, so nested values and the error builders write into one string.
void format_jq_value(const JqValue& v, std::string& out) {
  switch (v.kind()) {
    case JqValue::Kind::Null: out += "null"; break;
    case JqValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case JqValue::Kind::Number:
      if (v.as_num().is_int()) {
        append_int128(out, v.as_num().int_value());
      } else {
        append_float(out, v.as_num().float_value());
      }
      break;
    case JqValue::Kind::String: append_json_string(out, v.as_str()); break;
    case JqValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_arr()) {
        if (!first) out += ',';
        first = false;
        format_jq_value(e, out);
      }
      out += ']';
      break;
    }
    case JqValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_obj()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        format_jq_value(e, out);
      }
      out += '}';
      break;
    }
  }
}

std::string format_jq_value(const JqValue& value) {
  std::string s;
  format_jq_value(value, s);
  return s;
}

// Orders integers and floats by numeric value, so 1 and 1.0 are equal, as are 0.0 and -0.0.
std::strong_ordering compare_jq_numbers(const JqNumber& a, const JqNumber& b) {
  if (a.is_int() && b.is_int()) return a.int_value() <=> b.int_value();
  if (!a.is_int() && !b.is_int()) {
    double x = a.float_value();
    double y = b.float_value();
    // Ordinary comparisons with NaN are all false, which would make it equal to everything. By
    // bits, a NaN equals only the same NaN and sorting stays consistent.
    if (std::isnan(x) || std::isnan(y)) return float_bits_key(x) <=> float_bits_key(y);
    if (x < y) return std::strong_ordering::less;
    if (x > y) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
  if (!a.is_int()) return compare_float_int(a.float_value(), b.int_value());
  // The operands are swapped to put the float first, and comparing 0 with the result turns the
  // order back. For 3 against 2.5 the call gives less, which becomes greater.
  return 0 <=> compare_float_int(b.float_value(), a.int_value());
}

// Counts what v refers to, not v itself: an array holding the string ab gives sizeof(JqValue) + 2.
// A view counts as 0, and so does its decoded cache.
std::size_t held_bytes(const JqValue& v) {
  if (v.is_lite3()) return 0;
  switch (v.kind()) {
    case JqValue::Kind::String: return v.as_str().size();
    case JqValue::Kind::Array: {
      std::size_t n = 0;
      for (const auto& e : v.as_arr()) n += sizeof(JqValue) + held_bytes(e);
      return n;
    }
    case JqValue::Kind::Object: {
      std::size_t n = 0;
      for (const auto& [k, e] : v.as_obj()) n += sizeof(JqValue::Entry) + k.size() + held_bytes(e);
      return n;
    }
    default: return 0;
  }
}

namespace detail {

// Capping at levels is enough, since any deeper value is reported as levels + 1.
bool nests_deeper_than_slow(const JqValue& v, std::size_t levels) { return nesting_depth(v, levels) > levels; }

}  // namespace detail

// A scalar has depth 0, [] has 1 and [[1]] has 2. The result doesn't exceed cap + 1, which means
// deeper than cap. The comparison of kinds relies on Array and Object being the last ones in the
// enum.
std::size_t nesting_depth(const JqValue& v, std::size_t cap) {
  if (v.kind() < JqValue::Kind::Array) return 0;
  if (cap == 0) return 1;
  // A Lite3 container is read from a stored document, whose nesting its
  // writer bounds: no need to decode it to know.
  if (v.is_lite3()) return std::min(static_cast<std::size_t>(core::kLite3MaxNesting), cap + 1);
  std::size_t deepest = 0;
  auto deeper = [&](const JqValue& e) {
    if (e.kind() < JqValue::Kind::Array) return false;
    deepest = std::max(deepest, nesting_depth(e, cap - 1));
    // One child as deep as the remaining cap settles the answer. For [[[]]] with cap 1, the inner
    // call returns 1 at cap 0, the loop ends and the result is 2.
    return deepest >= cap;
  };
  if (v.is_array()) {
    for (const auto& e : v.as_arr())
      if (deeper(e)) break;
  } else {
    for (const auto& [k, e] : v.as_obj())
      if (deeper(e)) break;
  }
  return deepest + 1;
}

bool jq_values_equal(const JqValue& a, const JqValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JqValue::Kind::Null: return true;
    case JqValue::Kind::Bool: return a.as_bool() == b.as_bool();
    case JqValue::Kind::Number: return compare_jq_numbers(a.as_num(), b.as_num()) == 0;
    case JqValue::Kind::String: return a.as_str() == b.as_str();
    case JqValue::Kind::Array: {
      const auto& x = a.as_arr();
      const auto& y = b.as_arr();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!jq_values_equal(x[i], y[i])) return false;
      return true;
    }
    case JqValue::Kind::Object: {
      const auto& x = a.as_obj();
      const auto& y = b.as_obj();
      if (x.size() != y.size()) return false;
      // Comparing entry by entry is enough because both sides are sorted by key.
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !jq_values_equal(x[i].second, y[i].second)) return false;
      return true;
    }
  }
  return false;
}

// Different kinds are ordered by their place in the enum. Arrays go element by element and then by
// length, so [1] comes before [1,0], and [1,9] before [2].
std::strong_ordering compare_jq_values(const JqValue& a, const JqValue& b) {
  if (a.kind() != b.kind()) return a.kind() <=> b.kind();
  switch (a.kind()) {
    case JqValue::Kind::Null: return std::strong_ordering::equal;
    case JqValue::Kind::Bool: return a.as_bool() <=> b.as_bool();
    case JqValue::Kind::Number: return compare_jq_numbers(a.as_num(), b.as_num());
    case JqValue::Kind::String: return std::string_view(a.as_str()) <=> std::string_view(b.as_str());
    case JqValue::Kind::Array: {
      const auto& x = a.as_arr();
      const auto& y = b.as_arr();
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        auto c = compare_jq_values(x[i], y[i]);
        if (c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    case JqValue::Kind::Object: {
      const auto& x = a.as_obj();
      const auto& y = b.as_obj();
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        // The first differing key or value decides before the sizes do: {"a":1,"b":0} comes before
        // {"a":2} because 1 is less than 2.
        auto c = std::string_view(x[i].first) <=> std::string_view(y[i].first);
        if (c != 0) return c;
        c = compare_jq_values(x[i].second, y[i].second);
        if (c != 0) return c;
      }
      return x.size() <=> y.size();
    }
  }
  return std::strong_ordering::equal;
}

// The message contains the complete value as JSON, however large it is.
FilterError type_error(const JqValue& value, std::string_view type_name) {
  std::string m = "cannot use ";
  format_jq_value(value, m);
  m += " as ";
  m += type_name;
  return FilterError::text(std::move(m));
}

FilterError index_error(const JqValue& value, const JqValue& index) {
  std::string m = "cannot index ";
  format_jq_value(value, m);
  m += " with ";
  format_jq_value(index, m);
  return FilterError::text(std::move(m));
}

FilterError arith_error(const JqValue& left, char op, const JqValue& right) {
  std::string m = "cannot calculate ";
  format_jq_value(left, m);
  m += ' ';
  m += op;
  m += ' ';
  format_jq_value(right, m);
  return FilterError::text(std::move(m));
}

// Integer results stay exact while they fit in Int128 and become floats on overflow. Any operator
// other than + - * / is handled as remainder.
JqValue number_arith(const JqNumber& a, char op, const JqNumber& b) {
  // Division gives a float even for two integers; 6 / 2 is the float 3, which still prints as 3.
  if (op == '/') return JqValue::floating(a.to_double() / b.to_double());
  if (a.is_int() && b.is_int()) {
    Int128 x = a.int_value();
    Int128 y = b.int_value();
    Int128 r = 0;
    switch (op) {
      case '+': {
        bool overflow = __builtin_add_overflow(x, y, &r);
        return int_or_float(overflow, r, a.to_double() + b.to_double());
      }
      case '-': {
        bool overflow = __builtin_sub_overflow(x, y, &r);
        return int_or_float(overflow, r, a.to_double() - b.to_double());
      }
      case '*': {
        bool overflow = __builtin_mul_overflow(x, y, &r);
        return int_or_float(overflow, r, a.to_double() * b.to_double());
      }
      default:
        // Integer remainder is undefined for a zero divisor and for the minimum by -1, whose
        // quotient doesn't fit, so both go through floats.
        if (y == 0 || (x == kInt128Min && y == -1)) return JqValue::floating(core::fmod_exact(a.to_double(), b.to_double()));
        // The sign follows the left operand: -7 % 3 is -1.
        return JqValue::integer(x % y);
    }
  }
  double x = a.to_double();
  double y = b.to_double();
  switch (op) {
    case '+': return JqValue::floating(x + y);
    case '-': return JqValue::floating(x - y);
    case '*': return JqValue::floating(x * y);
    default: return JqValue::floating(core::fmod_exact(x, y));
  }
}

// Both operands are taken by value, so arrays are joined by moving the elements of b onto the end
// of a. Mixed kinds, and two objects, are errors.
JqResult<JqValue> add(JqValue a, JqValue b) {
  if (a.is_number() && b.is_number()) return number_arith(a.as_num(), '+', b.as_num());
  if (a.is_string() && b.is_string()) {
    std::string s;
    s.reserve(a.as_str().size() + b.as_str().size());
    s += a.as_str();
    s += b.as_str();
    return JqValue::string(std::move(s));
  }
  if (a.is_array() && b.is_array()) {
    auto& l = a.as_arr();
    auto& r = b.as_arr();
    l.insert(l.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
    return a;
  }
  return std::unexpected(arith_error(a, '+', b));
}

namespace {
JqResult<JqValue> numeric_only(const JqValue& a, char op, const JqValue& b) {
  if (a.is_number() && b.is_number()) return number_arith(a.as_num(), op, b.as_num());
  return std::unexpected(arith_error(a, op, b));
}
}  // namespace

JqResult<JqValue> subtract(JqValue a, JqValue b) { return numeric_only(a, '-', b); }
JqResult<JqValue> multiply(JqValue a, JqValue b) { return numeric_only(a, '*', b); }
JqResult<JqValue> divide(JqValue a, JqValue b) { return numeric_only(a, '/', b); }
JqResult<JqValue> remainder(JqValue a, JqValue b) { return numeric_only(a, '%', b); }

JqResult<JqValue> negate(JqValue a) {
  if (!a.is_number()) return std::unexpected(type_error(a, "number"));
  const auto& n = a.as_num();
  if (n.is_int()) {
    // The minimum has no positive counterpart in Int128, so the result is 2^127 as a float.
    if (n.int_value() == kInt128Min) return JqValue::floating(kTwo127);
    return JqValue::integer(-n.int_value());
  }
  return JqValue::floating(-n.float_value());
}

// Text made only of digits after an optional sign becomes an exact integer if it fits; everything
// else, including integers that are too long, is parsed as a float.
JqResult<JqValue> parse_number_literal(std::string_view text) {
  if (text.empty()) return std::unexpected(FilterError::of_value(JqValue::string("cannot parse float from empty string")));
  std::size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  // False for a lone sign, which then fails as a float.
  bool all_digits = i < text.size();
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') all_digits = false;
  if (all_digits) {
    // Accumulate negatively so -2^127 fits.
    Int128 acc = 0;
    bool overflow = false;
    for (std::size_t k = i; k < text.size() && !overflow; ++k) {
      // For 12 the accumulator goes 0, -1, -12, and the sign is flipped below unless a minus was
      // given.
      overflow = __builtin_mul_overflow(acc, 10, &acc) || __builtin_sub_overflow(acc, text[k] - '0', &acc);
    }
    // Flipping fails for 2^127 without a minus, which then falls through to the float parse.
    if (!overflow && !neg) overflow = __builtin_mul_overflow(acc, -1, &acc);
    if (!overflow) return JqValue::integer(acc);
  }
  std::string_view body = text;
  // from_chars takes a leading minus but not a plus.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  // Leftover characters make the whole text invalid, so 1.5x is an error and not 1.5.
  if (r.ptr != body.data() + body.size() || body.empty()) {
    return std::unexpected(FilterError::of_value(JqValue::string("invalid float literal")));
  }
  // from_chars leaves d untouched when out of range. strtod gives a usable result instead, such as
  // infinity for 1e999.
  if (r.ec == std::errc::result_out_of_range) d = std::strtod(std::string(body).c_str(), nullptr);
  return JqValue::floating(d);
}

// When a key occurs twice the later value wins, as set() replaces it.
JqResult<JqValue> object_from_pairs(std::vector<std::pair<JqValue, JqValue>> pairs) {
  JqValue out = JqValue::object();
  for (auto& [k, v] : pairs) {
    if (!k.is_string()) return std::unexpected(type_error(k, "string"));
    out.set(std::move(k.as_str()), std::move(v));
  }
  return out;
}

// Returns copies; for an object the values come in key order, without their keys.
JqResult<std::vector<JqValue>> iterate_values(const JqValue& value) {
  if (value.is_array()) return value.as_arr();
  if (value.is_object()) {
    std::vector<JqValue> out;
    out.reserve(value.as_obj().size());
    for (const auto& e : value.as_obj()) out.push_back(e.second);
    return out;
  }
  return std::unexpected(type_error(value, "iterable"));
}

// Turns an index into a position below len. index must already be known to be a number; 2.0 is
// accepted, 2.5 and NaN are not.
JqResult<std::size_t> element_place(const JqValue& array, std::size_t len, const JqValue& index) {
  double d = index.as_num().to_double();
  if (!std::isfinite(d) || std::trunc(d) != d) return std::unexpected(type_error(index, "integer"));
  // Clamped because casting a double outside the int64 range is undefined.
  std::int64_t pos = d >= 9.2233720368547758e18 ? INT64_MAX : d <= -9.2233720368547758e18 ? INT64_MIN : static_cast<std::int64_t>(d);
  const auto n = static_cast<std::int64_t>(len);
  // Negative indexes count from the end: with length 3, -1 becomes 2, while -4 becomes -1 and is
  // rejected below.
  if (pos < 0) pos += n;
  if (pos < 0) {
    return std::unexpected(FilterError::of_value(JqValue::string("out of range integral type conversion attempted")));
  }
  if (pos >= n) return std::unexpected(index_error(array, index));
  return static_cast<std::size_t>(pos);
}

// Points into value, so the result lasts only as long as value is alive and unchanged. A missing
// key is an error, not null.
JqResult<const JqValue*> index_ref(const JqValue& value, const JqValue& index) {
  if (value.is_object() && index.is_string()) {
    if (const JqValue* v = value.find(index.as_str())) return v;
    return std::unexpected(index_error(value, index));
  }
  if (value.is_array() && index.is_number()) {
    auto at = element_place(value, value.as_arr().size(), index);
    if (!at) return std::unexpected(std::move(at.error()));
    return &value.as_arr()[*at];
  }
  return std::unexpected(index_error(value, index));
}

JqResult<JqValue> index_value(JqValue value, const JqValue& index) {
  // A Lite3 container's decoded whole may be shared: its part is copied.
  if (value.is_lite3()) value.own();
  auto r = index_ref(value, index);
  if (!r) return std::unexpected(std::move(r.error()));
  // value is this function's own copy, so the found part can be moved out before the rest is
  // destroyed.
  return std::move(*const_cast<JqValue*>(*r));
}

namespace {
// A half-open range, with from <= to <= the array length.
struct Bounds {
  std::size_t from, to;
};
// A null start or end leaves that side open.
JqResult<Bounds> slice_bounds(std::size_t len, const JqValue* start, const JqValue* end) {
  auto n = static_cast<std::int64_t>(len);
  std::int64_t a = 0;
  std::int64_t b = n;
  if (start) {
    auto r = as_integer(*start);
    if (!r) return std::unexpected(std::move(r.error()));
    a = *r;
  }
  if (end) {
    auto r = as_integer(*end);
    if (!r) return std::unexpected(std::move(r.error()));
    b = *r;
  }
  // Bounds past either end are clamped, not refused. With length 5, -2 becomes 3, -9 becomes 0 and
  // 10 becomes 5.
  auto fix = [n](std::int64_t x) {
    if (x < 0) x = x < -n ? 0 : x + n;
    return std::clamp<std::int64_t>(x, 0, n);
  };
  a = fix(a);
  b = fix(b);
  // A reversed range becomes an empty one, which keeps the iterator pair in slice_value valid.
  if (b < a) b = a;
  return Bounds{static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
}
}  // namespace

JqResult<JqValue> slice_value(JqValue value, const JqValue* start, const JqValue* end) {
  if (!value.is_array()) return std::unexpected(type_error(value, "array"));
  auto& arr = value.as_arr();
  auto bounds = slice_bounds(arr.size(), start, end);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  JqValue::Array out(std::make_move_iterator(arr.begin() + static_cast<std::ptrdiff_t>(bounds->from)),
                     std::make_move_iterator(arr.begin() + static_cast<std::ptrdiff_t>(bounds->to)));
  return JqValue::array(std::move(out));
}

// Replaces each element or member value with what fn makes of it. The first error ends the loop
// and the partly updated value is dropped. With optional set, a value that can't be iterated comes
// back unchanged.
JqResult<JqValue> update_each(JqValue value, bool optional, UpdateFn fn) {
  auto apply = [&](JqValue& slot) -> std::optional<FilterError> {
    // The slot is moved into fn, so it has to be refilled afterwards; an empty result from fn
    // stores null.
    auto r = fn(std::move(slot));
    if (!r) return std::move(r.error());
    slot = r->has_value() ? std::move(**r) : JqValue::null();
    return std::nullopt;
  };
  if (value.is_array()) {
    for (auto& e : value.as_arr())
      if (auto err = apply(e)) return std::unexpected(std::move(*err));
    return value;
  }
  if (value.is_object()) {
    for (auto& e : value.as_obj())
      if (auto err = apply(e.second)) return std::unexpected(std::move(*err));
    return value;
  }
  if (optional) return value;
  return std::unexpected(type_error(value, "iterable"));
}

// Updates one existing member. Missing keys aren't created: they are an error, or with optional
// leave the value as it was. A key that isn't a string is an error for objects even with optional.
JqResult<JqValue> update_at(JqValue value, const JqValue& key, bool optional, UpdateFn fn) {
  if (value.is_object()) {
    if (!key.is_string()) return std::unexpected(type_error(key, "string"));
    JqValue* slot = value.find(key.as_str());
    if (!slot) {
      if (optional) return value;
      return std::unexpected(index_error(value, key));
    }
    auto r = fn(std::move(*slot));
    if (!r) return std::unexpected(std::move(r.error()));
    *slot = r->has_value() ? std::move(**r) : JqValue::null();
    return value;
  }
  if (optional) return value;
  return std::unexpected(index_error(value, key));
}

JqResult<JqValue> update_slice(JqValue value, const JqValue* start, const JqValue* end, bool optional,
                               UpdateFn fn) {
  if (!value.is_array()) {
    if (optional) return value;
    return std::unexpected(type_error(value, "array"));
  }
  auto sliced = slice_value(std::move(value), start, end);
  if (!sliced) return std::unexpected(std::move(sliced.error()));
  auto r = fn(std::move(*sliced));
  if (!r) return std::unexpected(std::move(r.error()));
  return r->has_value() ? std::move(**r) : JqValue::null();
}

JqResult<double> as_number(const JqValue& v) {
  if (!v.is_number()) return std::unexpected(type_error(v, "number"));
  return v.as_num().to_double();
}

// Accepts whole-valued floats and clamps large values. Integers pass through a double, so beyond
// 2^53 they may be rounded.
JqResult<std::int64_t> as_integer(const JqValue& v) {
  if (v.is_number()) {
    double d = v.as_num().to_double();
    if (std::isfinite(d) && std::trunc(d) == d) {
      // This constant is 2^63, the first double past the range. INT64_MAX itself rounds up to it
      // and is returned intact.
      if (d >= 9.2233720368547758e18) return INT64_MAX;
      if (d <= -9.2233720368547758e18) return INT64_MIN;
      return static_cast<std::int64_t>(d);
    }
  }
  return std::unexpected(type_error(v, "integer"));
}

// Takes v by value so that the elements can be moved out of it.
JqResult<std::vector<JqValue>> into_elements(JqValue v) {
  if (!v.is_array()) return std::unexpected(type_error(v, "array"));
  return std::move(v.as_arr());
}

JqResult<std::string> as_text(const JqValue& v) {
  if (!v.is_string()) return std::unexpected(type_error(v, "string"));
  return v.as_str();
}

}  // namespace tarnwick::jq_filter
