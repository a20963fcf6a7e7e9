// The evaluator: continuation-passing, so each output is handed on as soon
// as it exists and a consumer that has seen enough stops the producers.
// Bindings and closures live in frames on the C++ stack; outputs are
// passed by reference, so reading paths of the input copies nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jq_filter/ast.hpp"
#include "jq_filter/program.hpp"
#include "platform/clock.hpp"

namespace tarnwick::jq_filter::detail {

enum class Flow : std::uint8_t { Go, Stop, Fail };
// TooDeep: the nesting outgrew the stack budget. It ends the run like a
// Halt, but is passed back up as a failure that nothing catches: at that
// depth returning through the frames is far quicker than unwinding them.
enum class FailKind : std::uint8_t { Error, Break, TooDeep };
using Sink = FnRef<Flow(const JqValue&)>;

struct Env {
  enum class Kind : std::uint8_t { Var, Def, Closure, Label };
  const Env* parent = nullptr;
  Kind kind = Kind::Var;
  const JqValue* value = nullptr;
  const Node* node = nullptr;
  const Env* closure_env = nullptr;
  std::uint64_t label = 0;
};

// The frame of a filter argument. An argument whose outputs cannot depend
// on the input it is called with (built only of literals, variables,
// operators and such arguments) is evaluated once per call: a recursion
// that passes `n - 1` down reads each level's value instead of the whole
// chain of arguments below it.
struct ClosureEnv : Env {
  bool input_free = false;
  mutable bool kept = false;
  mutable std::vector<JqValue> outputs;
  mutable std::size_t held = 0;  // the charge of `outputs`
};

inline const Env* walk(const Env* e, int hops) {
  for (int i = 0; i < hops; ++i) e = e->parent;
  return e;
}

using EnvSink = FnRef<Flow(const Env*)>;

// Thrown to end a whole run at once: the memory budget was passed or a
// limit from outside fired. Caught in Program::run only.
struct Halt {
  Program::Outcome why;
};

// Steps between looks at the clock and the cancel flag.
constexpr int kCheckEvery = 4096;

inline std::uintptr_t stack_mark() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

inline const JqValue kTrue = JqValue::boolean(true);
inline const JqValue kFalse = JqValue::boolean(false);
inline const JqValue kNull = JqValue::null();

class Evaluator {
 public:
  Evaluator(bool keep_errors, const RunLimits& limits, std::uintptr_t stack_base, std::size_t stack_budget)
      : keep_errors_(keep_errors),
        limits_(limits),
        stack_base_(stack_base),
        stack_budget_(stack_budget),
        memory_budget_(limits.memory_budget) {}

  FilterError error;
  FailKind fail_kind = FailKind::Error;
  // The TooDeep was a value nested past kMaxValueDepth, which no larger
  // stack would let the run get past.
  bool value_too_deep = false;

  Flow eval(const Node* n, const JqValue& in, const Env* env, Sink k) {
    tick();
    // The stack grows down; what lies between the run's base and here is
    // what the nesting has used.
    if (stack_exhausted()) [[unlikely]] return Flow::Fail;
    take_in_ = &in == give_ && n->may_take_in;
    give_ = nullptr;
    fresh_ = nullptr;
    return dispatch(n, in, env, k);
  }

 private:
  bool keep_errors_;
  const RunLimits& limits_;
  std::uintptr_t stack_base_;
  std::size_t stack_budget_;
  int countdown_ = kCheckEvery;
  // The bytes (as held_bytes counts them) of the values this run has made
  // or copied and still holds. Each holder charges what it holds where the
  // value is made, before it is built where the size is known first, and
  // gives it back when the value goes.
  std::size_t memory_budget_;
  std::size_t held_ = 0;
  // Moving instead of copying. `give_`: an input its owner no longer needs,
  // offered to the next eval; `take_in_`: that eval's node may consume it.
  // `fresh_`: the value just handed to a continuation is a temporary (or a
  // given-up input) nobody reads after it, so the receiver may move it.
  // Every eval clears both, so a value that was passed through anything
  // else is copied as before.
  const JqValue* give_ = nullptr;
  bool take_in_ = false;
  const JqValue* fresh_ = nullptr;
  // Where the charge of `give_` and of `fresh_` is kept (or nullptr): a
  // receiver that takes the value over takes its charge with it.
  std::size_t* give_charge_ = nullptr;
  std::size_t* fresh_charge_ = nullptr;
  // The nesting depth of `give_` and of `fresh_` where it is known (else
  // kUnknownDepth), so that wrapping an accumulator need not walk it.
  static constexpr std::size_t kUnknownDepth = SIZE_MAX;
  std::size_t give_depth_ = kUnknownDepth;
  std::size_t fresh_depth_ = kUnknownDepth;

  void hold(std::size_t bytes) {
    held_ += bytes;
    if (held_ > memory_budget_) throw Halt{Program::Outcome::OutOfMemory};
  }

