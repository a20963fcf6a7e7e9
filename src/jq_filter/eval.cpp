// The evaluator: continuation-passing, so each output is handed on as soon
// as it exists and a consumer that has seen enough stops the producers.
// Bindings and closures live in frames on the C++ stack; outputs are
// passed by reference, so reading paths of the input copies nothing.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>

#include "core/utf8.hpp"
#include "jq_filter/ast.hpp"
#include "jq_filter/program.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"

namespace tarnwick::jq_filter {

namespace {

// What a producer is told after handing on a value: Go asks for the next one, Stop means the
// consumer wants no more, and Fail means an error or a break is under way. Stop and Fail both
// unwind through ordinary returns, so each loop over outputs has to test the result of its sink.
enum class Flow : std::uint8_t { Go, Stop, Fail };
// Tells the two causes of Flow::Fail apart. An Error can be caught by guarded or dropped by
// eval_alt, while a Break passes through both and ends only at the label it names.
enum class FailKind : std::uint8_t { Error, Break };
using Sink = FnRef<Flow(const JqValue&)>;

// One link in the chain of scopes, innermost first. Frames own nothing and are linked by address,
// so a frame and whatever it points to must outlive the evaluation that runs under it. That is why
// frames are locals of functions that call onward instead of returning the frame.
struct Env {
  enum class Kind : std::uint8_t { Var, Def, Closure, Label };
  const Env* parent = nullptr;
  Kind kind = Kind::Var;
  // Set for Var frames: the bound value, borrowed from whoever produced it.
  const JqValue* value = nullptr;
  // For Def the FuncDef node, for Closure the argument expression to run.
  const Node* node = nullptr;
  // Used by Closure frames: the scope in which the argument was written, which is where its names
  // must be looked up.
  const Env* closure_env = nullptr;
  // Used by Label frames. Real labels start at 1, because eval_label increments the counter before
  // using it.
  std::uint64_t label = 0;
};

// Finds a frame by distance: 0 hops is `e` itself, 2 hops is its grandparent. There is no check
// for the end of the chain, so the hops stored in a node must agree exactly with the frames pushed
// at run time. Adding, dropping or reordering a frame anywhere shifts every lookup made through
// it.
const Env* walk(const Env* e, int hops) {
  for (int i = 0; i < hops; ++i) e = e->parent;
  return e;
}

using EnvSink = FnRef<Flow(const Env*)>;

// Thrown to end a whole run at once: a bound of the engine was hit or a
// limit from outside fired. Caught in Program::run only.
struct Halt {
  // Becomes the outcome of the attempt as it stands.
  Program::Outcome why;
};

// Stack a run may use on the caller's thread before it is moved to the deep
// runner; plenty for ordinary filters, small beside any thread's stack.
constexpr std::size_t kCallerStackBudget = std::size_t{512} << 10;
// The thread gets 12 MiB more than the budget, since depth is measured only on entry to eval.
// Whatever runs beneath the last check, such as formatting, comparing or a sink, needs room of its
// own.
constexpr std::size_t kDeepStackBytes = kDeepStackBudget + (std::size_t{12} << 20);
// Steps between looks at the clock and the cancel flag.
constexpr int kCheckEvery = 4096;

// An approximate stack position, good enough for measuring the distance between two calls on the
// same thread. Marks from different threads must not be compared, so attempt takes its base on the
// thread that evaluates.
std::uintptr_t stack_mark() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// Shared results, so that a comparison or a logic operator can hand on a reference without
// building a value each time.
const JqValue kTrue = JqValue::boolean(true);
const JqValue kFalse = JqValue::boolean(false);
const JqValue kNull = JqValue::null();

// The state of a single attempt. A Halt unwinds past the counters without restoring them,
// catch_depth_ among them, so an Evaluator that has thrown must be dropped; attempt builds a new
// one each time.
class Evaluator {
 public:
  // `limits` is kept by reference and must outlive the evaluator. `stack_base` has to come from a
  // frame above every eval call, because the depth is an unsigned difference.
  Evaluator(bool keep_errors, const RunLimits& limits, std::uintptr_t stack_base, std::size_t stack_budget)
      : keep_errors_(keep_errors), limits_(limits), stack_base_(stack_base), stack_budget_(stack_budget) {}

  // Filled only while observable() holds. After a Fail that nobody could observe it may be empty
  // or left over from earlier, so read it only where errors are kept or caught.
  FilterError error;
  FailKind fail_kind = FailKind::Error;

  // The way into every node. `k` is called once per output, before eval returns, and the reference
  // it receives is good only during that call; a consumer that wants to keep the value must copy
  // it or, if it is fresh, take it.
  Flow eval(const Node* n, const JqValue& in, const Env* env, Sink k) {
    tick();
    // The stack grows down; what lies between the run's base and here is
    // what the nesting has used.
    if (stack_base_ - stack_mark() > stack_budget_) throw Halt{Program::Outcome::TooDeep};
    // The offer counts only when this eval's input is the very object offered and the node was
    // marked by analyse. Offers originate in eval_reduce and are merely passed down by Pipe, Binop
    // and ArrayCons, so the caller's input to Program::run is not consumed. take_in_ describes
    // this node only until the next eval, so dispatch has to read it first.
    take_in_ = &in == give_ && n->may_take_in;
    give_ = nullptr;
    fresh_ = nullptr;
    return dispatch(n, in, env, k);
  }

 private:
  // True when the caller of the run asked for the error. Otherwise error values are built only
  // inside a try.
  bool keep_errors_;
  const RunLimits& limits_;
  std::uintptr_t stack_base_;
  std::size_t stack_budget_;
  // Steps left before the next look at the limits.
  int countdown_ = kCheckEvery;
  // Moving instead of copying. `give_`: an input its owner no longer needs,
  // offered to the next eval; `take_in_`: that eval's node may consume it.
  // `fresh_`: the value just handed to a continuation is a temporary (or a
  // given-up input) nobody reads after it, so the receiver may move it.
  // Every eval clears both, so a value that was passed through anything
  // else is copied as before.
  const JqValue* give_ = nullptr;
  bool take_in_ = false;
  const JqValue* fresh_ = nullptr;

  // Cleared again on return, so the mark never outlives the value.
  Flow emit_fresh(Sink k, const JqValue& v) {
    // The mark is an address, so `v` must be an object that nothing reads once `k` returns.
    fresh_ = &v;
    Flow f = k(v);
    fresh_ = nullptr;
    return f;
  }
  // Must be asked before the receiver evaluates anything, because each eval clears the mark.
  bool is_fresh(const JqValue& v) const { return &v == fresh_; }
  // Leaves the source moved-from, so it may be used only after is_fresh was true for this value,
  // either just now or remembered as own_l is.
  static JqValue take(const JqValue& v) { return std::move(const_cast<JqValue&>(v)); }
  // How many guarded bodies enclose the code now running, not counting those whose consumer is
  // being called.
  int catch_depth_ = 0;
  // Grows with each label entered, so two activations of the same label, as in a recursive
  // function, have different numbers.
  std::uint64_t next_label_ = 0;
  bool update_failed_ = false;  // a Fail from eval inside an update function

