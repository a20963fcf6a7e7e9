// Header fields of one HTTP request or response, as both protocol front ends
// and everything behind them see them.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::serve {

// Field names are kept in lower case (HTTP/2 sends them so; the HTTP/1.1 front
// end lowers them), values as received. Order and repeats are kept.
struct HttpHeader {
  std::string name;
  std::string value;
};

class HttpHeaders {
 public:
  void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  void reserve(std::size_t fields) { fields_.reserve(fields); }
  // Drops every field and keeps the room they took.
  void clear() { fields_.clear(); }
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string value) {
    std::erase_if(fields_, [&](const HttpHeader& h) { return h.name == name; });
    fields_.push_back({std::string(name), std::move(value)});
  }
  // The first field of that name (lower case).
  std::optional<std::string_view> find(std::string_view name) const {
    for (const auto& h : fields_)
      if (h.name == name) return std::string_view(h.value);
    return std::nullopt;
  }
  std::size_t count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(fields_.begin(), fields_.end(), [&](const HttpHeader& h) { return h.name == name; }));
  }
  const std::vector<HttpHeader>& fields() const { return fields_; }

 private:
  std::vector<HttpHeader> fields_;
};

}  // namespace tarnwick::serve