  // The bytes one holder holds, given back when it goes.
  class Charge {
   public:
    explicit Charge(Evaluator& ev, std::size_t bytes = 0) : ev_(ev) { add(bytes); }
    ~Charge() { ev_.held_ -= bytes_; }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    void add(std::size_t bytes) {
      bytes_ += bytes;
      ev_.hold(bytes);
    }
    // Takes over the charge kept at `from` (with the value kept there).
    void take_over(std::size_t* from) {
      if (from == nullptr) return;
      bytes_ += std::exchange(*from, 0);
    }
    // An operand taken over brings its charge (kept at `from`); one that is
    // copied is charged as held_bytes counts it.
    void take_over_or_add(bool own, std::size_t* from, const JqValue& v) {
      if (own) {
        take_over(from);
      } else {
        add(held_bytes(v));
      }
    }
    void clear() { ev_.held_ -= std::exchange(bytes_, 0); }
    // Hands the charge to a holder that gives it back itself.
    std::size_t pass_on() { return std::exchange(bytes_, 0); }
    std::size_t* cell() { return &bytes_; }

   private:
    Evaluator& ev_;
    std::size_t bytes_ = 0;
  };

  // Cleared again on return, so the mark never outlives the value.
  Flow emit_fresh(Sink k, const JqValue& v, std::size_t* charge, std::size_t depth = kUnknownDepth) {
    fresh_ = &v;
    fresh_charge_ = charge;
    fresh_depth_ = depth;
    Flow f = k(v);
    fresh_ = nullptr;
    return f;
  }
  // A value made here and passed on as a temporary, charged while it lives.
  Flow emit_made(Sink k, const JqValue& v) {
    Charge c(*this, held_bytes(v));
    return emit_fresh(k, v, c.cell());
  }
  bool is_fresh(const JqValue& v) const { return &v == fresh_; }
  static JqValue take(const JqValue& v) { return std::move(const_cast<JqValue&>(v)); }
  // A fresh value taken over with its charge, or a copy charged to `into`.
  JqValue take_or_copy(const JqValue& v, Charge& into) {
    if (is_fresh(v)) {
      into.take_over(fresh_charge_);
      return take(v);
    }
    into.add(held_bytes(v));
    return v;
  }
  int catch_depth_ = 0;
  std::uint64_t next_label_ = 0;
  bool update_failed_ = false;  // a Fail from eval inside an update function

  bool observable() const { return keep_errors_ || catch_depth_ > 0; }

  // Counts a step; every few thousand, looks at the limits from outside.
  void tick() {
    if (--countdown_ > 0) return;
    countdown_ = kCheckEvery;
    if (limits_.cancel && limits_.cancel->load(std::memory_order_relaxed)) throw Halt{Program::Outcome::Cancelled};
    if (limits_.deadline && platform::monotonic_now_ns() >= *limits_.deadline) {
      throw Halt{Program::Outcome::DeadlinePassed};
    }
  }
  bool less(const JqValue& a, const JqValue& b) {
    tick();
    return compare_jq_values(a, b) < 0;
  }

  template <typename MakeError>
  Flow raise(MakeError make) {
    fail_kind = FailKind::Error;
    if (observable()) error = make();
    return Flow::Fail;
  }
  Flow raise_error(FilterError e) {
    fail_kind = FailKind::Error;
    if (observable()) error = std::move(e);
    return Flow::Fail;
  }

  static bool cont(Flow f) { return f == Flow::Go; }

  // A value that nests deeper than kMaxValueDepth ends the run as a
  // nesting too deep for the stack does: `v` would be `levels` below the top
  // of the container being built.
  bool too_deep(const JqValue& v, std::size_t levels) {
    if (!nests_deeper_than(v, kMaxValueDepth - levels)) [[likely]] return false;
    return fail_value_too_deep();
  }
  bool fail_value_too_deep() {
    fail_kind = FailKind::TooDeep;
    value_too_deep = true;
    return true;
  }
  // The nesting depth of `v` where it is known without walking it: none for
  // a scalar, what its maker told for a fresh container.
  std::size_t known_depth(const JqValue& v) const {
    if (!v.is_array() && !v.is_object()) return 0;
    return is_fresh(v) ? fresh_depth_ : kUnknownDepth;
  }
  // too_deep for `v` put into one more container. Its depth `below` is
  // measured where it is not known, so it is known afterwards, and before
  // the run ends on it.
  bool too_deep_to_wrap(const JqValue& v, std::size_t& below) {
    if (below < kMaxValueDepth) [[likely]] return false;
    below = nesting_depth(v, kMaxValueDepth - 1);
    return below >= kMaxValueDepth && fail_value_too_deep();
  }
  bool stack_exhausted() {
    if (stack_base_ - stack_mark() <= stack_budget_) [[likely]] return false;
    fail_kind = FailKind::TooDeep;
    return true;
  }

