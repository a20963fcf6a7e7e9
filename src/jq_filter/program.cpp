// Compiling a filter, and running it: first on the caller's thread, and
// again on the deep runner when it outgrows the caller's stack budget.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "jq_filter/ast.hpp"
#include "jq_filter/deep_runner.hpp"
#include "jq_filter/evaluator.hpp"
#include "jq_filter/program.hpp"

namespace tarnwick::jq_filter {

using detail::DeepRunner;
using detail::Evaluator;
using detail::FailKind;
using detail::Flow;
using detail::Halt;
using detail::stack_mark;

namespace {

// Stack a run may use on the caller's thread before it is moved to the deep
// runner; plenty for ordinary filters, small beside any thread's stack.
constexpr std::size_t kCallerStackBudget = std::size_t{512} << 10;

struct Attempt {
  Program::Outcome outcome = Program::Outcome::Done;
  FailKind fail_kind = FailKind::Error;
  FilterError error;
  bool deeper_stack_helps = false;
};

// One evaluation with the given stack budget, measured from the caller's
// frame. The first `skip` outputs were delivered by an earlier attempt and
// are not passed on again (evaluation is deterministic).
Attempt attempt(const Node* root, const JqValue& input, FnRef<bool(const JqValue&)> sink, bool keep_errors,
                const RunLimits& limits, std::size_t budget, std::uint64_t skip, std::uint64_t& delivered) {
  Attempt a;
  try {
    Evaluator ev(keep_errors, limits, stack_mark(), budget);
    Flow f = ev.eval(root, input, nullptr, [&](const JqValue& v) {
      if (delivered++ < skip) return Flow::Go;
      return sink(v) ? Flow::Go : Flow::Stop;
    });
    if (f == Flow::Fail && ev.fail_kind == FailKind::TooDeep) {
      a.outcome = Program::Outcome::TooDeep;
      a.deeper_stack_helps = !ev.value_too_deep;
    } else if (f == Flow::Fail) {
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

std::expected<Program, std::vector<std::string>> Program::compile(std::string_view text) {
  auto ast = parse_filter(text);
  if (!ast) return std::unexpected(std::move(ast.error()));
  auto errors = resolve_filter(**ast);
  if (!errors.empty()) return std::unexpected(std::move(errors));
  analyse_ownership(**ast);
  return Program(std::shared_ptr<const Ast>(std::move(*ast)));
}

Program::Outcome Program::run(const JqValue& input, FnRef<bool(const JqValue&)> sink, FilterError* error,
                              const RunLimits& limits) const {
  const bool keep = error != nullptr;
  std::uint64_t delivered = 0;
  Attempt a = attempt(ast_->root, input, sink, keep, limits, kCallerStackBudget, 0, delivered);
  if (a.outcome == Outcome::TooDeep && a.deeper_stack_helps) {
    if (DeepRunner* deep = DeepRunner::get()) {
      const std::uint64_t skip = delivered;
      deep->run([&] {
        delivered = 0;
        a = attempt(ast_->root, input, sink, keep, limits, kDeepStackBudget, skip, delivered);
      });
    }
  }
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

Program::Collected Program::collect(const JqValue& input) const {
  Collected c;
  FilterError err;
  auto outcome = run(input, [&](const JqValue& v) {
    c.outputs.push_back(v);
    return true;
  }, &err);
  if (outcome != Outcome::Done) c.error = std::move(err);
  return c;
}

}  // namespace tarnwick::jq_filter
