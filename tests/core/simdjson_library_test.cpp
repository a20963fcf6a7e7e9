// The program's own copies of what simdjson's shared library holds: the
// UTF-8 check that replaced the library's validator, and the constant tables
// read from the library at build time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <simdjson.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace tarnwick {
namespace {

// Every string of one to four bytes over the bytes where UTF-8's rules
// change, at every offset of the eight-byte ASCII steps and across their
// ends, judged as the library judges it.
TEST(SimdjsonLibrary, Utf8CheckAgreesWithTheLibrarysValidator) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x81, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) pieces.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  for (unsigned char a : edges) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        pieces.push_back({char(a), char(b), char(c)});
        for (unsigned char d : edges) pieces.push_back({char(a), char(b), char(c), char(d)});
      }
    }
  }
  const std::string ascii = "0123456789abcdefghij";
  std::size_t checked = 0;
  for (const std::string& piece : pieces) {
    for (std::size_t before : {0, 3, 7, 8, 13}) {
      for (std::size_t after : {0, 1, 9}) {
        const std::string text = ascii.substr(0, before) + piece + ascii.substr(0, after);
        const bool theirs = simdjson::validate_utf8(text.data(), text.size());
        ASSERT_EQ(core::is_valid_utf8(text), theirs) << ::testing::PrintToString(text);
        ++checked;
      }
    }
  }
  // Longer texts with a few bytes anywhere in them.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 64, 'x');
    for (int k = random() % 4; k > 0 && !text.empty(); --k) text[random() % text.size()] = char(random());
    ASSERT_EQ(core::is_valid_utf8(text), simdjson::validate_utf8(text.data(), text.size()))
        << ::testing::PrintToString(text);
  }
  EXPECT_GT(checked, 1'000'000u);
}

// The library's own definition of `symbol` and its size.
std::pair<const void*, std::size_t> library_table(const char* symbol) {
  void* library = dlopen(TARNWICK_SIMDJSON_SONAME, RTLD_LAZY | RTLD_LOCAL);
  EXPECT_NE(library, nullptr) << dlerror();
  if (library == nullptr) return {nullptr, 0};
  void* data = dlsym(library, symbol);
  Dl_info info{};
  void* entry = nullptr;
  if (data == nullptr || dladdr1(data, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) {
    ADD_FAILURE() << "no " << symbol;
    return {nullptr, 0};
  }
  return {data, static_cast<const ElfW(Sym)*>(entry)->st_size};
}

TEST(SimdjsonLibrary, TablesAreTheLibrarysBytes) {
  using namespace simdjson::internal;
  const struct {
    const char* symbol;
    const void* ours;
  } tables[] = {
      {"_ZN8simdjson8internal12power_of_tenE", power_of_ten},
      {"_ZN8simdjson8internal17power_of_five_128E", power_of_five_128},
      {"_ZN8simdjson8internal32structural_or_whitespace_negatedE", structural_or_whitespace_negated},
      {"_ZN8simdjson8internal24structural_or_whitespaceE", structural_or_whitespace},
  };
  for (const auto& table : tables) {
    SCOPED_TRACE(table.symbol);
    const auto [theirs, bytes] = library_table(table.symbol);
    ASSERT_NE(theirs, nullptr);
    ASSERT_NE(theirs, table.ours);  // the program's own copy, not the library's
    EXPECT_EQ(std::memcmp(table.ours, theirs, bytes), 0);
  }
  EXPECT_EQ(library_table("_ZN8simdjson8internal17power_of_five_128E").second,
            2 * (largest_power - smallest_power + 1) * sizeof(std::uint64_t));

  const auto [codes, bytes] = library_table("_ZN8simdjson8internal11error_codesE");
  ASSERT_EQ(bytes, simdjson::NUM_ERROR_CODES * sizeof(error_code_info));
  const auto* theirs = static_cast<const error_code_info*>(codes);
  for (int i = 0; i < simdjson::NUM_ERROR_CODES; ++i) {
    EXPECT_EQ(error_codes[i].code, theirs[i].code);
    EXPECT_STREQ(error_codes[i].message, theirs[i].message);
    EXPECT_STREQ(simdjson::error_message(simdjson::error_code(i)), theirs[i].message);
  }
}

}  // namespace
}  // namespace tarnwick
