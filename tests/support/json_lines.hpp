// The JSON values of a command's output, one per non-empty line.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::testing {

inline std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// The "drop" notices of a follow whose standard output and error share one
// destination (`merged`), each checked to come after every message printed
// before the loss it tells of: those up to its last_seen_seq.
inline std::vector<nlohmann::json> drop_notices_in_place(const std::string& merged) {
  const std::vector<nlohmann::json> lines = json_lines(merged);
  std::vector<nlohmann::json> notices;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].contains("notice")) continue;
    const nlohmann::json& notice = lines[i]["notice"];
    notices.push_back(notice);
    if (notice["kind"] != "drop") continue;
    for (std::size_t later = i + 1; later < lines.size(); ++later) {
      if (lines[later].contains("seq") && lines[later]["seq"] <= notice["details"]["last_seen_seq"]) {
        ADD_FAILURE() << "seq " << lines[later]["seq"] << " comes after the notice " << notice.dump();
        break;
      }
    }
  }
  return notices;
}

}  // namespace tarnwick::testing
