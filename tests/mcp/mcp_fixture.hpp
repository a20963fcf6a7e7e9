// A pool directory, an MCP context over it, tool calls whose results come
// back as JSON values, and a checker of results against the output schemas.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/catalogue.hpp"
#include "mcp/context.hpp"
#include "mcp/tools.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::mcp::test {
using api::LocalClient;

using nlohmann::json;

// The subset of JSON Schema the output schemas use.
inline bool schema_accepts(const json& schema, const json& value) {
  // Exactly one branch must accept the value; matching two is as wrong as matching none. The
  // result is returned at once, so keywords beside oneOf are not looked at.
  if (auto one = schema.find("oneOf"); one != schema.end()) {
    int matched = 0;
    for (const json& branch : *one) matched += schema_accepts(branch, value) ? 1 : 0;
    return matched == 1;
  }
  if (auto type = schema.find("type"); type != schema.end()) {
    auto is = [&](const std::string& t) {
      if (t == "object") return value.is_object();
      if (t == "array") return value.is_array();
      if (t == "string") return value.is_string();
      // A real such as 1.0 is not an integer here, even though its value is whole.
      if (t == "integer") return value.is_number_integer();
      if (t == "boolean") return value.is_boolean();
      if (t == "null") return value.is_null();
      // A type name not listed above matches nothing, so a schema that uses "number" refuses every
      // value until it is added.
      return false;
    };
    bool ok = false;
    // With a list of types, one match is enough, as in ["string","null"] for an optional value.
    if (type->is_array()) {
      for (const json& t : *type) ok = ok || is(t.get<std::string>());
    } else {
      ok = is(type->get<std::string>());
    }
    if (!ok) return false;
  }
  if (auto e = schema.find("enum"); e != schema.end()) {
    bool found = false;
    for (const json& v : *e) found = found || v == value;
    if (!found) return false;
  }
  // The bound is inclusive and is skipped for values that are not numbers.
  if (auto min = schema.find("minimum"); min != schema.end() && value.is_number()) {
    if (value.get<double>() < min->get<double>()) return false;
  }
  if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      for (const json& v : value) {
        if (!schema_accepts(*items, v)) return false;
      }
    }
  }
  if (value.is_object()) {
    const json properties = schema.value("properties", json::object());
    for (const json& r : schema.value("required", json::array())) {
      // Presence is what counts: a required member holding null passes here and is left to its own
      // schema.
      if (!value.contains(r.get<std::string>())) return false;
    }
    for (const auto& [key, v] : value.items()) {
      if (properties.contains(key)) {
        if (!schema_accepts(properties[key], v)) return false;
      } else if (schema.value("additionalProperties", true) == false) {
        return false;
      }
    }
  }
  return true;
}

inline json output_schema_of(const std::string& tool) {
  for (const McpTool& t : build_tool_definitions()) {
    if (t.name == tool) return t.output_schema;
  }
  // An unknown tool gives a null value. Checking an object against it throws, because value()
  // can't be used on null.
  return json();
}

class McpFixture : public ::testing::Test {
 protected:
  // The encoded result as a value; every structured content is checked
  // against the tool's output schema.
  json call(const std::string& tool, const json& arguments) {
    // A tool's own failure still arrives as a result, marked with isError; the check below is for
    // calls that gave no result at all.
    auto result = call_tool(context_, tool, arguments);
    EXPECT_TRUE(result) << tool;
    if (!result) return json();
    json value = json::parse(encode_tool_call_result(*result).text);
    // Results without structured content skip the schema check.
    if (value.contains("structuredContent")) {
      EXPECT_TRUE(schema_accepts(output_schema_of(tool), value["structuredContent"]))
          << tool << ": " << value.dump();
    }
    return value;
  }
  static std::string text_of(const json& result) { return result["content"][0]["text"].get<std::string>(); }
  static json content_of(const json& result) { return result["structuredContent"]; }

  void feed(const std::string& pool, const json& data, const json& tags = json::array()) {
    // With create set, the first feed to a pool also makes it, so tests need no separate step.
    json result = call("tarnwick_feed", {{"pool", pool}, {"data", data}, {"tags", tags}, {"create", true}});
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_FALSE(result.contains("isError")) << result.dump();
  }

  // Has to stay before context_, which is built from this directory's path.
  testing::TempDir dir_;
  McpContext context_{LocalClient(dir_.path()), nullptr, std::nullopt, nullptr};
};

}  // namespace tarnwick::mcp::test