  Flow dispatch(const Node* n, const JqValue& in, const Env* env, Sink k) {
    if (n->opt) return guarded(n, in, env, k, nullptr, true);
    switch (n->kind) {
      case NodeKind::Identity: return take_in_ ? emit_fresh(k, in, give_charge_, give_depth_) : k(in);
      case NodeKind::Literal: return k(n->value);
      case NodeKind::Str: return eval_str(n, 0, std::string(), in, env, k);
      case NodeKind::Index:
      case NodeKind::Slice:
      case NodeKind::Iterate: return eval_step(n, in, env, k);
      case NodeKind::Pipe:
        if (take_in_) give_ = &in;
        return eval(n->a, in, env, [&](const JqValue& v) {
          // A fresh value is given up to the next stage with its charge.
          if (is_fresh(v)) {
            give_ = &v;
            give_charge_ = fresh_charge_;
            give_depth_ = fresh_depth_;
          }
          return eval(n->b, v, env, k);
        });
      case NodeKind::Comma: {
        Flow f = eval(n->a, in, env, k);
        return cont(f) ? eval(n->b, in, env, k) : f;
      }
      case NodeKind::Neg:
        return eval(n->a, in, env, [&](const JqValue& v) {
          auto r = negate(v);
          return r ? k(*r) : raise_error(std::move(r.error()));
        });
      case NodeKind::Binop:
        if (take_in_) give_ = &in;
        return eval(n->a, in, env, [&](const JqValue& l) {
          // The left operand may be moved only when the right side yields
          // once; otherwise it is needed again.
          const bool own_l = is_fresh(l) && n->b->single_out;
          std::size_t* l_charge = own_l ? fresh_charge_ : nullptr;
          return eval(n->b, in, env, [&](const JqValue& r) {
            const bool own_r = is_fresh(r);
            return binop(n->op, l, r, k, own_l, l_charge, own_r, own_r ? fresh_charge_ : nullptr);
          });
        });
      case NodeKind::And:
        return eval(n->a, in, env, [&](const JqValue& l) {
          if (!is_truthy(l)) return k(kFalse);
          return eval(n->b, in, env, [&](const JqValue& r) { return k(is_truthy(r) ? kTrue : kFalse); });
        });
      case NodeKind::Or:
        return eval(n->a, in, env, [&](const JqValue& l) {
          if (is_truthy(l)) return k(kTrue);
          return eval(n->b, in, env, [&](const JqValue& r) { return k(is_truthy(r) ? kTrue : kFalse); });
        });
      case NodeKind::Alt: return eval_alt(n, in, env, k);
      case NodeKind::If:
        return eval(n->a, in, env, [&](const JqValue& c) {
          if (is_truthy(c)) return eval(n->b, in, env, k);
          return n->c ? eval(n->c, in, env, k) : k(in);
        });
      case NodeKind::Try: return guarded(n->a, in, env, k, n->b, false);
      case NodeKind::Reduce: return eval_reduce(n, in, env, k);
      case NodeKind::Foreach: return eval_foreach(n, in, env, k);
      case NodeKind::Label: return eval_label(n, in, env, k);
      case NodeKind::Break: {
        fail_kind = FailKind::Break;
        breaking_label_ = walk(env, n->hops)->label;
        return Flow::Fail;
      }
      case NodeKind::ArrayCons: {
        JqValue::Array items;
        Charge held(*this);
        std::size_t depth = 1;
        if (n->a) {
          if (take_in_) give_ = &in;
          Flow f = eval(n->a, in, env, [&](const JqValue& v) {
            std::size_t below = known_depth(v);
            if (too_deep_to_wrap(v, below)) return Flow::Fail;
            depth = std::max(depth, below + 1);
            held.add(sizeof(JqValue));
            items.push_back(take_or_copy(v, held));
            return Flow::Go;
          });
          if (f == Flow::Fail) return f;
        }
        const JqValue made = JqValue::array(std::move(items));
        return emit_fresh(k, made, held.cell(), depth);
      }
      case NodeKind::ObjectCons: return eval_object(n, in, env, k);
      case NodeKind::Var: return k(*walk(env, n->hops)->value);
      case NodeKind::Bind:
        return eval(n->a, in, env, [&](const JqValue& v) {
          return bind(*n->pattern, v, in, env, env, [&](const Env* e) { return eval(n->b, in, e, k); });
        });
      case NodeKind::FuncDef: {
        Env frame;
        frame.parent = env;
        frame.kind = Env::Kind::Def;
        frame.node = n;
        return eval(n->b, in, &frame, k);
      }
      case NodeKind::Call: return eval_call(n, in, env, k);
      case NodeKind::Assign: return eval_assign(n, in, env, k);
    }
    return Flow::Go;
  }

  std::uint64_t breaking_label_ = 0;

