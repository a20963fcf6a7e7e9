#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/lite3/lite3.hpp"
#include "jq_filter/program.hpp"
#include "jq_filter/value.hpp"
#include "jq_filter/where.hpp"

namespace tarnwick::jq_filter::testing {

inline JqValue json_value(const std::string& text) { return *jq_value_from_json(nlohmann::json::parse(text)); }

// Outputs as display texts separated by spaces; a final error as "!text".
inline std::string show_collected(const Program::Collected& c) {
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

// What `program` gives over the Lite3 form of `input` (an object or an
// array) read in place, and over the JSON text that form is written as:
// the two must never differ. Empty when the input has no Lite3 form.
inline std::optional<std::pair<std::string, std::string>> run_on_lite3(const Program& program,
                                                                       const std::string& input) {
  auto doc = core::encode_json_as_lite3(input);
  if (!doc) return std::nullopt;
  auto text = core::lite3_to_json_text(*doc, 0);
  if (!text) return std::nullopt;
  MessageValueReader reader;
  auto plain = reader.read(*text);
  if (!plain) return std::nullopt;
  const JqValue in_place = JqValue::lite3(doc->data(), static_cast<std::uint32_t>(doc->size()), 0);
  return std::pair{show_collected(program.collect(**plain)), show_collected(program.collect(in_place))};
}

// Outputs over `input` as show_collected writes them. Compile failures show
// as "compile: " and the first error. An object or array input is also
// read in place from its Lite3 form, which must give what its text gives.
inline std::string run_filter(const std::string& expr, const std::string& input = "null") {
  auto p = Program::compile(expr);
  if (!p) return "compile: " + p.error().front();
  if (input.find_first_of("[{") == 0) {
    if (auto both = run_on_lite3(*p, input)) {
      EXPECT_EQ(both->first, both->second) << expr << " over " << input;
    }
  }
  return show_collected(p->collect(json_value(input)));
}

}  // namespace tarnwick::jq_filter::testing
