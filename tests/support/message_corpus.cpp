/*
 * Builds a fixed-order list of labelled JSON messages, some paired with the exact compact text
 * their data must be printed as. One generator with a constant seed feeds first the float search
 * and then the random texts, so an added, removed or moved draw changes the random entries after
 * it. The helpers supply the digits of a double, random string content and messages of an exact
 * length.
 */
#include "support/message_corpus.hpp"

#include <charconv>
#include <cstdlib>
#include <random>

namespace tarnwick::testing {
namespace {


// The significant digits of the shortest decimal that reads back as `d`.
std::string shortest_digits(double d) {
  // Room to spare: the longest such text of a double, like -2.2250738585072014e-308, has 24
  // characters, so the conversion's error code is not looked at.
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  std::string digits;
  // Stops at the exponent, whose digits are not significant ones: 1.25e-01 gives "125".
  for (const char* p = buf; p != end && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') digits += *p;
  }
  return digits;
}

// The pieces are whole characters or whole JSON escapes, so the result can stand between quotes as
// it is. They are 1 to 6 bytes long, so the text can run up to 5 bytes past `bytes`.
std::string random_text(std::mt19937_64& rng, std::size_t bytes) {
  static const std::vector<std::string> pieces = {"a", "b", "Z", "0", " ", "é", "€", "😀", "\\\"", "\\n", "\\u0001", "~"};
  std::string out;
  while (out.size() < bytes) out += pieces[rng() % pieces.size()];
  return out;
}

// A message whose whole text is exactly `bytes` long.
std::string message_of_size(std::size_t bytes, char fill) {
  const std::string head = R"({"data":{"s":")", tail = R"("}})";
  // Head and tail take 14 and 3 bytes, so 8191 leaves 8174 fill characters. Below 17 the unsigned
  // subtraction would wrap.
  return head + std::string(bytes - head.size() - tail.size(), fill) + tail;
}

}  // namespace

std::vector<CorpusEntry> message_corpus() {
  std::mt19937_64 rng(46);
  std::vector<CorpusEntry> c;
  c.push_back({"empty data", R"({"data":{}})", "{}"});
  c.push_back({"tags", R"({"meta":{"tags":["a","é","with space","q\"uote","tab\t",""]},"data":{"k":1}})", R"({"k":1})"});
  c.push_back({"seq and time given", R"({"seq":99,"time":"2001-02-03T04:05:06Z","meta":{"tags":[]},"data":{"x":1}})", ""});
  // Floats whose shortest text has 1 to 17 significant digits.
  for (int digits = 1; digits <= 17; ++digits) {
    for (;;) {
      std::string text = "0.";
      // The last digit is drawn from 1 to 9, since a trailing zero would not be significant.
      for (int i = 0; i < digits; ++i) text += static_cast<char>('0' + (i == digits - 1 ? 1 + rng() % 9 : rng() % 10));
      if (text[2] == '0') continue;
      const double d = std::strtod(text.c_str(), nullptr);
      // From 16 digits on, a double may have a shorter or different shortest text; such a draw is
      // thrown away and the search repeats, so the text doubles as the expected output.
      if (shortest_digits(d) != text.substr(2)) continue;
      const std::string data = R"({"f":)" + text + R"(,"neg":-)" + text + "}";
      c.push_back({"float of " + std::to_string(digits) + " digits", R"({"data":)" + data + "}", data});
      break;
    }
  }
  {
    // Already in the layout expected back: 0.0001 stays plain but 1e-05 has an exponent, and
    // 123456789012345.0 stays plain but 1e+15 does not.
    const std::string data =
        R"({"a":100.0,"b":-0.0,"c":1e-05,"d":0.0001,"e":123456789012345.0,"f":1e+15,"g":5e-324,)"
        R"("h":1.7976931348623157e+308,"i":1.5e-07,"j":2.5e+21,"k":0.166366,"l":0.0,"m":0.1,"n":1e+100})";
    c.push_back({"float layouts", R"({"data":)" + data + "}", data});
  }
  // Other spellings of a number must be rewritten: 12.340e1 becomes 123.4, and -0 keeps its sign
  // as the float -0.0.
  c.push_back({"float spellings", R"({"data":{"a":1E2,"b":0.50,"c":1e-5,"d":12.340e1,"e":-0}})",
               R"({"a":100.0,"b":0.5,"c":1e-05,"d":123.4,"e":-0.0})"});
  {
    // Above the signed range an integer is stored as the nearest double.
    c.push_back({"integers",
                 R"({"data":{"max":9223372036854775807,"min":-9223372036854775808,"neg":-1,"umax":18446744073709551615,"zero":0}})",
                 R"({"max":9223372036854775807,"min":-9223372036854775808,"neg":-1,"umax":1.8446744073709552e+19,"zero":0})"});
  }
  c.push_back({"strings",
               R"({"data":{"esc":"\ud83d\ude00","empty":"","s":"quote\" back\\ nl\n tab\t ctl\u0001\u001f del)"
               "\x7f"
               R"( é € 😀 \u2028 \/"}})",
               ""});
  c.push_back({"keys", R"({"data":{"":1,"a\"b":2,"tab\tkey":3,"é":4,"a":{"nested":[1,[2,[3]]]}}})", ""});
  // The expected text has the members sorted by name, not in the order they were given.
  c.push_back({"values", R"({"data":{"t":true,"f":false,"n":null,"arr":[],"obj":{},"mixed":[1,"x",null,true,1.5,{"k":[]}]}})",
               R"({"arr":[],"f":false,"mixed":[1,"x",null,true,1.5,{"k":[]}],"n":null,"obj":{},"t":true})"});
  {
    std::string deep;
    for (int i = 0; i < 30; ++i) deep += "[";
    deep += "1";
    for (int i = 0; i < 30; ++i) deep += "]";
    c.push_back({"deep arrays", R"({"data":{"d":)" + deep + "}}", R"({"d":)" + deep + "}"});
    std::string objects = "1";
    // Wraps from the inside out, so the finished text is itself an object and can serve directly
    // as the data.
    for (int i = 0; i < 30; ++i) objects = R"({"k":)" + objects + "}";
    c.push_back({"deep objects", R"({"data":)" + objects + "}", objects});
  }
  c.push_back({"many members", [] {
                 std::string s = R"({"data":{)";
                 for (int i = 0; i < 300; ++i) s += (i ? "," : "") + ("\"m" + std::to_string(i) + "\":" + std::to_string(i));
                 return s + "}}";
               }(),
               ""});
  // Payloads at every alignment.
  for (int i = 0; i < 16; ++i) {
    c.push_back({"alignment " + std::to_string(i), R"({"data":{"s":")" + std::string(i, 'x') + R"("}})", ""});
  }
  // More messages in a row than one group holds (128), with every separator.
  static const char* const separators[] = {"", " ", "\n", "\r\n", "\t\n\f"};
  for (int i = 0; i < 140; ++i) {
    // The separator goes in front of the message and is part of the entry's text; runs 0, 5, 10
    // and so on have none.
    c.push_back({"run " + std::to_string(i), std::string(separators[i % 5]) + R"({"data":{"n":)" + std::to_string(i) + "}}",
                 R"({"n":)" + std::to_string(i) + "}"});
  }
  // Texts at the edges of the input buffer.
  for (std::size_t n : {8191u, 8192u, 8193u, 16385u}) {
    c.push_back({"text of " + std::to_string(n) + " bytes", message_of_size(n, 'b'), ""});
  }
  // Groups that reach their byte limit, a message past it stored alone
  // between others, and a large one of any bytes.
  for (int i = 0; i < 5; ++i) {
    c.push_back({"70 KB " + std::to_string(i), R"({"meta":{"tags":["big"]},"data":{"s":")" + random_text(rng, 70000) + R"("}})", ""});
  }
  c.push_back({"300 KB alone", R"({"data":{"s":")" + random_text(rng, 300000) + R"(","t":[1,2.5,"x"]}})", ""});
  c.push_back({"after the large one", R"({"data":{"n":"after"}})", ""});
  if (!kSanitizedBuild) c.push_back({"2 MB", message_of_size(2000000, 'x'), ""});
  c.push_back({"last", R"({"data":{"n":"last"}})", ""});
  return c;
}

}  // namespace tarnwick::testing