  // Runs `body` (or the step `n` itself when `step_only`), catching its own
  // errors but not those of the consumer `k`.
  Flow guarded(const Node* n, const JqValue& in, const Env* env, Sink k, const Node* handler, bool step_only) {
    bool downstream = false;
    ++catch_depth_;
    auto wrapped = [&](const JqValue& v) {
      --catch_depth_;
      Flow r = k(v);
      ++catch_depth_;
      if (r == Flow::Fail) downstream = true;
      return r;
    };
    Flow f = step_only ? eval_step(n, in, env, wrapped) : eval(n, in, env, wrapped);
    --catch_depth_;
    if (f != Flow::Fail || downstream || fail_kind != FailKind::Error) return f;
    if (handler == nullptr) return Flow::Go;
    JqValue caught = error.caught();
    return eval(handler, caught, env, k);
  }

  Flow eval_alt(const Node* n, const JqValue& in, const Env* env, Sink k) {
    bool any = false;
    bool downstream = false;
    Flow f = eval(n->a, in, env, [&](const JqValue& v) {
      if (!is_truthy(v)) return Flow::Go;
      any = true;
      Flow r = k(v);
      if (r == Flow::Fail) downstream = true;
      return r;
    });
    if (f == Flow::Stop) return f;
    if (f == Flow::Fail && (downstream || fail_kind != FailKind::Error)) return f;
    if (any) return Flow::Go;
    return eval(n->b, in, env, k);
  }

  // `own_l`, `own_r`: the operand is fresh and may be taken over, with the
  // charge kept at `l_charge`, `r_charge`.
  Flow binop(char op, const JqValue& l, const JqValue& r, Sink k, bool own_l, std::size_t* l_charge, bool own_r,
             std::size_t* r_charge) {
    switch (op) {
      case 'e': return k(jq_values_equal(l, r) ? kTrue : kFalse);
      case 'n': return k(jq_values_equal(l, r) ? kFalse : kTrue);
      case '<': return k(compare_jq_values(l, r) < 0 ? kTrue : kFalse);
      case 'l': return k(compare_jq_values(l, r) <= 0 ? kTrue : kFalse);
      case '>': return k(compare_jq_values(l, r) > 0 ? kTrue : kFalse);
      case 'g': return k(compare_jq_values(l, r) >= 0 ? kTrue : kFalse);
      default: break;
    }
    if (l.is_number() && r.is_number()) return k(number_arith(l.as_num(), op, r.as_num()));
    if (op == '+' && l.is_string() && r.is_string()) return concat(l, r, k, own_l && &l != &r, l_charge);
    // A sum of arrays holds what both operands hold: charged before it is
    // built, so a value that doubles stops before the allocation.
    Charge sum(*this);
    if (op == '+' && l.is_array() && r.is_array()) {
      sum.take_over_or_add(own_l, l_charge, l);
      sum.take_over_or_add(own_r, r_charge, r);
    }
    auto res = arith(op, own_l ? take(l) : l, own_r ? take(r) : r);
    return res ? emit_fresh(k, *res, sum.cell()) : raise_error(std::move(res.error()));
  }

  // Strings are added without copying the operands first, in place of a
  // left operand that may be taken over.
  Flow concat(const JqValue& l, const JqValue& r, Sink k, bool own_l, std::size_t* l_charge) {
    const std::string& a = l.as_str();
    const std::string& b = r.as_str();
    Charge sum(*this);
    sum.take_over_or_add(own_l, l_charge, l);
    sum.add(b.size());
    JqValue out;
    if (own_l) {
      out = take(l);
      out.as_str() += b;
    } else {
      std::string s;
      s.reserve(a.size() + b.size());
      s += a;
      s += b;
      out = JqValue::string(std::move(s));
    }
    return emit_fresh(k, out, sum.cell());
  }

  static JqResult<JqValue> arith(char op, JqValue l, JqValue r) {
    switch (op) {
      case '+': return add(std::move(l), std::move(r));
      case '-': return subtract(std::move(l), std::move(r));
      case '*': return multiply(std::move(l), std::move(r));
      case '/': return divide(std::move(l), std::move(r));
      default: return remainder(std::move(l), std::move(r));
    }
  }

  Flow eval_str(const Node* n, std::size_t i, std::string acc, const JqValue& in, const Env* env, Sink k) {
    for (; i < n->list.size(); ++i) {
      const Node* part = n->list[i];
      if (part->kind != NodeKind::Literal) break;
      acc += part->value.as_str();
    }
    if (i == n->list.size()) return k(JqValue::string(std::move(acc)));
    return eval(n->list[i], in, env, [&](const JqValue& v) {
      // Each part's text is held until the string is passed on.
      Charge part(*this);
      std::string next = acc;
      if (v.is_string()) {
        part.add(acc.size() + v.as_str().size());
        next += v.as_str();
      } else {
        format_jq_value(v, next);
        part.add(next.size());
      }
      return eval_str(n, i + 1, std::move(next), in, env, k);
    });
  }

