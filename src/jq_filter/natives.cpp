// The builtins the resolver binds by index into native_table().
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/float_math.hpp"
#include "core/utf8.hpp"
#include "jq_filter/evaluator.hpp"

namespace tarnwick::jq_filter::detail {
using core::CodePoint;
using core::append_utf8;
using core::next_code_point;

// Keys compare part by part, and the first unequal part decides. When one key is a prefix of the
// other, the shorter sorts first: parts 1 sort before parts 1, 2, and a key with no parts sorts
// before any other. tick() runs once per comparison, so a long sort is counted like other
// evaluation steps.
bool Evaluator::key_less(const Keyed& a, const Keyed& b) {
  tick();
  const auto x = key_parts(a);
  const auto y = key_parts(b);
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = compare_jq_values(x[i], y[i]);
    if (c != 0) return c < 0;
  }
  return x.size() < y.size();
}

// The four-iterator form of std::equal makes keys of different lengths unequal instead of reading
// past the end of the shorter one.
bool Evaluator::keys_equal(const Keyed& a, const Keyed& b) {
  const auto x = key_parts(a);
  const auto y = key_parts(b);
  return std::equal(x.begin(), x.end(), y.begin(), y.end(), jq_values_equal);
}

// Runs f once per element, gathers all its outputs as that element's key, then sorts the pairs.
// With take_items the elements are moved out of `in`, so the caller must own the input and must
// not read its elements afterwards.
Flow Evaluator::keyed(const Node* f, const JqValue& in, const Env* env, bool take_items, std::vector<Keyed>& out,
                      Charge& held) {
  if (!in.is_array()) return raise([&] { return type_error(in, "array"); });
  for (const auto& e : in.as_arr()) {
    Keyed item;
    JqValue::Array key;
    Flow r = eval(f, e, env, [&](const JqValue& v) {
      held.add(sizeof(JqValue));
      // When f yields the element itself, recognised by address, the key is just marked by_item
      // and no copy is made. This holds for a first output alone.
      if (&v == &e && key.empty() && !item.by_item) {
        item.by_item = true;
        return Flow::Go;
      }
      // A further output means the key is more than the element, so the element skipped earlier is
      // first put back as part one. For {"a":1} and the outputs `., .a`, the parts become {"a":1}
      // and then 1.
      if (item.by_item) {
        held.add(held_bytes(e));
        key.push_back(e);
        item.by_item = false;
      }
      key.push_back(take_or_copy(v, held));
      return Flow::Go;
    });
    if (r == Flow::Fail) return r;
    if (!item.by_item) item.key = JqValue::array(std::move(key));
    // A moved element brings its bytes in the input's charge.
    if (take_items) {
      held.add(sizeof(JqValue));
      // The move has to come after eval(), because f reads e while the key is being built.
      item.item = take(e);
    } else {
      held.add(2 * sizeof(JqValue) + held_bytes(e));
      item.item = e;
    }
    out.push_back(std::move(item));
  }
  // Stability matters to the callers: elements with equal keys keep their input order, both inside
  // a group and when the least or greatest is picked.
  std::stable_sort(out.begin(), out.end(), [this](const Keyed& a, const Keyed& b) { return key_less(a, b); });
  return Flow::Go;
}

// Lets `want` end the evaluation of f early without ending the caller's. `want` sets `internal`
// when the Stop is its own, and that Stop is turned into Go here. A Stop that came from the sink
// leaves the flag false and is passed on, as is Fail.
template <typename Want>
Flow Evaluator::until(const Node* f, const JqValue& in, const Env* env, Want want) {
  bool internal = false;
  Flow r = eval(f, in, env, [&](const JqValue& v) {
    Flow w = want(v, internal);
    return w;
  });
  return r == Flow::Stop && internal ? Flow::Go : r;
}

template <typename Fn>
Flow Evaluator::on_text(const JqValue& in, Sink k, Fn fn) {
  if (!in.is_string()) return raise([&] { return type_error(in, "string"); });
  return emit_made(k, JqValue::string(fn(in.as_str())));
}

// Each step advances by the length next_code_point() reports, so the loop ends only if that length
// is at least one.
std::vector<std::uint32_t> Evaluator::decode_utf8(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint cp = next_code_point(s, i);
    out.push_back(cp.value);
    i += cp.length;
  }
  return out;
}

