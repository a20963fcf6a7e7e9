// Request validation, parameter readers and the reply text of the MCP
// dispatcher, without pools.
#include <gtest/gtest.h>

#include "mcp/dispatcher.hpp"
#include "mcp/jsonrpc.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::mcp {
using api::LocalClient;

namespace {

// One input line and the exact reply text expected for it. Replies are compared as whole strings,
// so the order of their members matters too.
struct LineCase {
  const char* line;
  const char* reply;  // "" for no reply
};

// Sends single lines through parsing, dispatch and reply text as a server would, with a fresh
// directory and context for each test.
class DispatchTable : public ::testing::Test {
 protected:
  std::string answer(const std::string& line) {
    auto document = parse_jsonrpc_line(line);
    // A line that can't be parsed has no id to return, so the empty id given here comes out as
    // "id":null.
    if (!document) return jsonrpc_response_text(jsonrpc_error_response({}, document.error()));
    // The dispatcher takes over the parsed document, which must not be used after this call.
    auto response = dispatch_mcp_request(mcp_server_config(), context_, std::move(*document));
    // No response is turned into an empty string, which is how the table marks a line that gets no
    // reply.
    return response ? jsonrpc_response_text(*response) : std::string();
  }

  testing::TempDir dir_;
  // Declared after dir_ because members are initialised in that order and the client needs the
  // directory's path.
  McpContext context_{LocalClient(dir_.path()), nullptr, std::nullopt, nullptr};
};

// The cases also fix the order of the checks. The line with jsonrpc 1, id true and method 5 is
// wrong in three places, and the reply names the id. Once an id has been accepted, later errors
// carry it, as the missing jsonrpc field does with id 5.
TEST_F(DispatchTable, RequestValidationAndPlainMethods) {
  // An absent id and a null id differ: ping without an id gets no reply, while ping with a null id
  // is answered with null. An unknown method without an id is also silent, but a wrong jsonrpc
  // version is reported even then. Ids must be strings, null or integers within the signed 64-bit
  // range, so 1.0 and 1e3 are refused although whole. Null params count as absent, which ping
  // allows and tools/call does not. Within tools/call a missing name is reported before bad
  // arguments, and tool names are matched exactly, including case and trailing blanks.
  const LineCase cases[] = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"error":{"code":-32600,"message":"request must be a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {"5", R"({"error":{"code":-32600,"message":"request must be a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {"null", R"({"error":{"code":-32600,"message":"request must be a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"id must be an integer number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"id must be an integer number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"id must be an integer number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"ping"})",
       R"({"id":9223372036854775807,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})",
       R"({"id":-9223372036854775808,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"007","method":"ping"})", R"({"id":"007","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":1,"id":true,"method":5})",
       R"({"error":{"code":-32600,"message":"id must be a string, integer number, or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"missing jsonrpc field"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":2.0,"id":5,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"missing jsonrpc field"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0 ","id":5,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","method":"ping"})",
       R"({"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})",
       R"({"error":{"code":-32600,"message":"missing method field"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})",
       R"({"error":{"code":-32602,"message":"params must be an object when provided"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null,"extra":1})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":2,"method":"notifications/initialized"})", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"nope"})", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"tools/call requires object params"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":null})",
       R"({"error":{"code":-32602,"message":"tools/call requires object params"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":[]}})",
       R"({"error":{"code":-32602,"message":"tools/call requires string param `name`"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarnwick_pool_list","arguments":[]}})",
       R"({"error":{"code":-32602,"message":"tools/call `arguments` must be an object"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Tarnwick_feed"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: Tarnwick_feed"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarnwick_feed "}})",
       R"({"error":{"code":-32602,"message":"unknown tool: tarnwick_feed "},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":null})",
       R"({"error":{"code":-32602,"message":"resources/read requires object params"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":5}})",
       R"({"error":{"code":-32602,"message":"resources/read requires string param `uri`"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", R"({"id":1,"jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"a":1} {"b":2})", R"({"error":{"code":-32700,"message":"invalid JSON"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"a":1} x)", R"({"error":{"code":-32700,"message":"invalid JSON"},"id":null,"jsonrpc":"2.0"})"},
      {"   ", R"({"error":{"code":-32700,"message":"invalid JSON"},"id":null,"jsonrpc":"2.0"})"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the input line is printed to show
  // which one failed.
  for (const LineCase& c : cases) EXPECT_EQ(answer(c.line), c.reply) << c.line;
}

TEST_F(DispatchTable, InitializeAnswersItsOwnVersionAndInstructions) {
  // The client asks for 2024-11-05 and the reply still has to state 2025-11-25: the requested
  // version is neither echoed nor refused.
  const std::string reply =
      answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  // Only the start is compared, up to the first words of the instructions, because their full text
  // is long. The capabilities come first since members are written in name order.
  const std::string expected_start =
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"resources":{"listChanged":false,"subscribe":false},)"
      R"("tools":{"listChanged":false}},"instructions":"Tarnwick stores JSON messages in named, persistent,)";
  EXPECT_EQ(reply.substr(0, expected_start.size()), expected_start);
  // The closing braces are part of the searched text, so serverInfo has to be the last member of
  // the result and the result the last member of the reply.
  EXPECT_NE(reply.find(R"("protocolVersion":"2025-11-25","serverInfo":{"name":"tarnwick","version":"1.2.0"}}})"),
            std::string::npos);
  // The length stands in for the full text, so any edit to the instructions that changes their
  // size has to change this number too.
  EXPECT_EQ(mcp_instructions().size(), 1339u);
  // The instructions have to be one line, with no line break anywhere in them.
  EXPECT_EQ(mcp_instructions().find('\n'), std::string_view::npos);
}

TEST(McpJsonRpc, DeepNestingIsInvalidJson) {
  // The brackets balance, so this is well-formed JSON and only its depth of 200 can cause the
  // refusal.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto parsed = parse_jsonrpc_line(deep);
  ASSERT_FALSE(parsed);
  // Compares the whole error, so excessive depth can't be told apart from malformed text by code
  // or message.
  EXPECT_EQ(parsed.error(), jsonrpc_error(kParseError, "invalid JSON"));
}

}  // namespace
}  // namespace tarnwick::mcp