  // Whether anybody could read an error raised at this point. When not, raise skips building it,
  // which matters for filters that fail often and are only asked whether they failed.
  bool observable() const { return keep_errors_ || catch_depth_ > 0; }

  // Counts a step; every few thousand, looks at the limits from outside.
  void tick() {
    // The first 4095 calls return here and the 4096th goes on to look. A run of fewer steps
    // therefore ends without having looked at the clock or the flag.
    if (--countdown_ > 0) return;
    countdown_ = kCheckEvery;
    // Relaxed order is enough: the flag is a bare signal and no other data is read on the strength
    // of it.
    if (limits_.cancel && limits_.cancel->load(std::memory_order_relaxed)) throw Halt{Program::Outcome::Cancelled};
    if (limits_.deadline && platform::monotonic_now_ns() >= *limits_.deadline) {
      throw Halt{Program::Outcome::DeadlinePassed};
    }
  }
  // Comparison for sorting. A sort makes many comparisons without entering eval, so each one
  // counts as a step and a long sort can still be halted.
  bool less(const JqValue& a, const JqValue& b) {
    tick();
    return compare_jq_values(a, b) < 0;
  }

  // Takes a callable instead of a finished error, so the message is formatted only when it can be
  // observed. fail_kind is set either way, because guarded and eval_alt decide by it.
  template <typename MakeError>
  Flow raise(MakeError make) {
    fail_kind = FailKind::Error;
    if (observable()) error = make();
    return Flow::Fail;
  }
  // The same for an error that a helper has already built.
  Flow raise_error(FilterError e) {
    fail_kind = FailKind::Error;
    if (observable()) error = std::move(e);
    return Flow::Fail;
  }

  static bool cont(Flow f) { return f == Flow::Go; }