  Flow eval_step(const Node* n, const JqValue& in, const Env* env, Sink k) {
    return eval(n->a, in, env, [&](const JqValue& t) -> Flow {
      if (n->kind == NodeKind::Iterate) {
        if (t.is_lite3() && t.is_array()) return iterate_lite3(t, k);
        if (t.is_array()) {
          for (const auto& e : t.as_arr()) {
            tick();
            Flow f = k(e);
            if (!cont(f)) return f;
          }
          return Flow::Go;
        }
        if (t.is_object()) {
          for (const auto& e : t.as_obj()) {
            tick();
            Flow f = k(e.second);
            if (!cont(f)) return f;
          }
          return Flow::Go;
        }
        return raise([&] { return type_error(t, "iterable"); });
      }
      if (n->kind == NodeKind::Index) {
        return eval(n->b, in, env, [&](const JqValue& key) {
          if (t.is_lite3()) return index_lite3(t, key, k);
          if (t.is_object() && key.is_string()) {
            if (const JqValue* v = t.find(key.as_str())) return k(*v);
            return raise([&] { return index_error(t, key); });
          }
          auto r = index_ref(t, key);
          return r ? k(**r) : raise_error(std::move(r.error()));
        });
      }
      // Slice: bounds are read from the step's input, like index keys.
      auto with_bound = [&](const Node* b, auto then) -> Flow {
        if (b == nullptr) return then(static_cast<const JqValue*>(nullptr));
        return eval(b, in, env, [&](const JqValue& v) { return then(&v); });
      };
      return with_bound(n->b, [&](const JqValue* from) {
        return with_bound(n->c, [&](const JqValue* to) {
          auto r = slice_value(t, from, to);
          return r ? emit_made(k, *r) : raise_error(std::move(r.error()));
        });
      });
    });
  }

  // A Lite3 container read in place: only the part a path names is decoded
  // (and charged as made: only a string part holds bytes of its own).
  Flow index_lite3(const JqValue& t, const JqValue& key, Sink k) {
    JqValue part;
    if (t.is_object() && key.is_string()) {
      if (t.lite3_member(key.as_str(), part)) return emit_made(k, part);
      return raise([&] { return index_error(t, key); });
    }
    if (t.is_array() && key.is_number()) {
      auto at = element_place(t, t.lite3_count(), key);
      if (!at) return raise_error(std::move(at.error()));
      if (t.lite3_element(static_cast<std::uint32_t>(*at), part)) return emit_made(k, part);
    }
    auto r = index_ref(t, key);
    return r ? k(**r) : raise_error(std::move(r.error()));
  }

  Flow iterate_lite3(const JqValue& t, Sink k) {
    const std::uint32_t count = t.lite3_count();
    JqValue part;
    for (std::uint32_t i = 0; i < count; ++i) {
      tick();
      if (!t.lite3_element(i, part)) break;
      Flow f = emit_made(k, part);
      if (!cont(f)) return f;
    }
    return Flow::Go;
  }

  // An object being built: its entries so far, each with the charge that
  // holds it and the depth of its value.
  struct PendingEntry {
    std::string key;
    JqValue value;
    std::size_t* charge;
    std::size_t depth;
  };
  struct ObjectBuild {
    std::vector<PendingEntry> entries;
    // The place in the node's list of the one value that may take the
    // input over (or none), and what its giver told of the input.
    std::size_t taker = SIZE_MAX;
    std::size_t* in_charge = nullptr;
    std::size_t in_depth = kUnknownDepth;
    // Entries from here on go into one object only: every part after them
    // yields once at most, so they are moved into it.
    std::size_t moved_from = 0;
  };

  Flow eval_object(const Node* n, const JqValue& in, const Env* env, Sink k) {
    ObjectBuild b;
    if (take_in_) {
      for (std::size_t i = 1; i < n->list.size(); i += 2) {
        if (n->list[i]->reads_in) b.taker = i;
      }
      b.in_charge = give_charge_;
      b.in_depth = give_depth_;
    }
    // The parts from `tail` on yield once at most: the entry whose value
    // comes just before them is the first that no other object shares.
    std::size_t tail = n->list.size();
    while (tail > 0 && n->list[tail - 1]->single_out) --tail;
    b.moved_from = tail == 0 ? 0 : (tail + 1) / 2 - 1;
    return object_part(n, 0, b, in, env, k);
  }

  Flow object_part(const Node* n, std::size_t i, ObjectBuild& b, const JqValue& in, const Env* env, Sink k) {
    if (i == n->list.size()) return finish_object(b, k);
    return eval(n->list[i], in, env, [&](const JqValue& key) {
      if (!key.is_string()) return raise([&] { return type_error(key, "string"); });
      if (i + 1 == b.taker) {
        give_ = &in;
        give_charge_ = b.in_charge;
        give_depth_ = b.in_depth;
      }
      return eval(n->list[i + 1], in, env, [&](const JqValue& value) {
        std::size_t below = known_depth(value);
        if (too_deep_to_wrap(value, below)) return Flow::Fail;
        Charge entry(*this, sizeof(JqValue::Entry) + key.as_str().size());
        b.entries.push_back(PendingEntry{key.as_str(), take_or_copy(value, entry), entry.cell(), below});
        Flow f = object_part(n, i + 2, b, in, env, k);
        b.entries.pop_back();
        return f;
      });
    });
  }

