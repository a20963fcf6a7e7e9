#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "jq_filter/program.hpp"
#include "jq_filter/value.hpp"

namespace tarnwick::jq_filter::testing {

inline JqValue json_value(const std::string& text) { return *jq_value_from_json(nlohmann::json::parse(text)); }

// Outputs as display texts separated by spaces; a final error as "!text".
// Compile failures show as "compile: " and the first error.
inline std::string run_filter(const std::string& expr, const std::string& input = "null") {
  auto p = Program::compile(expr);
  if (!p) return "compile: " + p.error().front();
  auto c = p->collect(json_value(input));
  std::string out;
  for (const auto& v : c.outputs) {
    if (!out.empty()) out += ' ';
    out += format_jq_value(v);
  }
  if (c.error) {
    if (!out.empty()) out += ' ';
    out += "!" + c.error->display();
  }
  return out;
}

}  // namespace tarnwick::jq_filter::testing
