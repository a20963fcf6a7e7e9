/*
 * Builds, as JSON, the list of tools an MCP client is offered, with a schema for what each one
 * takes and returns. Small helpers return schema pieces by value, build_tool_definitions joins
 * them into one table, and tools_list_result turns that table into the published answer. Nothing
 * is cached: the table is built afresh on each call, and tool_mutates looks its answer up in the
 * same table, so a tool is described in one place. Success schemas are closed and pass through
 * with_failure_schema, which adds the failure form as the alternative.
 */
#include "mcp/catalogue.hpp"

namespace tarnwick::mcp {

using nlohmann::json;

// The object is left open, so a failure may carry further context fields, but error_kind is a
// closed list: a kind not named here makes the answer break its own schema.
json tool_failure_schema() {
  return json{
      {"type", "object"},
      {"description", "Tool failure with a stable error_kind and optional actionable context."},
      {"properties",
       {{"tool", {{"type", "string"}}},
        {"error_kind",
         {{"type", "string"},
          {"enum",
           json::array({"Internal", "Usage", "NotFound", "AlreadyExists", "Busy", "Permission", "Corrupt", "Io",
                        "RetentionGap"})}}}}},
      {"required", json::array({"tool", "error_kind"})},
  };
}

// oneOf demands exactly one match, so success must not accept a failure object. The schemas passed
// in here hold to that by being closed and naming no tool property: an answer with tool and
// error_kind fits only the second form.
json with_failure_schema(json success) {
  return json{{"type", "object"}, {"oneOf", json::array({std::move(success), tool_failure_schema()})}};
}

// Wraps schema under a single property that is both required and the only one allowed: for "pools"
// the success form is an object holding pools and nothing else.
json object_output_schema(std::string_view name, json schema) {
  json properties = json::object();
  properties[std::string(name)] = std::move(schema);
  return with_failure_schema(json{{"type", "object"},
                                  {"properties", std::move(properties)},
                                  {"required", json::array({std::string(name)})},
                                  {"additionalProperties", false}});
}

namespace {

json count_schema() { return json{{"type", "integer"}, {"minimum", 0}}; }

// The outer braces make this an object; a lone {"type", "string"} would become an array of two
// strings.
json string_schema() { return json{{"type", "string"}}; }

// The minimum applies to numbers only, so null still validates; 0 and null both pass, and -1 does
// not.
json cursor_schema(const char* description) {
  return json{{"description", description}, {"type", json::array({"integer", "null"})}, {"minimum", 0}};
}

}  // namespace

// The empty schema for data accepts any JSON value, scalars included, matching what tarnwick_feed
// takes. The rest is closed, so a new message field must be added here before an answer carrying
// it is valid.
json message_output_schema() {
  return json{
      {"type", "object"},
      {"properties",
       {{"seq", count_schema()},
        {"time", string_schema()},
        {"meta",
         {{"type", "object"},
          {"properties", {{"tags", {{"type", "array"}, {"items", string_schema()}}}}},
          {"required", json::array({"tags"})},
          {"additionalProperties", false}}},
        {"data", json::object()}}},
      {"required", json::array({"seq", "time", "meta", "data"})},
      {"additionalProperties", false},
  };
}

// bounds is required while oldest and newest are not, so an empty pool answers with an empty
// bounds object. Pool fields beyond the named ones are allowed, unlike inside bounds.
json pool_output_schema() {
  return json{
      {"type", "object"},
      {"properties",
       {{"name", string_schema()},
        {"path", string_schema()},
        {"file_size", count_schema()},
        {"bounds",
         {{"description", "Current retained sequence range; empty pools have no bounds."},
          {"type", "object"},
          {"properties", {{"oldest", count_schema()}, {"newest", count_schema()}}},
          {"additionalProperties", false}}},
        {"metrics", {{"type", "object"}}}}},
      {"required", json::array({"name", "path", "file_size", "bounds"})},
      {"additionalProperties", true},
  };
}

// Shared by the one-off read and the wait. The cursors are required though nullable, so an answer
// for an empty pool gives null and does not leave the key out.
json read_output_schema(bool wait_form) {
  json properties = {
      {"messages",
       {{"description", "Matching retained messages in append order."},
        {"type", "array"},
        {"items", message_output_schema()}}},
      {"next_after_seq", cursor_schema("Advanced resume cursor for the next read or repeated wait.")},
      {"last_returned_seq",
       cursor_schema("Sequence number of the last matching message, or null when none matched.")},
      {"oldest_available_seq", cursor_schema("Oldest message still retained, or null for an empty pool.")},
      {"newest_available_seq", cursor_schema("Newest message currently retained, or null for an empty pool.")},
      {"fell_behind",
       {{"description",
         "True when retention overwrote messages after the supplied cursor; those messages are gone and reading "
         "resumes at the oldest retained message."},
        {"type", "boolean"}}},
  };
  json required = json::array({"messages", "next_after_seq", "last_returned_seq", "oldest_available_seq",
                               "newest_available_seq", "fell_behind"});
  if (wait_form) {
    // The name has to go into both places: the schema is closed, so requiring timed_out without
    // declaring it would leave no valid success answer.
    properties["timed_out"] = {{"description", "True when no matching message arrived before the bounded timeout."},
                               {"type", "boolean"}};
    required.push_back("timed_out");
  }
  return with_failure_schema(json{{"type", "object"},
                                  {"properties", std::move(properties)},
                                  {"required", std::move(required)},
                                  {"additionalProperties", false}});
}

namespace {

json input_schema(json properties, std::initializer_list<const char*> required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // With nothing required the key is left out; for tarnwick_pool_list this gives a schema that
  // accepts only an empty object.
  if (required.size() > 0) schema["required"] = json::array();
  for (const char* name : required) schema["required"].push_back(name);
  return schema;
}

json arg(const char* type, const char* description) { return json{{"type", type}, {"description", description}}; }

json bounded(const char* description, std::uint64_t minimum, std::optional<std::uint64_t> maximum = std::nullopt) {
  json schema = arg("integer", description);
  schema["minimum"] = minimum;
  if (maximum) schema["maximum"] = *maximum;
  return schema;
}

json tags_arg(const char* description) {
  return json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

constexpr const char* kPoolName = "Pool name";
// The 200 here is prose; the schema's limit is the 200 passed to bounded for count in
// tarnwick_read and tarnwick_wait, so all three change together.
constexpr const char* kCountText = "Max messages to return (default: 20, max: 200)";
constexpr const char* kTagsFilterText =
    "Return only messages containing all specified tags; surrounding whitespace is trimmed and empty tags are "
    "rejected";

json pool_only_input() { return input_schema({{"pool", arg("string", kPoolName)}}, {"pool"}); }

}  // namespace

// Each entry fills McpTool by position, so its order must follow the struct. The flags in braces
// are the hints tool_value publishes, and the last flag is mutates; in each entry it is the
// opposite of the first hint, and a new tool should keep the two in step.
std::vector<McpTool> build_tool_definitions() {
  std::vector<McpTool> tools;
  tools.push_back(McpTool{
      "tarnwick_pool_list",
      "List the available named message pools. Start here when you do not already know which pool to use.",
      input_schema(json::object(), {}),
      object_output_schema("pools", json{{"type", "array"}, {"items", pool_output_schema()}}),
      {true, false, true, false},
      false});
  tools.push_back(McpTool{
      "tarnwick_pool_create",
      "Create a fixed-size message pool. Pools are append-only ring buffers and overwrite their oldest messages "
      "when full. If the pool already exists, this returns AlreadyExists and leaves its messages unchanged; use "
      "the existing pool as-is.",
      input_schema({{"name", arg("string", kPoolName)},
                    {"size", arg("integer", "Fixed capacity in bytes (default: 1048576)")}},
                   {"name"}),
      object_output_schema("pool", pool_output_schema()),
      {false, false, true, false},
      true});
  tools.push_back(McpTool{"tarnwick_pool_info",
                          "Inspect a pool's fixed capacity, retained message bounds, and metrics.", pool_only_input(),
                          object_output_schema("pool", pool_output_schema()),
                          {true, false, true, false},
                          false});
  tools.push_back(McpTool{
      "tarnwick_pool_delete", "Permanently delete a pool and all messages it currently retains.", pool_only_input(),
      object_output_schema("deleted", json{{"type", "object"},
                                           {"properties", {{"pool", string_schema()}}},
                                           {"required", json::array({"pool"})},
                                           {"additionalProperties", false}}),
      {false, true, true, false},
      true});
  // data has a description but no type, so any JSON value is accepted. All four hints are false: a
  // repeated call appends a second message, so the tool is not idempotent.
  tools.push_back(McpTool{
      "tarnwick_feed",
      "Append a JSON message to a pool; this never updates or replaces an existing message. The pool must exist "
      "unless `create` is true. Retrying after an ambiguous failure can append a duplicate.",
      input_schema(
          {{"pool", arg("string", "Destination pool name")},
           {"data", {{"description", "JSON message payload (object, array, string, number, etc.)"}}},
           {"tags", tags_arg("Optional labels readers can filter on; surrounding whitespace is trimmed and empty "
                             "tags are rejected")},
           {"create", arg("boolean", "Create a missing pool with the default fixed capacity (default: false)")}},
          {"pool", "data"}),
      object_output_schema("message", message_output_schema()),
      {false, false, false, false},
      true});
  tools.push_back(McpTool{
      "tarnwick_fetch", "Advanced exact lookup: fetch one retained message by its sequence number.",
      input_schema({{"pool", arg("string", kPoolName)}, {"seq", bounded("Sequence number", 0)}}, {"pool", "seq"}),
      object_output_schema("message", message_output_schema()),
      {true, false, true, false},
      false});
  tools.push_back(McpTool{
      "tarnwick_read",
      "Inspect recent or retained historical messages. By default, returns the latest 20 matching messages in "
      "append order. Use `since` for a time window; `after_seq` is an advanced resume cursor.",
      input_schema({{"pool", arg("string", kPoolName)},
                    {"count", bounded(kCountText, 1, 200)},
                    {"after_seq", bounded("Advanced: return messages after this resume cursor", 0)},
                    {"since", arg("string", "Time window, e.g. '5m', '1h', '2024-01-15T00:00:00Z'")},
                    {"tags", tags_arg(kTagsFilterText)}},
                   {"pool"}),
      read_output_schema(false),
      {true, false, true, false},
      false});
  // Takes the inputs of tarnwick_read except the time window, in whose place stands a timeout from
  // 0 to 60000; true selects the answer form with timed_out.
  tools.push_back(McpTool{
      "tarnwick_wait",
      "Wait once for new messages, returning when a matching batch arrives or the bounded timeout expires. Omit "
      "`after_seq` to start at the live edge. For repeated waits, pass the previous `next_after_seq` as "
      "`after_seq` so messages arriving between calls are not skipped.",
      input_schema(
          {{"pool", arg("string", kPoolName)},
           {"after_seq",
            bounded("Advanced: resume after this cursor; omit to wait only for future messages", 0)},
           {"count", bounded(kCountText, 1, 200)},
           {"timeout_ms", bounded("Bounded wait in milliseconds (default: 10000, max: 60000)", 0, 60000)},
           {"tags", tags_arg(kTagsFilterText)}},
          {"pool"}),
      read_output_schema(true),
      {true, false, true, false},
      false});
  return tools;
}

json tool_value(const McpTool& tool) {
  return json{{"name", tool.name},
              {"description", tool.description},
              {"inputSchema", tool.input_schema},
              {"outputSchema", tool.output_schema},
              {"annotations",
               {{"readOnlyHint", tool.annotations.read_only},
                {"destructiveHint", tool.annotations.destructive},
                {"idempotentHint", tool.annotations.idempotent},
                {"openWorldHint", tool.annotations.open_world}}}};
}

json tools_list_result() {
  // Starts as an array so that an empty table would give [] and not null.
  json tools = json::array();
  for (const McpTool& tool : build_tool_definitions()) tools.push_back(tool_value(tool));
  return json{{"tools", std::move(tools)}};
}

// An unknown name gives false, the same as a read-only tool, so the result does not show that a
// tool exists. Each call builds the whole table to compare names: tarnwick_feed gives true,
// tarnwick_read false.
bool tool_mutates(std::string_view name) {
  for (const McpTool& tool : build_tool_definitions()) {
    if (tool.name == name) return tool.mutates;
  }
  return false;
}

}  // namespace tarnwick::mcp