  // An entry used by this object only is moved into it with its charge; one
  // that more objects share is copied and charged again. Of entries with the
  // same key the last is kept: they are gone through from the last.
  Flow finish_object(ObjectBuild& b, Sink k) {
    JqValue obj = JqValue::object();
    Charge held(*this);
    std::size_t depth = 1;
    for (std::size_t j = b.entries.size(); j-- > 0;) {
      PendingEntry& e = b.entries[j];
      if (obj.find(e.key) != nullptr) continue;
      if (j >= b.moved_from) {
        held.take_over(e.charge);
        obj.set(std::move(e.key), std::move(e.value));
      } else {
        held.add(sizeof(JqValue::Entry) + e.key.size() + held_bytes(e.value));
        obj.set(e.key, e.value);
      }
      depth = std::max(depth, e.depth + 1);
    }
    return emit_fresh(k, obj, held.cell(), depth);
  }

  // Binds the variables of `p` to parts of `v`, pushing one frame per
  // variable; object keys are computed from `in` in the scope `base`.
  Flow bind(const Pattern& p, const JqValue& v, const JqValue& in, const Env* base, const Env* env, EnvSink k) {
    switch (p.kind) {
      case Pattern::Kind::Var: {
        Env frame;
        frame.parent = env;
        frame.kind = Env::Kind::Var;
        frame.value = &v;
        return k(&frame);
      }
      case Pattern::Kind::Array: return bind_elements(p, 0, v, in, base, env, k);
      case Pattern::Kind::Object: return bind_entries(p, 0, v, in, base, env, k);
    }
    return Flow::Go;
  }

  Flow bind_elements(const Pattern& p, std::size_t i, const JqValue& v, const JqValue& in, const Env* base,
                     const Env* env, EnvSink k) {
    if (i == p.elements.size()) return k(env);
    JqValue index = JqValue::integer(static_cast<Int128>(i));
    auto r = index_ref(v, index);
    if (!r) return raise_error(std::move(r.error()));
    return bind(p.elements[i], **r, in, base, env,
                [&](const Env* e) { return bind_elements(p, i + 1, v, in, base, e, k); });
  }

  Flow bind_entries(const Pattern& p, std::size_t i, const JqValue& v, const JqValue& in, const Env* base,
                    const Env* env, EnvSink k) {
    if (i == p.entries.size()) return k(env);
    const auto& entry = p.entries[i];
    return eval(entry.key, in, base, [&](const JqValue& key) -> Flow {
      if (!key.is_string()) return raise([&] { return type_error(key, "string"); });
      auto r = index_ref(v, key);
      if (!r) return raise_error(std::move(r.error()));
      const JqValue& part = **r;
      auto rest = [&](const Env* e) -> Flow {
        if (!entry.value) return bind_entries(p, i + 1, v, in, base, e, k);
        return bind(*entry.value, part, in, base, e,
                    [&](const Env* e2) { return bind_entries(p, i + 1, v, in, base, e2, k); });
      };
      if (entry.bind_name.empty()) return rest(env);
      Env frame;
      frame.parent = env;
      frame.kind = Env::Kind::Var;
      frame.value = &part;
      return rest(&frame);
    });
  }

  Flow eval_reduce(const Node* n, const JqValue& in, const Env* env, Sink k) {
    return eval(n->b, in, env, [&](const JqValue& init) {
      Charge held(*this);
      std::size_t state_depth = known_depth(init);
      JqValue state = take_or_copy(init, held);
      Flow f = eval(n->a, in, env, [&](const JqValue& x) {
        return bind(*n->pattern, x, in, env, env, [&](const Env* e) {
          std::optional<JqValue> last;
          std::size_t last_depth = 0;
          Charge last_held(*this);
          // The old state is replaced by the update's output: the update
          // may take it over.
          give_ = &state;
          give_charge_ = held.cell();
          give_depth_ = state_depth;
          Flow u = eval(n->c, state, e, [&](const JqValue& out) {
            last_held.clear();
            last_depth = known_depth(out);
            last = take_or_copy(out, last_held);
            return Flow::Go;
          });
          if (u == Flow::Fail) return u;
          state = last ? std::move(*last) : JqValue::null();
          state_depth = last ? last_depth : 0;
          held.clear();
          held.take_over(last_held.cell());
          return Flow::Go;
        });
      });
      if (f == Flow::Fail) return f;
      return emit_fresh(k, state, held.cell(), state_depth);
    });
  }

