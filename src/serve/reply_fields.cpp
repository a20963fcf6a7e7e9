#include "serve/reply_fields.hpp"

#include <array>

#include "serve/ascii.hpp"
#include "serve/connection.hpp"

namespace tarnwick::serve::detail {

namespace {

constexpr unsigned kStatuses = 1000;

struct StatusDigits {
  std::array<char, 3> text;
  std::uint8_t size;
};

constexpr std::array<StatusDigits, kStatuses> make_status_digits() {
  std::array<StatusDigits, kStatuses> table{};
  for (unsigned status = 0; status < kStatuses; ++status) {
    StatusDigits& d = table[status];
    if (status >= 100) d.text[d.size++] = static_cast<char>('0' + status / 100);
    if (status >= 10) d.text[d.size++] = static_cast<char>('0' + status / 10 % 10);
    d.text[d.size++] = static_cast<char>('0' + status % 10);
  }
  return table;
}

constexpr std::array<StatusDigits, kStatuses> kStatusDigits = make_status_digits();

ReplyField role_of(std::string_view name) {
  auto is = [&](std::string_view known) { return equals_ignoring_ascii_case(name, known); };
  switch (name.size()) {
    case 2:
      return is("te") ? ReplyField::HopByHop : ReplyField::Plain;
    case 7:
      return is("upgrade") ? ReplyField::HopByHop : ReplyField::Plain;
    case 10:
      if (is("connection")) return ReplyField::Connection;
      return is("keep-alive") ? ReplyField::HopByHop : ReplyField::Plain;
    case 14:
      return is("content-length") ? ReplyField::Framing : ReplyField::Plain;
    case 16:
      return is("proxy-connection") ? ReplyField::HopByHop : ReplyField::Plain;
    case 17:
      return is("transfer-encoding") ? ReplyField::Framing : ReplyField::Plain;
    default:
      return ReplyField::Plain;
  }
}

}  // namespace

ReplyField reply_field(const HttpHeader& field) {
  return sendable(field) ? role_of(field.name) : ReplyField::Unsendable;
}

std::string_view status_digits(unsigned status) {
  if (status >= kStatuses) return {};
  const StatusDigits& d = kStatusDigits[status];
  return {d.text.data(), d.size};
}

bool has_upper_case(std::string_view name) {
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace tarnwick::serve::detail
