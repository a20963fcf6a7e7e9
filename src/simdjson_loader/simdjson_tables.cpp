// Writes the C++ source of simdjson's constant tables, read from its shared
// library: the header's inline code reads them directly, and a program that
// loads the library only when first used must carry its own copies, the same
// bytes as the library's. Run at build time.
// Usage: simdjson_tables <library> <output.cpp>
#include <dlfcn.h>
#include <link.h>
#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// `data` points into the loaded library, so it is valid only while that stays loaded; main never
// closes it. `bytes` is a size in bytes, not a count of entries.
struct Table {
  const void* data;
  std::size_t bytes;
};

// A table of the library, its address and its size from the library's own
// symbol table.
Table library_table(void* library, const char* name) {
  void* data = dlsym(library, name);
  Dl_info info{};
  void* entry = nullptr;
  // dlsym gives only an address; dladdr1 also finds the ELF symbol entry, whose st_size is the
  // table's length. It looks up the symbol covering an address, so dli_saddr must equal `data`, or
  // the size could belong to another symbol.
  if (data == nullptr || dladdr1(data, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr ||
      info.dli_saddr != data) {
    std::cerr << "simdjson_tables: the library has no table " << name << "\n";
    std::exit(1);
  }
  return {data, static_cast<const ElfW(Sym)*>(entry)->st_size};
}

// Quotes text as a C++ string literal. Other bytes become exactly three octal digits, where an
// octal escape ends, so a digit that follows stays separate: a newline and then "1" gives \0121. A
// question mark is escaped too, so no trigraph can form.
std::string c_string(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    // As a plain char, a byte above 0x7f could be negative and print as far more than three octal
    // digits.
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: simdjson_tables <library> <output.cpp>\n";
    return 2;
  }
  // RTLD_NOW resolves every symbol here, so a library that cannot be fully linked fails at once
  // with dlerror's text.
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::cerr << "simdjson_tables: " << dlerror() << "\n";
    return 1;
  }
  using simdjson::internal::error_code_info;
  // dlsym knows nothing of C++ namespaces, so tables are asked for by mangled name. These three
  // are found before the output is opened, so a failure here leaves an existing file untouched.
  const Table codes_table = library_table(library, "_ZN8simdjson8internal11error_codesE");
  const Table tens_table = library_table(library, "_ZN8simdjson8internal12power_of_tenE");
  const Table fives_table = library_table(library, "_ZN8simdjson8internal17power_of_five_128E");
  const auto* error_codes = static_cast<const error_code_info*>(codes_table.data);
  const auto* power_of_ten = static_cast<const double*>(tens_table.data);
  const auto* power_of_five_128 = static_cast<const std::uint64_t*>(fives_table.data);
  std::ofstream out(argv[2], std::ios::trunc);
  out << "// Generated at build time from simdjson's shared library: its constant tables.\n"
         "#include <simdjson.h>\n\n"
         "namespace simdjson::internal {\n\n";

  const std::size_t codes = codes_table.bytes / sizeof(error_code_info);
  out << "SIMDJSON_DLLIMPORTEXPORT const error_code_info error_codes[] = {\n";
  for (std::size_t i = 0; i < codes; ++i) {
    // The message pointers are addresses in this process, so the text itself is written. The code
    // goes out as a number cast back to its enum type.
    out << "  {error_code(" << static_cast<int>(error_codes[i].code) << "), "
        << (error_codes[i].message != nullptr ? c_string(error_codes[i].message) : "nullptr") << "},\n";
  }
  out << "};\n\n";

  // The count follows from the symbol's size: 80 bytes of 8-byte doubles would be 10 entries.
  const std::size_t tens = tens_table.bytes / sizeof(double);
  out << "SIMDJSON_DLLIMPORTEXPORT const double power_of_ten[] = {\n";
  for (std::size_t i = 0; i < tens; ++i) {
    char text[64];
    // Hexadecimal floating point keeps each double exact, with no decimal rounding: 10.0 is
    // written as 0x1.4p+3.
    std::snprintf(text, sizeof text, "%a", power_of_ten[i]);
    out << "  " << text << ",\n";
  }
  out << "};\n\n";

  const std::size_t fives = fives_table.bytes / sizeof(std::uint64_t);
  out << "SIMDJSON_DLLIMPORTEXPORT const uint64_t power_of_five_128[] = {\n";
  for (std::size_t i = 0; i < fives; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llxULL", static_cast<unsigned long long>(power_of_five_128[i]));
    out << "  " << text << ",\n";
  }
  out << "};\n\n";

  const struct {
    const char* name;
    const char* symbol;
  } flags[] = {{"structural_or_whitespace_negated", "_ZN8simdjson8internal32structural_or_whitespace_negatedE"},
               {"structural_or_whitespace", "_ZN8simdjson8internal24structural_or_whitespaceE"}};
  for (const auto& [name, symbol] : flags) {
    const Table flag_table = library_table(library, symbol);
    const auto* table = static_cast<const bool*>(flag_table.data);
    // The loop below reads 256 entries, one for each byte value, so another size must stop here.
    // Bytes equal entries because a bool takes one byte.
    if (flag_table.bytes != 256) {
      std::cerr << "simdjson_tables: " << name << " is not of 256 entries\n";
      return 1;
    }
    out << "SIMDJSON_DLLIMPORTEXPORT const bool " << name << "[256] = {";
    // A new line starts at every 32nd entry, giving eight rows.
    for (int i = 0; i < 256; ++i) out << (i % 32 == 0 ? "\n  " : " ") << (table[i] ? "1," : "0,");
    out << "\n};\n\n";
  }
  out << "}  // namespace simdjson::internal\n";
  // Closing flushes the buffer and records a failure in the stream, so the test after it covers
  // the open and every write.
  out.close();
  return out ? 0 : 1;
}