  // The update may take the state over where it is sure to replace it (it
  // yields, or it fails, which ends the run). With `last_only` (and no
  // extract) the outputs are not passed on: a run that had any passes on its
  // final state, which is its last output.
  Flow eval_foreach(const Node* n, const JqValue& in, const Env* env, Sink k, bool last_only = false) {
    return eval(n->b, in, env, [&](const JqValue& init) {
      Charge held(*this);
      std::size_t state_depth = known_depth(init);
      JqValue state = take_or_copy(init, held);
      bool any = false;
      Flow f = eval(n->a, in, env, [&](const JqValue& x) {
        return bind(*n->pattern, x, in, env, env, [&](const Env* e) {
          std::optional<JqValue> next;
          std::size_t next_depth = 0;
          Charge next_held(*this);
          if (n->c->sure_out) {
            give_ = &state;
            give_charge_ = held.cell();
            give_depth_ = state_depth;
          }
          Flow u = eval(n->c, state, e, [&](const JqValue& out) {
            next_held.clear();
            next_depth = known_depth(out);
            next = take_or_copy(out, next_held);
            any = true;
            if (last_only) return Flow::Go;
            return n->d ? eval(n->d, *next, e, k) : k(*next);
          });
          if (next) {
            state = std::move(*next);
            state_depth = next_depth;
            held.clear();
            held.take_over(next_held.cell());
          }
          return u;
        });
      });
      if (!last_only || f == Flow::Fail || !any) return f;
      return emit_fresh(k, state, held.cell(), state_depth);
    });
  }

  Flow eval_label(const Node* n, const JqValue& in, const Env* env, Sink k) {
    Env frame;
    frame.parent = env;
    frame.kind = Env::Kind::Label;
    frame.label = ++next_label_;
    bool downstream = false;
    Flow f = eval(n->a, in, &frame, [&](const JqValue& v) {
      Flow r = k(v);
      if (r == Flow::Fail) downstream = true;
      return r;
    });
    if (f == Flow::Fail && !downstream && fail_kind == FailKind::Break && breaking_label_ == frame.label) {
      return Flow::Go;
    }
    return f;
  }

  // Pushes the closure frames of a call, then one frame per `$` parameter
  // value (the first parameter outermost), then runs the body.
  Flow call_def(const Node* call, const Node* def, std::size_t i, const Env* frames, const JqValue& in,
                const Env* caller, Sink k) {
    if (i < def->params.size()) {
      ClosureEnv frame;
      frame.parent = frames;
      frame.kind = Env::Kind::Closure;
      frame.node = call->list[i];
      frame.closure_env = caller;
      int budget = kInputFreeBudget;
      frame.input_free = input_free(frame.node, caller, budget);
      Flow f = call_def(call, def, i + 1, &frame, in, caller, k);
      held_ -= frame.held;
      return f;
    }
    return bind_value_params(call, def, 0, frames, in, caller, k);
  }

  Flow bind_value_params(const Node* call, const Node* def, std::size_t i, const Env* frames, const JqValue& in,
                         const Env* caller, Sink k) {
    while (i < def->params.size() && def->params[i][0] != '$') ++i;
    if (i == def->params.size()) return eval(def->a, in, frames, k);
    return eval(call->list[i], in, caller, [&](const JqValue& v) {
      Env frame;
      frame.parent = frames;
      frame.kind = Env::Kind::Var;
      frame.value = &v;
      return bind_value_params(call, def, i + 1, &frame, in, caller, k);
    });
  }

  Flow eval_call(const Node* n, const JqValue& in, const Env* env, Sink k) {
    switch (n->target) {
      case CallTarget::Empty: return Flow::Go;
      case CallTarget::Closure: {
        const auto* c = static_cast<const ClosureEnv*>(walk(env, n->hops));
        if (c->input_free) return call_kept(c, in, k);
        return eval(c->node, in, c->closure_env, k);
      }
      case CallTarget::Def: {
        const Env* d = walk(env, n->hops);
        return call_def(n, d->node, 0, d, in, env, k);
      }
      case CallTarget::Native: return native(n, in, env, k);
      case CallTarget::Unresolved: break;
    }
    return raise([] { return FilterError::text("unresolved call"); });
  }

  // Nodes looked at before an argument counts as depending on its input.
  static constexpr int kInputFreeBudget = 32;
  // Arguments of no more outputs than this are kept.
  static constexpr std::size_t kKeptOutputs = 8;

  // Whether `n`, evaluated in `env`, gives the same outputs whatever its
  // input: it terminates, reads no input and calls nothing but such
  // arguments.
  static bool input_free(const Node* n, const Env* env, int& budget) {
    if (n == nullptr) return true;
    if (--budget < 0 || n->opt) return false;
    switch (n->kind) {
      case NodeKind::Literal:
      case NodeKind::Var: return true;
      case NodeKind::Neg: return input_free(n->a, env, budget);
      case NodeKind::Binop:
      case NodeKind::And:
      case NodeKind::Or:
      case NodeKind::Alt:
      case NodeKind::Comma: return input_free(n->a, env, budget) && input_free(n->b, env, budget);
      case NodeKind::If:
        // Without an else the input itself is an output.
        return n->c != nullptr && input_free(n->a, env, budget) && input_free(n->b, env, budget) &&
               input_free(n->c, env, budget);
      case NodeKind::Call:
        if (n->target == CallTarget::Empty) return true;
        return n->target == CallTarget::Closure && static_cast<const ClosureEnv*>(walk(env, n->hops))->input_free;
      default: return false;
    }
  }

