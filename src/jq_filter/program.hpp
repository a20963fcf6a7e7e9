// A compiled filter program and how to run it over one input.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jq_filter/fn_ref.hpp"
#include "jq_filter/value.hpp"

namespace tarnwick::jq_filter {

struct Ast;

// Evaluation is bounded by the stack it may use, not by a count of steps:
// a run that outgrows a small budget on the caller's thread is run again on
// a thread with a large stack, where the bound is kDeepStackBudget.
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer cannot unwind an exception through a stack larger
// than 64 MiB, so its builds run deep filters on a smaller one.
inline constexpr std::size_t kDeepStackBudget = std::size_t{48} << 20;
#else
inline constexpr std::size_t kDeepStackBudget = std::size_t{224} << 20;
#endif
inline constexpr std::string_view kDepthErrorText = "filter evaluation nested too deeply";
inline constexpr std::string_view kMemoryErrorText = "filter ran out of memory";
// The bytes of strings, arrays and objects one evaluation may hold (counted
// as held_bytes counts them) before it ends with kMemoryErrorText: as large
// as the largest message a pool stores, so a filter may still build a value
// of that size, yet small enough that with the copies an operation makes
// beside what it holds, a few evaluations at once stay well inside a 2 GiB
// address space and far below the memory of the machine.
inline constexpr std::size_t kMemoryBudget = std::size_t{256} << 20;

// What may end a run from outside: a deadline on the monotonic clock (in
// the nanoseconds of platform::monotonic_now_ns) and a flag set from
// elsewhere (a signal handler, another thread). Both are checked every few
// thousand evaluation steps. The memory budget is checked where a value
// grows.
struct RunLimits {
  std::optional<std::uint64_t> deadline;
  const std::atomic<bool>* cancel = nullptr;
  std::size_t memory_budget = kMemoryBudget;
};

class Program {
 public:
  // Parses and resolves; on failure the parser's or resolver's error texts.
  static std::expected<Program, std::vector<std::string>> compile(std::string_view text);

  // Failed: a run-time error of the filter ended the outputs. TooDeep and
  // OutOfMemory: a bound of the engine ended them (the filter fails too, but
  // the cause is worth telling). DeadlinePassed and Cancelled: a limit ended
  // the run before it decided anything.
  enum class Outcome : std::uint8_t { Done, Stopped, Failed, TooDeep, OutOfMemory, DeadlinePassed, Cancelled };
  // Feeds each output to `sink` until it returns false (Stopped). When
  // `error` is given it receives the error of Failed, or the bound's text
  // (the text costs time, so callers that discard errors pass nullptr).
  Outcome run(const JqValue& input, FnRef<bool(const JqValue&)> sink, FilterError* error = nullptr,
              const RunLimits& limits = {}) const;

  // Every output, and the error that ended them if any.
  struct Collected {
    std::vector<JqValue> outputs;
    std::optional<FilterError> error;
  };
  Collected collect(const JqValue& input) const;

 private:
  explicit Program(std::shared_ptr<const Ast> ast) : ast_(std::move(ast)) {}
  std::shared_ptr<const Ast> ast_;
};

}  // namespace tarnwick::jq_filter