  Flow dispatch(const Node* n, const JqValue& in, const Env* env, Sink k) {
    // An optional step is run through eval_step directly. Going through eval again would meet the
    // same `opt` flag here and recurse without end.
    if (n->opt) return guarded(n, in, env, k, nullptr, true);
    switch (n->kind) {
      // Identity is where a given-up input turns into a fresh value: with the offer accepted, the
      // receiver may move it.
      case NodeKind::Identity: return take_in_ ? emit_fresh(k, in) : k(in);
      case NodeKind::Literal: return k(n->value);
      case NodeKind::Str: return eval_str(n, 0, std::string(), in, env, k);
      case NodeKind::Index:
      case NodeKind::Slice:
      case NodeKind::Iterate: return eval_step(n, in, env, k);
      case NodeKind::Pipe:
        // The left side gets the pipe's own input, so the offer can be passed along. It must be
        // set immediately before the eval that is to receive it.
        if (take_in_) give_ = &in;
        return eval(n->a, in, env, [&](const JqValue& v) { return eval(n->b, v, env, k); });
      // The input is read by both sides, so no offer is made here. A Stop or Fail from the left
      // side means the right one is not run.
      case NodeKind::Comma: {
        Flow f = eval(n->a, in, env, k);
        return cont(f) ? eval(n->b, in, env, k) : f;
      }
      case NodeKind::Neg:
        return eval(n->a, in, env, [&](const JqValue& v) {
          auto r = negate(v);
          return r ? k(*r) : raise_error(std::move(r.error()));
        });
      // The left operand is the outer loop: (1,2) + (10,20) yields 11, 21, 12, 22.
      case NodeKind::Binop:
        if (take_in_) give_ = &in;
        return eval(n->a, in, env, [&](const JqValue& l) {
          // The left operand may be moved only when the right side yields
          // once; otherwise it is needed again.
          const bool own_l = is_fresh(l) && n->b->single_out;
          // own_l was settled before this eval because the eval clears the mark on `l`. The
          // freshness of `r` is read as it arrives, before anything else can run.
          return eval(n->b, in, env, [&](const JqValue& r) { return binop(n->op, l, r, k, own_l, is_fresh(r)); });
        });
      // A falsy left output gives one false and the right side is not run for it. Otherwise there
      // is one boolean for each output of the right side, so `true and (true, false)` yields two.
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
      // Each output of the condition picks a branch, so `if (true, false) then 1 else 2 end`
      // yields 1 and then 2. Without an else branch the input itself is the output.
      case NodeKind::If:
        return eval(n->a, in, env, [&](const JqValue& c) {
          if (is_truthy(c)) return eval(n->b, in, env, k);
          return n->c ? eval(n->c, in, env, k) : k(in);
        });
      case NodeKind::Try: return guarded(n->a, in, env, k, n->b, false);
      case NodeKind::Reduce: return eval_reduce(n, in, env, k);
      case NodeKind::Foreach: return eval_foreach(n, in, env, k);
      case NodeKind::Label: return eval_label(n, in, env, k);
      // Unwinds as a failure carrying the label's number. Label frames are found by hops like
      // variables, so the number is that of the activation in scope here.
      case NodeKind::Break: {
        fail_kind = FailKind::Break;
        breaking_label_ = walk(env, n->hops)->label;
        return Flow::Fail;
      }
      case NodeKind::ArrayCons: {
        // Without an inner expression this stays empty and the result is an empty array.
        JqValue::Array items;
        if (n->a) {
          if (take_in_) give_ = &in;
          Flow f = eval(n->a, in, env, [&](const JqValue& v) {
            if (is_fresh(v)) {
              items.push_back(take(v));
            } else {
              items.push_back(v);
            }
            return Flow::Go;
          });
          // The gathering sink returns Go each time, so only a failure needs handling; the items
          // collected so far are dropped with it.
          if (f == Flow::Fail) return f;
        }
        const JqValue made = JqValue::array(std::move(items));
        return emit_fresh(k, made);
      }
      case NodeKind::ObjectCons: {
        std::vector<std::pair<JqValue, JqValue>> pairs;
        return eval_object(n, 0, pairs, in, env, k);
      }
      case NodeKind::Var: return k(*walk(env, n->hops)->value);
      // `env` goes in twice: as the scope in which the pattern's keys are computed and as the
      // chain that the new frames extend. The body still reads the original input, not the bound
      // value.
      case NodeKind::Bind:
        return eval(n->a, in, env, [&](const JqValue& v) {
          return bind(*n->pattern, v, in, env, env, [&](const Env* e) { return eval(n->b, in, e, k); });
        });
      // The frame makes the function visible to the expression after it. Calls hang their own
      // frames below this one, so the function's body can also see its own name.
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

  // Meaningful only while fail_kind is Break.
  std::uint64_t breaking_label_ = 0;

  // Runs `body` (or the step `n` itself when `step_only`), catching its own
  // errors but not those of the consumer `k`.
  Flow guarded(const Node* n, const JqValue& in, const Env* env, Sink k, const Node* handler, bool step_only) {
    // Records that the failure came from `k`. In `(try 1 catch 2) | error` the error is raised
    // inside the call to `k`, below this function on the C++ stack, yet it lies outside the try
    // and must pass through.
    bool downstream = false;
    ++catch_depth_;
    auto wrapped = [&](const JqValue& v) {
      // While the consumer runs this try does not apply, so the depth is lowered and raised again
      // afterwards. Otherwise errors there would be built for a catcher that will not take them.
      --catch_depth_;
      Flow r = k(v);
      ++catch_depth_;
      if (r == Flow::Fail) downstream = true;
      return r;
    };
    Flow f = step_only ? eval_step(n, in, env, wrapped) : eval(n, in, env, wrapped);
    --catch_depth_;
    // Outputs delivered before the error stay delivered; catching it only ends the body early.
    // Breaks go on to their label.
    if (f != Flow::Fail || downstream || fail_kind != FailKind::Error) return f;
    // With no handler the error is swallowed and evaluation continues as though the body had
    // simply ended.
    if (handler == nullptr) return Flow::Go;
    // Kept in a local because the handler may raise an error of its own and overwrite `error`. The
    // depth is already lowered here, so the handler's errors are not caught by this same try.
    JqValue caught = error.caught();
    return eval(handler, caught, env, k);
  }

  // Passes on the truthy outputs of the left side and runs the right side only when there were
  // none: `(1, null, 2) // 3` yields 1 and 2, `(null, false) // 3` yields 3. An error on the left
  // merely ends its outputs. catch_depth_ is not raised, since that error is dropped unread.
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
    // A failure of the consumer, or a break, is not an error of the left side and must not lead to
    // the fallback.
    if (f == Flow::Fail && (downstream || fail_kind != FailKind::Error)) return f;
    if (any) return Flow::Go;
    return eval(n->b, in, env, k);
  }

  // Comparisons borrow both operands; only arithmetic can consume them, as own_l and own_r permit.
  Flow binop(char op, const JqValue& l, const JqValue& r, Sink k, bool own_l, bool own_r) {
    switch (op) {
      case 'e': return k(jq_values_equal(l, r) ? kTrue : kFalse);
      case 'n': return k(jq_values_equal(l, r) ? kFalse : kTrue);
      case '<': return k(compare_jq_values(l, r) < 0 ? kTrue : kFalse);
      case 'l': return k(compare_jq_values(l, r) <= 0 ? kTrue : kFalse);
      case '>': return k(compare_jq_values(l, r) > 0 ? kTrue : kFalse);
      case 'g': return k(compare_jq_values(l, r) >= 0 ? kTrue : kFalse);
      default: break;
    }
    // Numbers are computed in place, which avoids copying them into the by-value parameters of
    // arith.
    if (l.is_number() && r.is_number()) return k(number_arith(l.as_num(), op, r.as_num()));
    // An operand that is not owned is copied here. The result is fresh in turn, so in a chain such
    // as `. + $a + $b` the second addition can reuse the storage of the first.
    auto res = arith(op, own_l ? take(l) : l, own_r ? take(r) : r);
    return res ? emit_fresh(k, *res) : raise_error(std::move(res.error()));
  }

  static JqResult<JqValue> arith(char op, JqValue l, JqValue r) {
    switch (op) {
      case '+': return add(std::move(l), std::move(r));
      case '-': return subtract(std::move(l), std::move(r));
      case '*': return multiply(std::move(l), std::move(r));
      case '/': return divide(std::move(l), std::move(r));
      // Whatever is not one of the four operators above is taken as remainder, so a new operator
      // needs its own case before this one.
      default: return remainder(std::move(l), std::move(r));
    }
  }

  // Joins the literal parts directly and recurses at each embedded expression, so several outputs
  // give several strings: with 1 and 2 embedded between "a" and "b", the results are "a1b" and
  // "a2b".
  Flow eval_str(const Node* n, std::size_t i, std::string acc, const JqValue& in, const Env* env, Sink k) {
    for (; i < n->list.size(); ++i) {
      const Node* part = n->list[i];
      if (part->kind != NodeKind::Literal) break;
      acc += part->value.as_str();
    }
    if (i == n->list.size()) return k(JqValue::string(std::move(acc)));
    return eval(n->list[i], in, env, [&](const JqValue& v) {
      // A copy per output: appending to `acc` itself would leave the text of one output in the
      // string of the next.
      std::string next = acc;
      if (v.is_string()) {
        next += v.as_str();
      } else {
        format_jq_value(v, next);
      }
      return eval_str(n, i + 1, std::move(next), in, env, k);
    });
  }

  // Finds the target first and then applies the step to each target. Index keys and slice bounds
  // are evaluated against `in`, not against the target `t`.
  Flow eval_step(const Node* n, const JqValue& in, const Env* env, Sink k) {
    return eval(n->a, in, env, [&](const JqValue& t) -> Flow {
      if (n->kind == NodeKind::Iterate) {
        if (t.is_array()) {
          for (const auto& e : t.as_arr()) {
            // The consumer may run no eval at all, for instance when it only gathers values, so
            // each element counts as a step here.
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
        // One access for each output of the key expression, in order.
        return eval(n->b, in, env, [&](const JqValue& key) {
          if (t.is_object() && key.is_string()) {
            if (const JqValue* v = t.find(key.as_str())) return k(*v);
            // A string key absent from an object raises an error; it does not yield null.
            return raise([&] { return index_error(t, key); });
          }
          auto r = index_ref(t, key);
          return r ? k(**r) : raise_error(std::move(r.error()));
        });
      }
      // Slice: bounds are read from the step's input, like index keys.
      auto with_bound = [&](const Node* b, auto then) -> Flow {
        // A missing bound reaches slice_value as a null pointer, which keeps it distinct from a
        // bound that evaluated to the JSON value null.
        if (b == nullptr) return then(static_cast<const JqValue*>(nullptr));
        return eval(b, in, env, [&](const JqValue& v) { return then(&v); });
      };
      // The start is the outer loop and the end the inner one, so several bounds give every
      // combination.
      return with_bound(n->b, [&](const JqValue* from) {
        return with_bound(n->c, [&](const JqValue* to) {
          auto r = slice_value(t, from, to);
          return r ? k(*r) : raise_error(std::move(r.error()));
        });
      });
    });
  }

  // `list` holds keys and values alternately, so `i` moves by two. Each level loops over its own
  // outputs: {a: (1,2), b: (3,4)} yields the pairs 1 3, 1 4, 2 3 and 2 4 in that order.
  Flow eval_object(const Node* n, std::size_t i, std::vector<std::pair<JqValue, JqValue>>& pairs,
                   const JqValue& in, const Env* env, Sink k) {
    if (i == n->list.size()) {
      auto obj = object_from_pairs(pairs);
      return obj ? k(*obj) : raise_error(std::move(obj.error()));
    }
    return eval(n->list[i], in, env, [&](const JqValue& key) {
      if (!key.is_string()) return raise([&] { return type_error(key, "string"); });
      return eval(n->list[i + 1], in, env, [&](const JqValue& value) {
        // `pairs` is shared by all levels and used as a stack. The pop after the recursion
        // restores it for the next value; without it the next object would carry the previous pair
        // too.
        pairs.emplace_back(key, value);
        Flow f = eval_object(n, i + 2, pairs, in, env, k);
        pairs.pop_back();
        return f;
      });
    });
  }

  // Binds the variables of `p` to parts of `v`, pushing one frame per
  // variable; object keys are computed from `in` in the scope `base`.
  Flow bind(const Pattern& p, const JqValue& v, const JqValue& in, const Env* base, const Env* env, EnvSink k) {
    // Works by calling onward instead of returning a scope, since the frames are locals and vanish
    // when this function returns. `k` may run several times if a key expression has several
    // outputs.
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
    // All elements are bound, so the rest runs under the frames pushed so far. An empty pattern
    // comes here at once and adds no frame.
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
    // Keys are evaluated in `base`, so they cannot see variables bound earlier in the same
    // pattern. `env` is the growing chain and `base` stays the same throughout.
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
      // An entry may bind the part to a name, match it against a nested pattern, or both. The
      // name's frame is pushed first and so lies outside those of the nested pattern; hops rely on
      // that order.
      if (entry.bind_name.empty()) return rest(env);
      Env frame;
      frame.parent = env;
      frame.kind = Env::Kind::Var;
      frame.value = &part;
      return rest(&frame);
    });
  }

  // Folds the outputs of the source into one state, separately for each initial value. With source
  // 1, 2, 3, start 0 and update `. + $x` the state goes 0, 1, 3, 6, and only 6 is passed on.
  Flow eval_reduce(const Node* n, const JqValue& in, const Env* env, Sink k) {
    return eval(n->b, in, env, [&](const JqValue& init) {
      JqValue state = init;
      Flow f = eval(n->a, in, env, [&](const JqValue& x) {
        return bind(*n->pattern, x, in, env, env, [&](const Env* e) {
          std::optional<JqValue> last;
          // The old state is replaced by the update's output: the update
          // may take it over.
          give_ = &state;
          // With an update such as `. + [$x]` the array moves through the addition and back into
          // the state, so it is not copied for each element. The offer is made after bind because
          // the evals for pattern keys would clear it.
          Flow u = eval(n->c, state, e, [&](const JqValue& out) {
            if (is_fresh(out)) {
              last = take(out);
            } else {
              last = out;
            }
            return Flow::Go;
          });
          if (u == Flow::Fail) return u;
          // The last output wins and an update without output leaves null. This has to happen
          // after the eval, when nothing refers to the old state any longer.
          state = last ? std::move(*last) : JqValue::null();
          return Flow::Go;
        });
      });
      if (f == Flow::Fail) return f;
      return k(state);
    });
  }

  // Like reduce, but each new state is passed on as it appears: source 1, 2, 3 with start 0 and `.
  // + $x` yields 1, 3, 6. The state is not offered to the update, so it is copied where reduce
  // would move it.
  Flow eval_foreach(const Node* n, const JqValue& in, const Env* env, Sink k) {
    return eval(n->b, in, env, [&](const JqValue& init) {
      JqValue state = init;
      return eval(n->a, in, env, [&](const JqValue& x) {
        return bind(*n->pattern, x, in, env, env, [&](const Env* e) {
          std::optional<JqValue> next;
          Flow u = eval(n->c, state, e, [&](const JqValue& out) {
            next = out;
            // The extraction expression reads the new state as its input and can use the pattern's
            // variables, as it runs under `e`.
            return n->d ? eval(n->d, out, e, k) : k(out);
          });
          // `state` is still the input of the update while that runs, so the new value waits in
          // `next`. An update without output leaves the state as it was, unlike in reduce.
          if (next) state = std::move(*next);
          return u;
        });
      });
    });
  }

  // Gives the activation its own number and runs the body beneath a frame that holds it. A break
  // with that number ends the body quietly, and outputs already delivered stand.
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
    // All conditions are needed: an ordinary error, a consumer's failure or a break to an outer
    // label must travel on.
    if (f == Flow::Fail && !downstream && fail_kind == FailKind::Break && breaking_label_ == frame.label) {
      return Flow::Go;
    }
    return f;
  }

