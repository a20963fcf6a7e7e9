// Tail lines passed on as received: a line counts as already written only
// when reading it as a record and writing that record gives the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/message.hpp"
#include "api/message_line.hpp"

namespace tarnwick::api {
namespace {

// What a client prints for a line read the ordinary way, or nothing when
// the line is refused there.
std::optional<std::string> tail_line_written_again(std::string_view line) {
  auto value = parse_json_document(line);
  if (!value) return std::nullopt;
  auto wire = message_wire_from_value(*value);
  if (!wire) return std::nullopt;
  return serialize_message_wire(*wire).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string tail_record_line(std::string_view data, std::string_view rest = R"("meta":{"tags":[]},"seq":7,"time":"t")") {
  return "{\"data\":" + std::string(data) + "," + std::string(rest) + "}";
}

std::string nested_tail_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(MessageLine, PassesOnExactlyTheLinesThatAreWrittenBackUnchanged) {
  struct Case {
    std::string line;
    bool passed;
  };
  const std::vector<Case> cases{
      {tail_record_line("{}"), true},
      {tail_record_line("{}") + "\n", true},
      {tail_record_line(R"({"a":1,"b":[1,-2,0,true,false,null],"c":{"d":"e"}})"), true},
      {tail_record_line(R"({"f":1.0,"g":-0.0,"h":0.1,"i":1e+300,"j":1.5e-07,"k":123456.789})"), true},
      {tail_record_line(R"({"u":18446744073709551615,"s":-9223372036854775808})"), false},  // keys out of order
      {tail_record_line(R"({"s":-9223372036854775808,"u":18446744073709551615})"), true},
      {tail_record_line(R"({"s":"caf\u00e9"})"), false},
      {tail_record_line("{\"s\":\"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f\"}"), true},
      {tail_record_line(R"({"s":"a\/b"})"), false},
      {tail_record_line(R"({"s":"\"\\\b\f\n\r\t\u0001\u001f"})"), true},
      {tail_record_line(R"({"s":"\u001F"})"), false},
      {tail_record_line(R"({"s":"\u0008"})"), false},
      {tail_record_line(R"({"s":"\u0020"})"), false},
      {tail_record_line(R"({"g":1e3})"), false},
      {tail_record_line(R"({"g":1000.0})"), true},
      {tail_record_line(R"({"g":1E+300})"), false},
      {tail_record_line(R"({"g":-0})"), false},
      {tail_record_line(R"({"g":01})"), false},
      {tail_record_line(R"({"g":+1})"), false},
      {tail_record_line(R"({"g":.5})"), false},
      {tail_record_line(R"({"g":1e400})"), false},
      {tail_record_line(R"({"g":18446744073709551616})"), false},
      {tail_record_line(R"({"g":-9223372036854775809})"), false},
      {tail_record_line(R"({"g":0.30000000000000004})"), true},
      {tail_record_line(R"({"g":0.3000000000000000444})"), false},
      {tail_record_line(R"({"b":1,"a":2})"), false},
      {tail_record_line(R"({"a":1,"a":2})"), false},
      {tail_record_line(R"({"\u0001k":1})"), false},
      {tail_record_line("{\"\xc3\xa9\":1,\"z\":2}"), false},  // bytes order: z before é
      {tail_record_line("{\"z\":2,\"\xc3\xa9\":1}"), true},
      {tail_record_line(R"({ "a":1})"), false},
      {tail_record_line(nested_tail_arrays(120)), true},
      {tail_record_line(nested_tail_arrays(130)), false},
      {tail_record_line("[1,2]"), true},
      {tail_record_line("\"text\""), true},
      {tail_record_line("{}", R"("meta":{"tags":["a","caf\u00e9"]},"seq":7,"time":"t")"), false},
      {tail_record_line("{}", R"("meta":{"tags":["a","b\"c"]},"seq":7,"time":"t")"), true},
      {tail_record_line("{}", R"("meta":{"tags":[],"x":1},"seq":7,"time":"t")"), false},
      {tail_record_line("{}", R"("meta":{"tags":[1]},"seq":7,"time":"t")"), false},
      {tail_record_line("{}", R"("meta":{"tags":[]},"seq":-1,"time":"t")"), false},
      {tail_record_line("{}", R"("meta":{"tags":[]},"seq":7.0,"time":"t")"), false},
      {tail_record_line("{}", R"("meta":{"tags":[]},"seq":18446744073709551615,"time":"t")"), true},
      {tail_record_line("{}", R"("meta":{"tags":[]},"seq":7,"time":"t\u0001")"), false},
      {tail_record_line("{}", R"("meta":{"tags":[]},"seq":7,"time":"t","x":1)"), false},
      {tail_record_line("{}") + "\r\n", false},
      {tail_record_line("{}") + " ", false},
      {" " + tail_record_line("{}"), false},
      {R"({"error":{"kind":"not_found","message":"m"}})", false},
      {R"({"data":{},"meta":{"tags":[]},"seq":7})", false},
      {tail_record_line("{\"a\":1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto again = tail_line_written_again(c.line);
    const auto record = message_line_in_written_form(c.line);
    EXPECT_EQ(record.has_value(), c.passed);
    if (!record) continue;
    ASSERT_TRUE(again.has_value());
    std::string_view line = c.line;
    if (line.ends_with('\n')) line.remove_suffix(1);
    EXPECT_EQ(record->text, line);
    EXPECT_EQ(*again, line);
    auto wire = message_wire_from_value(*parse_json_document(line));
    EXPECT_EQ(record->seq, wire->seq);
    EXPECT_EQ(record->time, wire->time);
  }
}

}  // namespace
}  // namespace tarnwick::api
