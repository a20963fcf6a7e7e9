// Compact JSON text of a value tree (sorted or in insertion order), with
// the one float rule and the one string escape of the program's output:
// what nlohmann's dump writes, except that every float is its shortest
// decimal.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_number.hpp"

namespace tarnwick::core {

enum class JsonDumpErrors {
  Strict,   // text that is not UTF-8 throws nlohmann::json::type_error 316
  Replace,  // each byte that is not UTF-8 is written as U+FFFD
};

// A JSON string for the writer below.
void append_dump_string(std::string& out, const std::string& text, JsonDumpErrors errors);

template <class Json>
void append_json(std::string& out, const Json& value, JsonDumpErrors errors = JsonDumpErrors::Strict) {
  using Type = nlohmann::json::value_t;
  char num[kJsonNumberBufferSize];
  switch (value.type()) {
    case Type::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_dump_string(out, it.key(), errors);
        out.push_back(':');
        append_json(out, it.value(), errors);
      }
      out.push_back('}');
      return;
    }
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, element, errors);
      }
      out.push_back(']');
      return;
    }
    case Type::string: append_dump_string(out, value.template get_ref<const std::string&>(), errors); return;
    case Type::boolean: out.append(value.template get<bool>() ? "true" : "false"); return;
    case Type::number_integer: out.append(num, write_json_int(num, value.template get<std::int64_t>())); return;
    case Type::number_unsigned: out.append(num, write_json_uint(num, value.template get<std::uint64_t>())); return;
    case Type::number_float: out.append(num, write_json_double(num, value.template get<double>())); return;
    case Type::null: out.append("null"); return;
    case Type::binary:
    case Type::discarded: out.append(value.dump()); return;
  }
}

template <class Json>
std::string dump_json(const Json& value, JsonDumpErrors errors = JsonDumpErrors::Strict) {
  std::string out;
  append_json(out, value, errors);
  return out;
}

}  // namespace tarnwick::core