  // Pushes the closure frames of a call, then one frame per `$` parameter
  // value (the first parameter outermost), then runs the body.
  Flow call_def(const Node* call, const Node* def, std::size_t i, const Env* frames, const JqValue& in,
                const Env* caller, Sink k) {
    // Every parameter gets a closure frame, `$` parameters included. The chain starts at the
    // definition's frame, not the caller's, so the body sees the names around its definition; only
    // the arguments see the caller's. Recursion instead of a loop keeps each frame alive until the
    // body is done.
    if (i < def->params.size()) {
      Env frame;
      frame.parent = frames;
      frame.kind = Env::Kind::Closure;
      frame.node = call->list[i];
      frame.closure_env = caller;
      return call_def(call, def, i + 1, &frame, in, caller, k);
    }
    return bind_value_params(call, def, 0, frames, in, caller, k);
  }

  // Evaluates the `$` arguments in the caller's scope and runs the body once for each combination.
  // For f($a; $b) called with (1,2) and (10,20) the order is 1 10, 1 20, 2 10, 2 20.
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

  // Empty succeeds without calling `k`, which is all it takes to have no outputs. A closure runs
  // against the current input but in the scope where it was written.
  Flow eval_call(const Node* n, const JqValue& in, const Env* env, Sink k) {
    switch (n->target) {
      case CallTarget::Empty: return Flow::Go;
      case CallTarget::Closure: {
        const Env* c = walk(env, n->hops);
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

  // ---- natives ----

  // Evaluates `f` on each element and gathers its outputs as the sort key.
  Flow keyed(const Node* f, const JqValue& in, const Env* env, std::vector<std::pair<JqValue, JqValue>>& out) {
    // Pairs each element with an array of all its key outputs, then sorts by that array. Keys with
    // several outputs thus compare field by field, and equal keys keep the order of the input.
    if (!in.is_array()) return raise([&] { return type_error(in, "array"); });
    for (const auto& e : in.as_arr()) {
      JqValue::Array key;
      Flow r = eval(f, e, env, [&](const JqValue& v) {
        key.push_back(v);
        return Flow::Go;
      });
      if (r == Flow::Fail) return r;
      out.emplace_back(JqValue::array(std::move(key)), e);
    }
    std::stable_sort(out.begin(), out.end(), [this](const auto& a, const auto& b) { return less(a.first, b.first); });
    return Flow::Go;
  }

  // Runs `f` until `want` says stop; a stop that `want` asked for is no
  // stop for the caller.
  template <typename Want>
  Flow until(const Node* f, const JqValue& in, const Env* env, Want want) {
    // `want` sets this just before it returns a Stop of its own. If the consumer asked for the
    // stop, the flag stays false and the Stop travels on, so that producers further out end as
    // well.
    bool internal = false;
    Flow r = eval(f, in, env, [&](const JqValue& v) {
      Flow w = want(v, internal);
      return w;
    });
    return r == Flow::Stop && internal ? Flow::Go : r;
  }

  template <typename Fn>
  Flow on_text(const JqValue& in, Sink k, Fn fn) {
    if (!in.is_string()) return raise([&] { return type_error(in, "string"); });
    return k(JqValue::string(fn(in.as_str())));
  }

  // Advances by the length of each decoded code point, so the result has one entry per code point
  // and not per byte.
  static std::vector<std::uint32_t> decode_utf8(std::string_view s) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < s.size();) {
      const CodePoint cp = next_code_point(s, i);
      out.push_back(cp.value);
      i += cp.length;
    }
    return out;
  }


  // Integers are returned as they are, because a detour through double would lose digits of large
  // ones.
  Flow rounding(const JqValue& in, Sink k, double (*fn)(double)) {
    if (!in.is_number()) return raise([&] { return type_error(in, "number"); });
    if (in.as_num().is_int()) return k(in);
    return k(JqValue::floating(fn(in.as_num().float_value())));
  }

  // Both the input and each output of the argument must be strings.
  template <typename Fn>
  Flow with_string_arg(const Node* n, const JqValue& in, const Env* env, Sink k, bool strict, Fn fn) {
    // In strict mode a value that is not a string is an error, blamed on the input when both are
    // wrong. Otherwise the input is passed on unchanged.
    return eval(n->list[0], in, env, [&](const JqValue& arg) -> Flow {
      if (!in.is_string() || !arg.is_string()) {
        if (!strict) return k(in);
        const JqValue& bad = in.is_string() ? arg : in;
        return raise([&] { return type_error(bad, "string"); });
      }
      return fn(in.as_str(), arg.as_str());
    });
  }

  Flow native(const Node* n, const JqValue& in, const Env* env, Sink k) {
    static constexpr std::string_view kSpace = " \t\n\r\f\v";
    // `native` is a position in native_table(), so the case numbers below have to follow the order
    // of that table.
    const std::string_view name = native_table()[static_cast<std::size_t>(n->native)].name;
    switch (n->native) {
      case 0: return Flow::Go;  // inputs: no further inputs
      case 1: return rounding(in, k, [](double d) { return std::floor(d); });
      case 2: return rounding(in, k, [](double d) { return std::round(d); });
      case 3: return rounding(in, k, [](double d) { return std::ceil(d); });
      case 4:
        if (!in.is_string()) return raise([&] { return type_error(in, "string"); });
        // Counts bytes, not characters: a two-byte letter such as é adds 2.
        return k(JqValue::integer(static_cast<Int128>(in.as_str().size())));
      case 5: {
        if (!in.is_string()) return raise([&] { return type_error(in, "string"); });
        JqValue::Array cps;
        for (std::uint32_t cp : decode_utf8(in.as_str())) cps.push_back(JqValue::integer(cp));
        return k(JqValue::array(std::move(cps)));
      }
      case 6: {
        if (!in.is_array()) return raise([&] { return type_error(in, "array"); });
        std::string s;
        for (const auto& e : in.as_arr()) {
          auto cp = as_integer(e);
          if (!cp) return raise_error(std::move(cp.error()));
          // Rejects what is no Unicode scalar value, including the surrogates D800 to DFFF, before
          // the cast to 32 bits.
          if (*cp < 0 || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp < 0xE000)) {
            return raise([&] { return FilterError::of_value(JqValue::string("invalid codepoint")); });
          }
          append_utf8(s, static_cast<std::uint32_t>(*cp));
        }
        return k(JqValue::string(std::move(s)));
      }
      case 7:
      case 8: {
        bool down = n->native == 7;
        return on_text(in, k, [down](std::string s) {
          for (char& c : s) {
            // Only ASCII letters change. The bytes of longer UTF-8 sequences lie outside these
            // ranges and stay intact.
            if (down && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (!down && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          }
          return s;
        });
      }
      case 9: {
        if (in.is_array()) {
          JqValue::Array a(in.as_arr().rbegin(), in.as_arr().rend());
          return k(JqValue::array(std::move(a)));
        }
        if (in.is_string()) {
          // Reverses code points; reversing bytes would break up multi-byte characters.
          auto cps = decode_utf8(in.as_str());
          std::string s;
          for (auto it = cps.rbegin(); it != cps.rend(); ++it) append_utf8(s, *it);
          return k(JqValue::string(std::move(s)));
        }
        return raise([&] { return type_error(in, "array"); });
      }
      case 10: {
        if (!in.is_array()) return raise([&] { return type_error(in, "array"); });
        JqValue::Array a = in.as_arr();
        std::stable_sort(a.begin(), a.end(), [this](const JqValue& x, const JqValue& y) { return less(x, y); });
        return k(JqValue::array(std::move(a)));
      }
      case 11:
      case 12: {
        std::vector<std::pair<JqValue, JqValue>> items;
        Flow f = keyed(n->list[0], in, env, items);
        if (f == Flow::Fail) return f;
        JqValue::Array out;
        if (n->native == 11) {
          for (auto& it : items) out.push_back(std::move(it.second));
        } else {
          for (std::size_t i = 0; i < items.size(); ++i) {
            // The items are sorted, so equal keys are neighbours and one comparison with the
            // previous key finds each group's start: keys 1, 1, 2 give two groups. Only the
            // elements are moved out; the keys must remain for the next comparison.
            if (i == 0 || !jq_values_equal(items[i].first, items[i - 1].first)) out.push_back(JqValue::array());
            out.back().as_arr().push_back(std::move(items[i].second));
          }
        }
        return k(JqValue::array(std::move(out)));
      }
      case 13:
      case 14: {
        std::vector<std::pair<JqValue, JqValue>> items;
        Flow f = keyed(n->list[0], in, env, items);
        if (f == Flow::Fail) return f;
        // An empty array has no least or greatest element, and the result is no output instead of
        // null.
        if (items.empty()) return Flow::Go;
        // The sort is stable: the first of the least keys, the last of the greatest.
        return k(n->native == 13 ? items.front().second : items.back().second);
      }
      case 15:
        return until(n->list[0], in, env, [&](const JqValue& v, bool& internal) {
          // The value is delivered before the stop is requested, and a Stop or Fail from the
          // consumer takes precedence over it.
          Flow r = k(v);
          if (r != Flow::Go) return r;
          internal = true;
          return Flow::Stop;
        });
      case 16: {
        std::optional<JqValue> last;
        Flow f = eval(n->list[0], in, env, [&](const JqValue& v) {
          // Copied on each output, since the reference ends with this call. The consumer sees
          // nothing until the producer has finished without failing.
          last = v;
          return Flow::Go;
        });
        if (f == Flow::Fail) return f;
        return last ? k(*last) : Flow::Go;
      }
      case 17:
        return eval(n->list[0], in, env, [&](const JqValue& count) -> Flow {
          auto limit = as_integer(count);
          if (!limit) return raise_error(std::move(limit.error()));
          // A count of zero or less does not evaluate the second argument at all, so its errors do
          // not show either.
          if (*limit <= 0) return Flow::Go;
          std::int64_t seen = 0;
          return until(n->list[1], in, env, [&](const JqValue& v, bool& internal) {
            Flow r = k(v);
            if (r != Flow::Go) return r;
            // Counted after delivery, so the producer ends with the last wanted output and is not
            // asked for another: a limit of 2 on `1, 2, error` yields 1 and 2 without reaching the
            // error.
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
            // The end is excluded: from 0 up to 3 yields 0, 1, 2, and a start at or past the end
            // yields nothing. The start is the outer loop when both arguments have several
            // outputs.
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
        return with_string_arg(n, in, env, k, false, [&](const std::string& s, const std::string& a) {
          if (n->native == 21 && s.starts_with(a)) return k(JqValue::string(s.substr(a.size())));
          if (n->native == 22 && s.ends_with(a)) return k(JqValue::string(s.substr(0, s.size() - a.size())));
          return k(in);
        });
      case 23:
      case 24:
      case 25: {
        int which = n->native;
        return on_text(in, k, [which](const std::string& s) {
          // 23 trims both ends, 24 only the start and 25 only the end. For " a " the results are
          // "a", "a " and " a".
          std::size_t b = which == 25 ? 0 : s.find_first_not_of(kSpace);
          if (b == std::string::npos) return std::string();
          // For a string of nothing but spaces under 25 the search finds nothing, and npos + 1
          // wraps to 0, which gives the empty string.
          std::size_t e = which == 24 ? s.size() : s.find_last_not_of(kSpace) + 1;
          return s.substr(b, e - b);
        });
      }
      case 26:
      case 27: {
        bool csv = n->native == 26;
        return on_text(in, k, [csv](const std::string& s) {
          std::string out;
          for (char c : s) {
            // Only the inside of a quoted field is escaped here; no surrounding quotes are added.
            // The CSV form doubles a double quote, the shell form closes the quoted string, adds
            // an escaped quote and opens it again.
            if (csv && c == '"') {
              out += "\"\"";
            } else if (!csv && c == '\'') {
              out += "'\\''";
            } else {
              out += c;
            }
          }
          return out;
        });
      }
      case 28: return raise([&] { return FilterError::of_value(in); });
      case 29: return k(kNull);
      case 30: return k(kTrue);
      case 31: return k(kFalse);
      default: break;
    }
    return raise([&] { return FilterError::text(std::string(name) + " is not implemented"); });
  }

  // ---- update-assignment ----

  using Upd = FnRef<JqResult<std::optional<JqValue>>(JqValue)>;

  static FilterError invalid_path() { return FilterError::text("invalid path expression"); }

  // First output of `n` on `in`, or nothing; a failure is remembered so the
  // assignment passes it on unchanged.
  JqResult<std::optional<JqValue>> first_output(const Node* n, const JqValue& in, const Env* env) {
    std::optional<JqValue> out;
    Flow f = eval(n, in, env, [&](const JqValue& v) {
      out = v;
      return Flow::Stop;
    });
    if (f == Flow::Fail) {
      update_failed_ = true;
      // An empty placeholder: the true error is already in `error`, and fail_kind tells whether it
      // was a break. finish_update relies on the flag to leave both untouched.
      return std::unexpected(FilterError{});
    }
    return out;
  }

  // Rebuilds `v` with `fn` applied at the places that the path `p` selects. It works inside out: a
  // step asks its target path for the value, changes a part of it and returns the whole, which the
  // outer step then puts in place.
  JqResult<JqValue> update(const Node* p, JqValue v, const JqValue& root, const Env* env, Upd fn) {
    switch (p->kind) {
      case NodeKind::Identity: {
        auto r = fn(std::move(v));
        if (!r) return std::unexpected(std::move(r.error()));
        // With the whole value as the target, no output from the update gives null.
        return r->has_value() ? std::move(**r) : JqValue::null();
      }
      case NodeKind::Pipe:
        // The right path becomes the update function of the left one, so `.a | .b` changes b
        // within the value found at a.
        return update(p->a, std::move(v), root, env, [&](JqValue x) -> JqResult<std::optional<JqValue>> {
          auto r = update(p->b, std::move(x), root, env, fn);
          if (!r) return std::unexpected(std::move(r.error()));
          return std::optional<JqValue>(std::move(*r));
        });
      case NodeKind::Comma: {
        auto r = update(p->a, std::move(v), root, env, fn);
        if (!r) return r;
        // The second path works on the result of the first, so `(.a, .a) += 1` adds 2 in all.
        return update(p->b, std::move(*r), root, env, fn);
      }
      case NodeKind::Iterate:
      case NodeKind::Index:
      case NodeKind::Slice:
        return update(p->a, std::move(v), root, env, [&](JqValue x) -> JqResult<std::optional<JqValue>> {
          JqResult<JqValue> r = std::move(x);
          if (p->kind == NodeKind::Iterate) {
            r = update_each(std::move(*r), p->opt, fn);
          } else if (p->kind == NodeKind::Index) {
            auto key = first_output(p->b, root, env);
            if (!key) return std::unexpected(std::move(key.error()));
            // A key expression without output selects nothing, and the value goes back unchanged.
            if (!*key) return std::optional<JqValue>(std::move(*r));
            r = update_at(std::move(*r), **key, p->opt, fn);
          } else {
            std::optional<JqValue> from;
            std::optional<JqValue> to;
            if (p->b) {
              auto b = first_output(p->b, root, env);
              if (!b) return std::unexpected(std::move(b.error()));
              from = std::move(*b);
            }
            if (p->c) {
              auto c = first_output(p->c, root, env);
              if (!c) return std::unexpected(std::move(c.error()));
              to = std::move(*c);
            }
            r = update_slice(std::move(*r), from ? &*from : nullptr, to ? &*to : nullptr, p->opt, fn);
          }
          if (!r) return std::unexpected(std::move(r.error()));
          return std::optional<JqValue>(std::move(*r));
        });
      case NodeKind::If: {
        auto c = first_output(p->a, v, env);
        if (!c) return std::unexpected(std::move(c.error()));
        // A condition without output counts as false. Only its first output is used, unlike in
        // dispatch, where each one picks a branch.
        if (*c && is_truthy(**c)) return update(p->b, std::move(v), root, env, fn);
        if (p->c) return update(p->c, std::move(v), root, env, fn);
        return update_identity(std::move(v), fn);
      }
      case NodeKind::Try: {
        if (p->b) break;
        // The value is moved into the attempt below, so a copy is needed to give back if the path
        // fails. A try with a handler is no path and ends in the error at the bottom.
        JqValue keep = v;
        auto r = update(p->a, std::move(v), root, env, fn);
        if (!r && !update_failed_) return keep;
        return r;
      }
      case NodeKind::Call:
        // A path that selects nothing leaves the value as it is.
        if (p->target == CallTarget::Empty) return v;
        if (p->target == CallTarget::Closure) {
          const Env* c = walk(env, p->hops);
          return update(c->node, std::move(v), root, c->closure_env, fn);
        }
        if (p->target == CallTarget::Def) {
          const Env* d = walk(env, p->hops);
          const Node* def = d->node;
          for (const auto& param : def->params)
            if (param[0] == '$') return std::unexpected(invalid_path());
          return update_call(p, def, 0, d, std::move(v), root, env, fn);
        }
        break;
      default: break;
    }
    return std::unexpected(invalid_path());
  }

  JqResult<JqValue> update_identity(JqValue v, Upd fn) {
    auto r = fn(std::move(v));
    if (!r) return std::unexpected(std::move(r.error()));
    return r->has_value() ? std::move(**r) : JqValue::null();
  }

  // Builds the same chain of closure frames as call_def, so hops in the body mean the same here.
  // Value parameters were refused before the call, which is why no Var frames follow.
  JqResult<JqValue> update_call(const Node* call, const Node* def, std::size_t i, const Env* frames, JqValue v,
                                const JqValue& root, const Env* caller, Upd fn) {
    if (i == def->params.size()) return update(def->a, std::move(v), root, frames, fn);
    Env frame;
    frame.parent = frames;
    frame.kind = Env::Kind::Closure;
    frame.node = call->list[i];
    frame.closure_env = caller;
    return update_call(call, def, i + 1, &frame, std::move(v), root, caller, fn);
  }

  Flow finish_update(JqResult<JqValue> r, Sink k) {
    if (r) return k(*r);
    // The error came from an eval and is already recorded, so it is only passed on; raising it
    // again would overwrite a break with an error. The flag is cleared so that a later assignment
    // starts clean.
    if (update_failed_) {
      update_failed_ = false;
      return Flow::Fail;
    }
    return raise_error(std::move(r.error()));
  }

  Flow eval_assign(const Node* n, const JqValue& in, const Env* env, Sink k) {
    // Here the right side is run on each old value and its first output is used: `.a |= (1, 2)`
    // sets a to 1.
    if (n->op == '|') {
      auto r = update(n->a, in, in, env, [&](JqValue x) { return first_output(n->b, x, env); });
      return finish_update(std::move(r), k);
    }
    // The other forms evaluate the right side on the whole input and yield one complete result for
    // each of its outputs: `.a = (1, 2)` yields two objects. Each update starts from a new copy of
    // the input.
    return eval(n->b, in, env, [&](const JqValue& rhs) {
      auto r = update(n->a, in, in, env, [&](JqValue x) -> JqResult<std::optional<JqValue>> {
        switch (n->op) {
          case '=': return std::optional<JqValue>(rhs);
          // Keeps a truthy old value and uses the right side in place of null or false.
          case 'a': return std::optional<JqValue>(is_truthy(x) ? std::move(x) : rhs);
          default: {
            auto res = arith(n->op, std::move(x), rhs);
            if (!res) return std::unexpected(std::move(res.error()));
            return std::optional<JqValue>(std::move(*res));
          }
        }
      });
      return finish_update(std::move(r), k);
    });
  }
};

}  // namespace

// The tree is settled here, ownership flags included, and is held as const from then on. Errors
// from parsing or name resolution return before the analysis runs.
std::expected<Program, std::vector<std::string>> Program::compile(std::string_view text) {
  auto ast = parse_filter(text);
  if (!ast) return std::unexpected(std::move(ast.error()));
  auto errors = resolve_filter(**ast);
  if (!errors.empty()) return std::unexpected(std::move(errors));
  analyse_ownership(**ast);
  return Program(std::shared_ptr<const Ast>(std::move(*ast)));
}

namespace {

void analyse(Node* n, std::vector<bool>& done, const std::vector<std::unique_ptr<Node>>& all);

}  // namespace

// Conservative: only shapes whose reads are plain to see are marked, so an
// input is taken over only where nothing can look at it afterwards.
void analyse_ownership(Ast& ast) {
  std::vector<bool> done(ast.nodes.size());
  for (auto& n : ast.nodes) analyse(n.get(), done, ast.nodes);
}

namespace {

// Works out the children first, since a node's flags derive from theirs. Kinds that are not listed
// keep the defaults of Node.
void analyse(Node* n, std::vector<bool>& done, const std::vector<std::unique_ptr<Node>>& all) {
  if (n == nullptr) return;
  // Nodes are few; a linear search for the index keeps Node unchanged.
  std::size_t i = 0;
  while (all[i].get() != n) ++i;
  // A node may be reached both through its parent and from the list of all nodes; the mark keeps
  // it to one visit.
  if (done[i]) return;
  done[i] = true;
  for (Node* c : {n->a, n->b, n->c, n->d}) analyse(c, done, all);
  for (Node* c : n->list) analyse(c, done, all);
  // An optional step goes to guarded before take_in_ is looked at, so it keeps the defaults.
  if (n->opt) return;
  switch (n->kind) {
    case NodeKind::Identity:
      n->may_take_in = true;
      n->single_out = true;
      break;
    case NodeKind::Literal:
    case NodeKind::Var:
      n->reads_in = false;
      n->single_out = true;
      break;
    case NodeKind::ArrayCons:
      n->reads_in = n->a != nullptr && n->a->reads_in;
      n->may_take_in = n->a != nullptr && n->a->may_take_in;
      n->single_out = true;
      break;
    // Only the left side sees the pipe's input; the right side reads what the left side yields.
    case NodeKind::Pipe:
      n->reads_in = n->a->reads_in;
      n->may_take_in = n->a->may_take_in;
      break;
    case NodeKind::Binop:
      n->reads_in = n->a->reads_in || n->b->reads_in;
      // The right operand is evaluated while the left one is still held, so it must not read the
      // input: `. + 1` may take it over, but in `. + .` both operands are the same object.
      n->may_take_in = n->a->may_take_in && !n->b->reads_in;
      n->single_out = n->a->single_out && n->b->single_out;
      break;
    default: break;
  }
}

// One thread with a large stack, started on first need and kept for the
// life of the process, runs the evaluations that outgrow the caller's
// budget; callers wait for it one at a time.
class DeepRunner {
 public:
  // Nothing when the thread cannot be started.
  static DeepRunner* get() {
    // Never destroyed: the thread may still wait on it at exit.
    static DeepRunner* runner = [] {
      // The static is initialised once, even with several threads arriving together. A failed
      // start is remembered as null and not tried again.
      auto* r = new DeepRunner;
      if (!platform::start_detached_thread(kDeepStackBytes, &DeepRunner::serve, r)) {
        delete r;
        return static_cast<DeepRunner*>(nullptr);
      }
      return r;
    }();
    return runner;
  }

  // Returns only after the job has finished, which is what allows `job` to refer to locals of the
  // caller.
  void run(FnRef<void()> job) {
    // Two locks with two purposes: call_mu_ is held for the whole job and queues the callers,
    // while mu_ guards job_ and done_ and is released while waiting.
    std::lock_guard one_at_a_time(call_mu_);
    std::unique_lock lock(mu_);
    job_ = &job;
    done_ = false;
    // Both sides wait on the same condition variable, each with its own predicate.
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    job_ = nullptr;
  }

 private:
  static void serve(void* self) {
    auto* r = static_cast<DeepRunner*>(self);
    std::unique_lock lock(r->mu_);
    for (;;) {
      // The test of done_ is needed because this thread may get back here before the caller has
      // cleared job_. Without it the same job would run twice.
      r->cv_.wait(lock, [&] { return r->job_ != nullptr && !r->done_; });
      (*r->job_)();
      r->done_ = true;
      r->cv_.notify_all();
    }
  }

  std::mutex call_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  FnRef<void()>* job_ = nullptr;
  bool done_ = false;
};

// The result of one try, carried out of the job on the deep thread by value.
struct Attempt {
  Program::Outcome outcome = Program::Outcome::Done;
  FailKind fail_kind = FailKind::Error;
  FilterError error;
};

// One evaluation with the given stack budget, measured from the caller's
// frame. The first `skip` outputs were delivered by an earlier attempt and
// are not passed on again (evaluation is deterministic).
Attempt attempt(const Node* root, const JqValue& input, FnRef<bool(const JqValue&)> sink, bool keep_errors,
                const RunLimits& limits, std::size_t budget, std::uint64_t skip, std::uint64_t& delivered) {
  // Exceptions end here and become outcomes, so none of the kinds caught below crosses back into
  // run or the deep thread's loop.
  Attempt a;
  try {
    Evaluator ev(keep_errors, limits, stack_mark(), budget);
    Flow f = ev.eval(root, input, nullptr, [&](const JqValue& v) {
      // Counts every output, including those held back. If the first attempt delivered 3 before it
      // ran too deep, the second has skip 3, drops its outputs 1 to 3 and delivers from the 4th
      // on.
      if (delivered++ < skip) return Flow::Go;
      return sink(v) ? Flow::Go : Flow::Stop;
    });
    if (f == Flow::Fail) {
      a.outcome = Program::Outcome::Failed;
      a.fail_kind = ev.fail_kind;
      if (keep_errors) a.error = std::move(ev.error);
    } else {
      a.outcome = f == Flow::Stop ? Program::Outcome::Stopped : Program::Outcome::Done;
    }
  } catch (const Halt& h) {
    a.outcome = h.why;
  } catch (const std::bad_alloc&) {
    a.outcome = Program::Outcome::OutOfMemory;
  } catch (const std::length_error&) {
    // A size beyond what a container can hold at all.
    a.outcome = Program::Outcome::OutOfMemory;
  }
  return a;
}

}  // namespace

Program::Outcome Program::run(const JqValue& input, FnRef<bool(const JqValue&)> sink, FilterError* error,
                              const RunLimits& limits) const {
  const bool keep = error != nullptr;
  std::uint64_t delivered = 0;
  // Most of the cost of the deep thread is avoided by trying here first; only a filter that
  // exceeds this budget is started again from the beginning.
  Attempt a = attempt(ast_->root, input, sink, keep, limits, kCallerStackBudget, 0, delivered);
  if (a.outcome == Outcome::TooDeep) {
    if (DeepRunner* deep = DeepRunner::get()) {
      // A copy, since `delivered` is set back to zero for the second attempt while the number
      // already handed out is still needed.
      const std::uint64_t skip = delivered;
      deep->run([&] {
        delivered = 0;
        a = attempt(ast_->root, input, sink, keep, limits, kDeepStackBudget, skip, delivered);
      });
    }
  }
  // Written only for outcomes that are failures; after Done or Stopped the caller's error object
  // is left as it was.
  if (error) {
    switch (a.outcome) {
      case Outcome::Failed:
        *error = a.fail_kind == FailKind::Break ? FilterError::text("break without its label") : std::move(a.error);
        break;
      case Outcome::TooDeep: *error = FilterError::text(std::string(kDepthErrorText)); break;
      case Outcome::OutOfMemory: *error = FilterError::text(std::string(kMemoryErrorText)); break;
      case Outcome::DeadlinePassed: *error = FilterError::text("filter evaluation passed its deadline"); break;
      case Outcome::Cancelled: *error = FilterError::text("filter evaluation was cancelled"); break;
      case Outcome::Done:
      case Outcome::Stopped: break;
    }
  }
  return a.outcome;
}

// Gathers every output. Those that came before a failure are kept beside the error, so a caller
// has to look at both.
Program::Collected Program::collect(const JqValue& input) const {
  Collected c;
  FilterError err;
  auto outcome = run(input, [&](const JqValue& v) {
    c.outputs.push_back(v);
    return true;
  }, &err);
  // The sink accepts everything, so a stop cannot occur and any outcome but Done comes with an
  // error text.
  if (outcome != Outcome::Done) c.error = std::move(err);
  return c;
}

}  // namespace tarnwick::jq_filter