Flow Evaluator::rounding(const JqValue& in, Sink k, double (*fn)(double)) {
  if (!in.is_number()) return raise([&] { return type_error(in, "number"); });
  // Integers go through as they are: converting to double would lose digits above 2^53, where
  // 9007199254740993 would become 9007199254740992.
  if (in.as_num().is_int()) return k(in);
  return k(JqValue::floating(fn(in.as_num().float_value())));
}

// fn runs once for each output of the argument expression. If either side is not a string, strict
// raises a type error that names the input first and the argument otherwise, while non-strict
// passes the input on unchanged.
template <typename Fn>
Flow Evaluator::with_string_arg(const Node* n, const JqValue& in, const Env* env, Sink k, bool strict, Fn fn) {
  return eval(n->list[0], in, env, [&](const JqValue& arg) -> Flow {
    if (!in.is_string() || !arg.is_string()) {
      if (!strict) return k(in);
      const JqValue& bad = in.is_string() ? arg : in;
      return raise([&] { return type_error(bad, "string"); });
    }
    return fn(in.as_str(), arg.as_str());
  });
}

Flow Evaluator::native(const Node* n, const JqValue& in, const Env* env, Sink k) {
  static constexpr std::string_view kSpace = " \t\n\r\f\v";
  // The case labels below are positions in native_table(), so the table and this switch must keep
  // the same order. The lookup comes before the switch, so n->native must be a valid index even
  // for a builtin without a case.
  const std::string_view name = native_table()[static_cast<std::size_t>(n->native)].name;
  switch (n->native) {
    case 0: return Flow::Go;  // inputs: no further inputs
    case 1: return rounding(in, k, [](double d) { return std::floor(d); });
    case 2: return rounding(in, k, [](double d) { return core::round_half_away(d); });
    case 3: return rounding(in, k, [](double d) { return std::ceil(d); });
    case 4:
      if (!in.is_string()) return raise([&] { return type_error(in, "string"); });
      // This counts bytes, not code points: "é" stored as two UTF-8 bytes gives 2.
      return k(JqValue::integer(static_cast<Int128>(in.as_str().size())));
    case 5: {
      if (!in.is_string()) return raise([&] { return type_error(in, "string"); });
      JqValue::Array cps;
      for (std::uint32_t cp : decode_utf8(in.as_str())) cps.push_back(JqValue::integer(cp));
      return emit_made(k, JqValue::array(std::move(cps)));
    }
    case 6: {
      if (!in.is_array()) return raise([&] { return type_error(in, "array"); });
      std::string s;
      for (const auto& e : in.as_arr()) {
        auto cp = as_integer(e);
        if (!cp) return raise_error(std::move(cp.error()));
        // The range is checked before the cast to 32 bits, since a larger value would wrap: 2^32 +
        // 65 would turn into 65. Surrogates, 0xD800 to 0xDFFF, are refused because UTF-8 cannot
        // encode them.
        if (*cp < 0 || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp < 0xE000)) {
          return raise([&] { return FilterError::of_value(JqValue::string("invalid codepoint")); });
        }
        append_utf8(s, static_cast<std::uint32_t>(*cp));
      }
      return emit_made(k, JqValue::string(std::move(s)));
    }
    case 7:
    case 8: {
      bool down = n->native == 7;
      return on_text(in, k, [down](std::string s) {
        // Only ASCII letters change. Bytes of multi-byte UTF-8 sequences fall outside both ranges
        // and stay as they are.
        for (char& c : s) {
          if (down && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          if (!down && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return s;
      });
    }
    case 9: {
      if (in.is_array()) {
        JqValue::Array a(in.as_arr().rbegin(), in.as_arr().rend());
        return emit_made(k, JqValue::array(std::move(a)));
      }
      if (in.is_string()) {
        // Reversing by code point keeps each multi-byte sequence intact; reversing the bytes would
        // break them.
        auto cps = decode_utf8(in.as_str());
        std::string s;
        for (auto it = cps.rbegin(); it != cps.rend(); ++it) append_utf8(s, *it);
        return emit_made(k, JqValue::string(std::move(s)));
      }
      return raise([&] { return type_error(in, "array"); });
    }
    case 10: {
      if (!in.is_array()) return raise([&] { return type_error(in, "array"); });
      JqValue::Array a = in.as_arr();
      std::stable_sort(a.begin(), a.end(), [this](const JqValue& x, const JqValue& y) { return less(x, y); });
      return emit_made(k, JqValue::array(std::move(a)));
    }
    case 11:
    case 12: {
      // An input its owner gave up has its elements moved into the result.
      const bool own = take_in_ && !in.is_lite3();
      std::size_t* const in_charge = give_charge_;
      std::size_t in_depth = take_in_ ? give_depth_ : kUnknownDepth;
      // Groups put the input's elements one level deeper than the input.
      if (n->native == 12 && too_deep_to_wrap(in, in_depth)) return Flow::Fail;
      std::vector<Keyed> items;
      Charge held(*this);
      Flow f = keyed(n->list[0], in, env, own, items, held);
      if (f == Flow::Fail) return f;
      // The moved elements now live in `items`, so the charge that covers them passes from the
      // input to `held`.
      if (own) held.take_over(in_charge);
      JqValue::Array out;
      std::size_t depth = in_depth;
      if (n->native == 11) {
        for (auto& it : items) out.push_back(std::move(it.item));
      } else {
        // Where each group starts is read before the items are moved.
        std::vector<bool> starts(items.size());
        // A by_item key is the item itself, so comparing after the move would read emptied values.
        // Sorted keys 1, 1, 2 give true, false, true, hence one group of two and one of one.
        for (std::size_t i = 0; i < items.size(); ++i) starts[i] = i == 0 || !keys_equal(items[i], items[i - 1]);
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (starts[i]) out.push_back(JqValue::array());
          out.back().as_arr().push_back(std::move(items[i].item));
        }
        // An empty input yields an empty array with no inner level, so its depth stays. The
        // unknown marker must not be incremented, or it would pass for a real depth.
        if (!items.empty() && depth != kUnknownDepth) ++depth;
      }
      const JqValue sorted = JqValue::array(std::move(out));
      return emit_fresh(k, sorted, held.cell(), depth);
    }
    case 13:
    case 14: {
      std::vector<Keyed> items;
      Charge held(*this);
      Flow f = keyed(n->list[0], in, env, false, items, held);
      if (f == Flow::Fail) return f;
      // An empty array yields no output at all, and front() and back() need at least one item.
      if (items.empty()) return Flow::Go;
      // The sort is stable: the first of the least keys, the last of the greatest.
      return k(n->native == 13 ? items.front().item : items.back().item);
    }
    case 15:
      return until(n->list[0], in, env, [&](const JqValue& v, bool& internal) {
        Flow r = k(v);
        // If the sink itself stops or fails, its result goes back with `internal` unset, so
        // until() does not swallow it.
        if (r != Flow::Go) return r;
        internal = true;
        return Flow::Stop;
      });
    case 16: {
      std::optional<JqValue> last;
      Charge held(*this);
      auto keep = [&](const JqValue& v) {
        // Dropping the previous charge first means that just the latest value is counted, however
        // many outputs f has.
        held.clear();
        last = take_or_copy(v, held);
        return Flow::Go;
      };
      // The last output of a foreach without an extract is its final state,
      // which it hands over instead of a copy of every output.
      const Node* f_node = n->list[0];
      Flow f = f_node->kind == NodeKind::Foreach && f_node->d == nullptr && !f_node->opt
                   ? eval_foreach(f_node, in, env, keep, true)
                   : eval(f_node, in, env, keep);
      if (f == Flow::Fail) return f;
      return last ? emit_fresh(k, *last, held.cell()) : Flow::Go;
    }
    case 17:
      return eval(n->list[0], in, env, [&](const JqValue& count) -> Flow {
        auto limit = as_integer(count);
        if (!limit) return raise_error(std::move(limit.error()));
        // A limit of zero or less returns before the second argument is evaluated, so its errors
        // do not surface either.
        if (*limit <= 0) return Flow::Go;
        std::int64_t seen = 0;
        return until(n->list[1], in, env, [&](const JqValue& v, bool& internal) {
          Flow r = k(v);
          if (r != Flow::Go) return r;
          // Stopping happens right after the last wanted output, without asking for another. With
          // a limit of 2, the first output makes seen 1 and goes on, the second makes it 2 and
          // stops. `seen` restarts for each output of the count expression.
          if (++seen < *limit) return Flow::Go;
          internal = true;
          return Flow::Stop;
        });
      });
    case 18:
      return eval(n->list[0], in, env, [&](const JqValue& from) {
        return eval(n->list[1], in, env, [&](const JqValue& upto) -> Flow {
          if (!from.is_number()) return raise([&] { return type_error(from, "number"); });
          if (!upto.is_number()) return raise([&] { return type_error(upto, "number"); });
          JqValue cur = from;
          const JqNumber one = JqNumber::from_int(1);
          // The upper bound is excluded: from 0 up to 3 yields 0, 1, 2. With several bounds, each
          // start runs through all the ends before the next start.
          while (compare_jq_numbers(cur.as_num(), upto.as_num()) < 0) {
            tick();
            Flow r = k(cur);
            if (r != Flow::Go) return r;
            JqValue next = number_arith(cur.as_num(), '+', one);
            // A float too large to step by one would never reach the end.
            if (compare_jq_numbers(next.as_num(), cur.as_num()) <= 0) break;
            cur = next;
          }
          return Flow::Go;
        });
      });
    case 19:
    case 20:
      return with_string_arg(n, in, env, k, true, [&](const std::string& s, const std::string& a) {
        bool hit = n->native == 19 ? s.starts_with(a) : s.ends_with(a);
        return k(hit ? kTrue : kFalse);
      });
    case 21:
    case 22:
      // Without a match the input itself is passed on, not an error: removing the prefix "foo"
      // turns "foobar" into "bar" and leaves "bar" alone.
      return with_string_arg(n, in, env, k, false, [&](const std::string& s, const std::string& a) {
        if (n->native == 21 && s.starts_with(a)) return emit_made(k, JqValue::string(s.substr(a.size())));
        if (n->native == 22 && s.ends_with(a)) return emit_made(k, JqValue::string(s.substr(0, s.size() - a.size())));
        return k(in);
      });
    case 23:
    case 24:
    case 25: {
      int which = n->native;
      return on_text(in, k, [which](const std::string& s) {
        // Case 23 trims both ends, 24 the start and 25 the end. For "  ab " case 23 gets b = 2 and
        // e = 4, leaving "ab".
        std::size_t b = which == 25 ? 0 : s.find_first_not_of(kSpace);
        if (b == std::string::npos) return std::string();
        // For case 25 on text that is all spaces or empty, npos + 1 wraps to 0, so e is 0 and the
        // result is empty.
        std::size_t e = which == 24 ? s.size() : s.find_last_not_of(kSpace) + 1;
        return s.substr(b, e - b);
      });
    }
    case 26:
    case 27: {
      if (!in.is_string()) return raise([&] { return type_error(in, "string"); });
      const bool csv = n->native == 26;
      const char quote = csv ? '"' : '\'';
      const std::string_view escaped = csv ? "\"\"" : "'\\''";
      const std::string& s = in.as_str();
      // Each quote grows the text: its size is charged before it is built.
      const auto quotes = static_cast<std::size_t>(std::count(s.begin(), s.end(), quote));
      // Each quote adds the length of its replacement minus the one character it replaces: 1 for
      // case 26 and 3 for case 27. In the latter, it's has 4 characters and needs 4 + 3 = 7. The
      // surrounding quotes are not added here.
      Charge held(*this, s.size() + quotes * (escaped.size() - 1));
      std::string out;
      out.reserve(s.size() + quotes * (escaped.size() - 1));
      std::size_t from = 0;
      for (std::size_t at = s.find(quote); at != std::string::npos; at = s.find(quote, from)) {
        out.append(s, from, at - from);
        out += escaped;
        from = at + 1;
      }
      // Copies what follows the last quote, or the whole text if there was none. When the text
      // ends in a quote, `from` equals the size and nothing is added.
      out.append(s, from, std::string::npos);
      const JqValue text = JqValue::string(std::move(out));
      return emit_fresh(k, text, held.cell());
    }
    case 28: return raise([&] { return FilterError::of_value(in); });
    case 29: return k(kNull);
    case 30: return k(kTrue);
    case 31: return k(kFalse);
    default: break;
  }
  // A table entry with no case above ends here as an ordinary filter error carrying its name.
  return raise([&] { return FilterError::text(std::string(name) + " is not implemented"); });
}

}  // namespace tarnwick::jq_filter::detail
