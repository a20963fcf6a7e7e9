// Header fields of HTTP requests and responses, as both protocol front ends
// and everything behind them see them.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::serve {

// Both kinds of field list: the first value of a name, and how many have it.
template <typename Fields>
std::optional<std::string_view> find_field(const Fields& fields, std::string_view name) {
  for (const auto& h : fields)
    if (h.name == name) return std::string_view(h.value);
  return std::nullopt;
}
template <typename Fields>
std::size_t count_fields(const Fields& fields, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [&](const auto& h) { return h.name == name; }));
}

// Field names are kept in lower case (HTTP/2 sends them so; the HTTP/1.1 front
// end lowers them), values as received. Order and repeats are kept.
struct HttpHeader {
  std::string name;
  std::string value;
};

class HttpHeaders {
 public:
  // Made in place: each string is moved once.
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void reserve(std::size_t fields) { fields_.reserve(fields); }
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string value) {
    std::erase_if(fields_, [&](const HttpHeader& h) { return h.name == name; });
    fields_.push_back({std::string(name), std::move(value)});
  }
  // The first field of that name (lower case).
  std::optional<std::string_view> find(std::string_view name) const { return find_field(fields_, name); }
  std::size_t count(std::string_view name) const { return count_fields(fields_, name); }
  const std::vector<HttpHeader>& fields() const { return fields_; }

 private:
  std::vector<HttpHeader> fields_;
};

// Copies of text whose views must stay valid as more is added: the copies
// are packed into blocks that never move, one allocation for a request's
// usual fields. Costs nothing while empty.
class TextStore {
 public:
  TextStore() = default;
  TextStore(TextStore&& other) noexcept { take(other); }
  TextStore& operator=(TextStore&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;
  ~TextStore() { clear(); }

  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (room_ < text.size()) grow(text.size());
    char* const at = next_;
    std::memcpy(at, text.data(), text.size());
    next_ += text.size();
    room_ -= text.size();
    return {at, text.size()};
  }
  void clear() {
    // Each block begins with the address of the one before it.
    while (last_) {
      char* before = nullptr;
      std::memcpy(&before, last_, sizeof before);
      delete[] last_;
      last_ = before;
    }
    next_ = nullptr;
    room_ = 0;
  }

 private:
  static constexpr std::size_t kBlock = 1024;

  void grow(std::size_t least) {
    const std::size_t size = std::max(kBlock, least + sizeof(char*));
    char* const block = new char[size];
    std::memcpy(block, &last_, sizeof last_);
    last_ = block;
    next_ = block + sizeof(char*);
    room_ = size - sizeof(char*);
  }
  void take(TextStore& other) {
    last_ = std::exchange(other.last_, nullptr);
    next_ = std::exchange(other.next_, nullptr);
    room_ = std::exchange(other.room_, 0);
  }

  char* last_ = nullptr;  // the newest block
  char* next_ = nullptr;  // where the next copy goes
  std::size_t room_ = 0;
};

// One field of a request, as views: into the bytes the front end read (the
// HTTP/1.1 connection's read buffer) or into a store of copies.
struct RequestHeader {
  std::string_view name;
  std::string_view value;
};

// A request's header fields, names in lower case, values as received, in
// the order received with repeats kept. The fields are views: whoever adds
// a borrowed one keeps its bytes in place for as long as the request is used.
class RequestHeaders {
 public:
  // A field whose bytes the caller keeps in place.
  void add_borrowed(std::string_view name, std::string_view value) { fields_.push_back({name, value}); }
  // A field copied into the headers' own store, for bytes that do not stay.
  void add(std::string_view name, std::string_view value) { fields_.push_back({owned_.keep(name), owned_.keep(value)}); }
  void reserve(std::size_t fields) { fields_.reserve(fields); }
  // Drops every field and keeps the room the list took.
  void clear() {
    fields_.clear();
    owned_.clear();
  }
  // The first field of that name (lower case).
  std::optional<std::string_view> find(std::string_view name) const { return find_field(fields_, name); }
  std::size_t count(std::string_view name) const { return count_fields(fields_, name); }
  const std::vector<RequestHeader>& fields() const { return fields_; }

 private:
  std::vector<RequestHeader> fields_;
  TextStore owned_;
};

}  // namespace tarnwick::serve
