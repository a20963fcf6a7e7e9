// A compiled filter program and how to run it over one input.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jq_filter/fn_ref.hpp"
#include "jq_filter/value.hpp"

namespace tarnwick::jq {

struct Ast;

// Nested evaluation steps allowed before a run fails; keeps runaway
// recursion from exhausting the stack.
inline constexpr int kMaxEvalDepth = 2000;
inline constexpr std::string_view kDepthErrorText = "filter evaluation nested too deeply";

class Program {
 public:
  // Parses and resolves; on failure the parser's or resolver's error texts.
  static std::expected<Program, std::vector<std::string>> compile(std::string_view text);

  enum class Outcome : std::uint8_t { Done, Stopped, Failed };
  // Feeds each output to `sink` until it returns false (Stopped). Failed
  // means a run-time error ended the outputs; when `error` is given it
  // receives the error (the text costs time, so callers that discard
  // errors pass nullptr).
  Outcome run(const JqValue& input, FnRef<bool(const JqValue&)> sink, FilterError* error = nullptr) const;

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

}  // namespace tarnwick::jq
