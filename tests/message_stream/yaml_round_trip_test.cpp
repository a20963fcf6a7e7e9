// Whatever the YAML writer prints, the YAML reader reads back as the same
// value: `feed` must take the output of `follow --format yaml`.
#include "cli/output.hpp"
#include "fixtures.hpp"

namespace tarnwick::cli {
namespace {

using testing::Collected;
using testing::collecting;
using testing::ScriptedSource;

// Each string goes in as a value and as a name, for a `true`, `1` or `~` that lost its quotes
// would come back as another type, or be refused as a name.
TEST(YamlRoundTrip, WriterOutputReadsBackToTheSameValue) {
  const std::vector<std::string> strings = {
      "",       "plain",  "two words", " leading", "trailing ", "1",      "-1",    "0x1F",    "0o7",    "1.5",
      "1e3",    ".5",     "+1",        "true",     "False",     "null",   "~",     "yes",     "no",     "on",
      ".inf",   "-.inf",  ".nan",      "<<",       "---",       "...",    "- x",   "a: b",    "a:b",    "#c",
      "a #c",   "[x]",    "{x}",       "*alias",   "&anchor",   "!tag",   "%dir",  "@at",     "`tick",  "|",
      ">",      "'",      "\"",        "\\",       "line\nnext", "tab\there", "cr\rlf", "\x01\x7f", "é ü 漢字 🎉",
      "1.2.3",  "0.",     "00",        "1_000",    "=",         "?",      "? x",   ": x",     ",",      "x,y",
  };
  nlohmann::json data = nlohmann::json::object();
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < strings.size(); ++i) {
    // The empty string keeps its place as a value but takes the name `empty` here.
    data[strings[i].empty() ? std::string("empty") : strings[i]] = strings[i];
    list.push_back(strings[i]);
  }
  data["list"] = list;
  // The ends of the 64-bit ranges, the smallest subnormal and whole floats show whether digits are
  // lost on the way.
  data["numbers"] = {0, 1, -1, 18446744073709551615ull, INT64_MIN, 1.0, -2.5, 1e300, 5e-324, 0.1, 100.0};
  data["nested"] = {{"a", {{"b", nlohmann::json::array({nlohmann::json::object(), nlohmann::json::array(), nullptr})}}},
                    {"empty_object", nlohmann::json::object()},
                    {"bools", {true, false}},
                    {"deep", {{{"x", {{"y", {1, {2, {3}}}}}}}}}};
  const nlohmann::json message = {{"seq", 42},
                                  {"time", "2023-11-14T22:13:20.123456789Z"},
                                  {"meta", {{"tags", {"a", "1", "true", ""}}}},
                                  {"data", data}};
  // Besides a full message, an array, a bare string, a number and an empty object stand at the top
  // level.
  const std::vector<nlohmann::json> values = {message, message["data"]["list"], nlohmann::json("text"),
                                              nlohmann::json(5), nlohmann::json::object()};

  std::string stream;
  // All values share one stream, so each rendering has to mark where its document begins and ends;
  // without that the reader could not tell the five apart.
  for (const auto& v : values) stream += render_report_text(v, OutputFormat::Yaml);
  ScriptedSource src({stream});
  InputReader in(src);
  Collected seen;
  // No format is named, so the reader must also recognise the writer's output as YAML.
  auto r = read_messages(in, InputFormat::Auto, collecting(seen), nullptr);
  ASSERT_TRUE(r) << r.error().display() << "\n" << stream;
  ASSERT_EQ(seen.json.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(seen.json[i]), values[i]) << render_report_text(values[i], OutputFormat::Yaml);
  }
}

}  // namespace
}  // namespace tarnwick::cli
