// Assignment: each operator rewrites the parts of the input that a path
// expression selects.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "jq_filter/evaluator.hpp"

namespace tarnwick::jq_filter::detail {

FilterError Evaluator::invalid_path() { return FilterError::text("invalid path expression"); }

JqResult<std::optional<JqValue>> Evaluator::first_output(const Node* n, const JqValue& in, const Env* env,
                                                         Charge* into) {
  std::optional<JqValue> out;
  if (into) {
    give_ = &in;
    give_charge_ = nullptr;
    give_depth_ = kUnknownDepth;
  }
  Flow f = eval(n, in, env, [&](const JqValue& v) {
    if (into) {
      out = take_or_copy(v, *into);
    } else {
      out = v;
    }
    return Flow::Stop;
  });
  if (f == Flow::Fail) {
    update_failed_ = true;
    return std::unexpected(FilterError{});
  }
  return out;
}

JqResult<JqValue> Evaluator::update(const Node* p, JqValue v, const JqValue& root, const Env* env, Upd fn) {
  // A path that calls itself recurses here without passing through eval.
  if (stack_exhausted()) [[unlikely]] {
    update_failed_ = true;
    return std::unexpected(FilterError{});
  }
  switch (p->kind) {
    case NodeKind::Identity: {
      auto r = fn(std::move(v));
      if (!r) return std::unexpected(std::move(r.error()));
      return r->has_value() ? std::move(**r) : JqValue::null();
    }
    case NodeKind::Pipe:
      return update(p->a, std::move(v), root, env, [&](JqValue x) -> JqResult<std::optional<JqValue>> {
        auto r = update(p->b, std::move(x), root, env, fn);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<JqValue>(std::move(*r));
      });
    case NodeKind::Comma: {
      auto r = update(p->a, std::move(v), root, env, fn);
      if (!r) return r;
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
      if (*c && is_truthy(**c)) return update(p->b, std::move(v), root, env, fn);
      if (p->c) return update(p->c, std::move(v), root, env, fn);
      return update_identity(std::move(v), fn);
    }
    case NodeKind::Try: {
      if (p->b) break;
      JqValue keep = v;
      auto r = update(p->a, std::move(v), root, env, fn);
      if (!r && !update_failed_) return keep;
      return r;
    }
    case NodeKind::Call:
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

JqResult<JqValue> Evaluator::update_identity(JqValue v, Upd fn) {
  auto r = fn(std::move(v));
  if (!r) return std::unexpected(std::move(r.error()));
  return r->has_value() ? std::move(**r) : JqValue::null();
}

JqResult<JqValue> Evaluator::update_call(const Node* call, const Node* def, std::size_t i, const Env* frames,
                                         JqValue v, const JqValue& root, const Env* caller, Upd fn) {
  if (i == def->params.size()) return update(def->a, std::move(v), root, frames, fn);
  ClosureEnv frame;
  frame.parent = frames;
  frame.kind = Env::Kind::Closure;
  frame.node = call->list[i];
  frame.closure_env = caller;
  return update_call(call, def, i + 1, &frame, std::move(v), root, caller, fn);
}

Flow Evaluator::finish_update(JqResult<JqValue> r, Sink k, Charge& held) {
  // Writing a value at the end of a path nests it that much deeper.
  if (r && too_deep(*r, 0)) return Flow::Fail;
  if (r) return emit_fresh(k, *r, held.cell());
  if (update_failed_) {
    update_failed_ = false;
    return Flow::Fail;
  }
  return raise_error(std::move(r.error()));
}

// The updated copy of the input is charged, and each value written into it.
// An input its owner gave up is updated itself, with its charge: the
// analysis lets that happen only where the path's keys do not read it.
Flow Evaluator::eval_assign(const Node* n, const JqValue& in, const Env* env, Sink k) {
  const bool own_in = take_in_;
  std::size_t* const in_charge = give_charge_;
  if (n->op == '|') {
    Charge held(*this);
    JqValue base;
    if (own_in) {
      held.take_over(in_charge);
      base = take(in);
    } else {
      held.add(held_bytes(in));
      base = in;
    }
    // Each part is the update's own: the right side may take it over.
    auto r = update(n->a, std::move(base), own_in ? kNull : in, env,
                    [&](JqValue x) { return first_output(n->b, x, env, &held); });
    return finish_update(std::move(r), k, held);
  }
  std::optional<std::size_t> in_bytes;
  return eval(n->b, in, env, [&](const JqValue& rhs) {
    // A right side that is the input itself, a temporary or made without
    // reading the input lies outside what the update changes.
    if (own_in && (&rhs == &in || is_fresh(rhs) || !n->b->reads_in)) {
      return assign_given(n->a, in, in_charge, rhs, env, k);
    }
    if (!in_bytes) in_bytes = held_bytes(in);
    Charge held(*this, *in_bytes);
    const std::size_t rhs_bytes = held_bytes(rhs);
    auto r = update(n->a, in, in, env, [&](JqValue x) -> JqResult<std::optional<JqValue>> {
      if (n->op != 'a' || !is_truthy(x)) held.add(rhs_bytes);
      switch (n->op) {
        case '=': return std::optional<JqValue>(rhs);
        case 'a': return std::optional<JqValue>(is_truthy(x) ? std::move(x) : rhs);
        default: {
          auto res = arith(n->op, std::move(x), rhs);
          if (!res) return std::unexpected(std::move(res.error()));
          return std::optional<JqValue>(std::move(*res));
        }
      }
    });
    return finish_update(std::move(r), k, held);
  });
}

// The parts `path` selects are cut out of the input first, which leaves
// what is written around them; then the right side goes in their place,
// copied for all but the last. A right side that is the input itself is
// rebuilt from a copy of what the cut left and the parts cut out, so only
// that much is copied. The path selects no part twice nor one inside
// another, so each pass meets the same places in the same order.
Flow Evaluator::assign_given(const Node* path, const JqValue& in, std::size_t* in_charge, const JqValue& rhs,
                             const Env* env, Sink k) {
  const bool self = &rhs == &in;
  const bool own_rhs = !self && is_fresh(rhs);
  std::size_t* const rhs_charge = own_rhs ? fresh_charge_ : nullptr;
  Charge held(*this);
  held.take_over(in_charge);
  std::vector<JqValue> cut;
  auto left = update(path, take(in), kNull, env, [&](JqValue x) -> JqResult<std::optional<JqValue>> {
    cut.push_back(std::move(x));
    return std::optional<JqValue>(JqValue::null());
  });
  if (!left || cut.empty()) return finish_update(std::move(left), k, held);
  JqValue value;
  if (self) {
    JqValue copy = *left;
    held.add(held_bytes(copy));
    std::size_t at = 0;
    auto whole = update(path, std::move(copy), kNull, env, [&](JqValue) -> JqResult<std::optional<JqValue>> {
      return std::optional<JqValue>(std::move(cut[at++]));
    });
    if (!whole) return finish_update(std::move(whole), k, held);
    value = std::move(*whole);
  } else if (own_rhs) {
    held.take_over(rhs_charge);
    value = take(rhs);
  } else {
    held.add(held_bytes(rhs));
    value = rhs;
  }
  std::size_t places = cut.size();
  cut.clear();
  auto r = update(path, std::move(*left), kNull, env, [&](JqValue) -> JqResult<std::optional<JqValue>> {
    if (--places == 0) return std::optional<JqValue>(std::move(value));
    held.add(held_bytes(value));
    return std::optional<JqValue>(value);
  });
  return finish_update(std::move(r), k, held);
}

}  // namespace tarnwick::jq_filter::detail
