// Assignment: each operator rewrites the parts of the input that a path
// expression selects.
#include <optional>
#include <utility>

#include "jq_filter/evaluator.hpp"

namespace tarnwick::jq_filter::detail {

FilterError Evaluator::invalid_path() { return FilterError::text("invalid path expression"); }

JqResult<std::optional<JqValue>> Evaluator::first_output(const Node* n, const JqValue& in, const Env* env) {
  std::optional<JqValue> out;
  Flow f = eval(n, in, env, [&](const JqValue& v) {
    out = v;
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
Flow Evaluator::eval_assign(const Node* n, const JqValue& in, const Env* env, Sink k) {
  const std::size_t in_bytes = held_bytes(in);
  if (n->op == '|') {
    Charge held(*this, in_bytes);
    auto r = update(n->a, in, in, env, [&](JqValue x) {
      auto out = first_output(n->b, x, env);
      if (out && *out) held.add(held_bytes(**out));
      return out;
    });
    return finish_update(std::move(r), k, held);
  }
  return eval(n->b, in, env, [&](const JqValue& rhs) {
    Charge held(*this, in_bytes);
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

}  // namespace tarnwick::jq_filter::detail
