// Lite3 conversion rates on message-shaped JSON, and member lookup cost.
// Each conversion has an nlohmann::json parse+dump twin on the same input
// as the baseline; compare the bytes_per_second figures of a pair.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/lite3/lite3.hpp"

namespace {

using namespace tarnwick;

std::string flat_message() {
  return R"({"meta":{"tags":["web","prod"]},"data":{"user":"alice","id":48213,"ok":true,"ms":12.5,"path":"/api/v1/items","status":200,"ip":"10.0.0.7"}})";
}

std::string nested_message() {
  return R"({"meta":{"tags":["orders"]},"data":{"order":{"id":991,"customer":{"name":"Bo","address":{"city":"Oslo","zip":"0150"}},"lines":[{"sku":"A-1","qty":2,"price":9.99},{"sku":"B-7","qty":1,"price":120.0}]},"flags":{"gift":false,"rush":null}}})";
}

std::string long_string_message() {
  std::string text(4000, 'x');
  // Blanks at 0, 50 and so on up to 3,950 make 80 spaces, which break the text up like words in a
  // log line. No character here needs a JSON escape.
  for (std::size_t i = 0; i < text.size(); i += 50) text[i] = ' ';
  return R"({"meta":{"tags":["log"]},"data":{"level":"info","line":")" + text + R"("}})";
}

// The texts are built on the first call, which the benchmarks make before their timed loops. The
// index must be 0, 1 or 2, in the same order as the names in label.
const std::string& input(int which) {
  static const std::string texts[] = {flat_message(), nested_message(), long_string_message()};
  return texts[which];
}

void label(benchmark::State& state, int which) {
  static const char* names[] = {"flat", "nested", "long_string"};
  state.SetLabel(names[which]);
}

void BM_JsonToLite3(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  core::Lite3Doc doc;
  core::Lite3JsonReader reader;
  for (auto _ : state) {
    auto s = core::encode_json_as_lite3(text, doc, reader);
    benchmark::DoNotOptimize(s);
  }
  // Throughput is counted in bytes of JSON text in all four conversion benchmarks, even where the
  // input is Lite3, so the figures of a pair share one unit.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  label(state, static_cast<int>(state.range(0)));
}

void BM_Lite3ToJson(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  auto doc = core::encode_json_as_lite3(text);
  std::string out;
  for (auto _ : state) {
    // append_lite3_json_text adds to out, so without clear the text would pile up from pass to
    // pass. clear leaves the capacity in place, so later passes need no regrowth.
    out.clear();
    auto s = core::append_lite3_json_text(*doc, 0, out);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  label(state, static_cast<int>(state.range(0)));
}

// Baselines: the same text through a DOM JSON value.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  // The parsed value is a temporary, so freeing it is part of each timed pass.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  label(state, static_cast<int>(state.range(0)));
}

void BM_NlohmannDump(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  const nlohmann::json j = nlohmann::json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(j.dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  label(state, static_cast<int>(state.range(0)));
}

// Builds one object of n integer members; n = 2 gives {"member_0":0,"member_1":1}. The names are
// kept in a vector so that the timed loop builds no strings. n must be above 0, as i is taken
// modulo the number of names.
void BM_Lookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string text = "{";
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back("member_" + std::to_string(i));
    text += (i ? ",\"" : "\"") + names.back() + "\":" + std::to_string(i);
  }
  text += "}";
  auto doc = core::encode_json_as_lite3(text);
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = core::root_member_offset(*doc, names[i]);
    benchmark::DoNotOptimize(r);
    // 7919 is odd and the registered sizes are powers of two, so the steps visit every name once
    // before repeating, and not in insertion order. With 8 names the step amounts to 7, and i runs
    // 0, 7, 6, 5 and so on.
    i = (i + 7919) % names.size();
  }
}

// Baseline: the same lookup in a parsed nlohmann::json object.
void BM_NlohmannLookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  nlohmann::json j = nlohmann::json::object();
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back("member_" + std::to_string(i));
    j[names.back()] = i;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(j.find(names[i]));
    i = (i + 7919) % names.size();
  }
}

BENCHMARK(BM_JsonToLite3)->DenseRange(0, 2);
BENCHMARK(BM_NlohmannParse)->DenseRange(0, 2);
BENCHMARK(BM_Lite3ToJson)->DenseRange(0, 2);
BENCHMARK(BM_NlohmannDump)->DenseRange(0, 2);
BENCHMARK(BM_Lookup)->Arg(8)->Arg(64)->Arg(4096);
BENCHMARK(BM_NlohmannLookup)->Arg(8)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
