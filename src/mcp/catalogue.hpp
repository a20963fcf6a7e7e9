// The fixed catalogue of the eight pool tools and their result schemas.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::mcp {

struct ToolAnnotations {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;
};

struct McpTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  nlohmann::json output_schema;
  ToolAnnotations annotations;
  // Creates, deletes or appends to pools; never written to the wire.
  bool mutates = false;
};

// Result schemas: each output schema is a choice between a tool's success
// object and the one tool failure object.
nlohmann::json tool_failure_schema();
nlohmann::json with_failure_schema(nlohmann::json success);
nlohmann::json object_output_schema(std::string_view name, nlohmann::json schema);
nlohmann::json message_output_schema();
nlohmann::json pool_output_schema();
nlohmann::json read_output_schema(bool wait_form);

// The eight tools in catalogue order.
std::vector<McpTool> build_tool_definitions();
nlohmann::json tool_value(const McpTool& tool);
// {"tools":[…]}, the result of tools/list.
nlohmann::json tools_list_result();
// Whether the named tool changes pools; a name outside the catalogue does not.
bool tool_mutates(std::string_view name);

}  // namespace tarnwick::mcp