  // An input-free argument: its outputs from the first call, or evaluated
  // now. They are all made before any is passed on, which only an argument
  // without effects and of few outputs allows; an error after them is
  // raised again after they were passed on.
  Flow call_kept(const ClosureEnv* c, const JqValue& in, Sink k) {
    if (c->kept) {
      for (const JqValue& v : c->outputs) {
        Flow f = k(v);
        if (!cont(f)) return f;
      }
      return Flow::Go;
    }
    std::vector<JqValue> made;
    Charge made_held(*this);
    Flow f = eval(c->node, in, c->closure_env, [&](const JqValue& v) {
      made_held.add(sizeof(JqValue));
      made.push_back(take_or_copy(v, made_held));
      return Flow::Go;
    });
    if (f == Flow::Fail && fail_kind == FailKind::TooDeep) return f;
    std::optional<FilterError> failure;
    const FailKind failure_kind = fail_kind;
    if (f == Flow::Fail) {
      failure = error;
    } else if (made.size() <= kKeptOutputs) {
      c->outputs = std::move(made);
      c->kept = true;
      c->held = made_held.pass_on();
    }
    const std::vector<JqValue>& outs = c->kept ? c->outputs : made;
    for (const JqValue& v : outs) {
      Flow r = k(v);
      if (!cont(r)) return r;
    }
    if (failure) {
      error = std::move(*failure);
      fail_kind = failure_kind;
    }
    return f;
  }

  // ---- natives (natives.cpp) ----

  // An element with its sort key, the outputs of the key filter. When the
  // filter gave back just the element itself, the key is the element, which
  // is then not copied into `key`.
  struct Keyed {
    JqValue key;  // an array, unless by_item
    JqValue item;
    bool by_item = false;
  };
  static std::span<const JqValue> key_parts(const Keyed& k) {
    return k.by_item ? std::span<const JqValue>(&k.item, 1) : std::span<const JqValue>(k.key.as_arr());
  }
  // The keys compared as the arrays they stand for.
  bool key_less(const Keyed& a, const Keyed& b);
  static bool keys_equal(const Keyed& a, const Keyed& b);

  // Evaluates `f` on each element and gathers its outputs as the sort key;
  // with `take_items` the elements are moved out of `in` (which must be a
  // plain array its owner gave up), else copied.
  Flow keyed(const Node* f, const JqValue& in, const Env* env, bool take_items, std::vector<Keyed>& out,
             Charge& held);

  // Runs `f` until `want` says stop; a stop that `want` asked for is no
  // stop for the caller.
  template <typename Want>
  Flow until(const Node* f, const JqValue& in, const Env* env, Want want);

  template <typename Fn>
  Flow on_text(const JqValue& in, Sink k, Fn fn);

  static std::vector<std::uint32_t> decode_utf8(std::string_view s);

  Flow rounding(const JqValue& in, Sink k, double (*fn)(double));

  // Both the input and each output of the argument must be strings.
  template <typename Fn>
  Flow with_string_arg(const Node* n, const JqValue& in, const Env* env, Sink k, bool strict, Fn fn);

  Flow native(const Node* n, const JqValue& in, const Env* env, Sink k);

  // ---- update-assignment (assignment.cpp) ----

  using Upd = FnRef<JqResult<std::optional<JqValue>>(JqValue)>;

  static FilterError invalid_path();

  // First output of `n` on `in`, or nothing; a failure is remembered so the
  // assignment passes it on unchanged. With `into`, `in` is the caller's own
  // to give up, and the output is charged to `into`.
  JqResult<std::optional<JqValue>> first_output(const Node* n, const JqValue& in, const Env* env,
                                                Charge* into = nullptr);

  JqResult<JqValue> update(const Node* p, JqValue v, const JqValue& root, const Env* env, Upd fn);

  JqResult<JqValue> update_identity(JqValue v, Upd fn);

  JqResult<JqValue> update_call(const Node* call, const Node* def, std::size_t i, const Env* frames, JqValue v,
                                const JqValue& root, const Env* caller, Upd fn);

  Flow finish_update(JqResult<JqValue> r, Sink k, Charge& held);

  Flow eval_assign(const Node* n, const JqValue& in, const Env* env, Sink k);

  // `path = rhs` where `in` was given up, with its charge kept at `in_charge`.
  Flow assign_given(const Node* path, const JqValue& in, std::size_t* in_charge, const JqValue& rhs,
                    const Env* env, Sink k);
};

}  // namespace tarnwick::jq_filter::detail
