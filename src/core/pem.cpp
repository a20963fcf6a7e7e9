#include "core/pem.hpp"

#include <openssl/err.h>

namespace tarnwick::core {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The next line of `rest` without its line break; `rest` moves past it.
std::string_view take_line(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

// The label of a boundary line "-----<kind>LABEL-----", if the line is one.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view kind) {
  if (!line.starts_with(kind) || !line.ends_with(kDashes) || line.size() < kind.size() + kDashes.size()) {
    return std::nullopt;
  }
  return line.substr(kind.size(), line.size() - kind.size() - kDashes.size());
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; nothing for any other text, a stray
// padding sign, or bits set past the last whole byte.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = j >= 4 - pad ? 0 : base64_value(text[i + j]);
      if (v < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace

std::expected<std::optional<PemSection>, std::string> PemReader::next() {
  auto malformed = [this](std::string text) {
    rest_ = {};
    return std::unexpected(std::move(text));
  };
  while (!rest_.empty()) {
    std::string_view line = trim(take_line(rest_));
    if (!line.starts_with(kBegin)) continue;
    auto label = boundary_label(line, kBegin);
    if (!label) return malformed("malformed section begin line");
    std::string body;
    for (;;) {
      if (rest_.empty()) return malformed("section \"" + std::string(*label) + "\" has no end line");
      std::string_view body_line = trim(take_line(rest_));
      if (body_line.starts_with(kDashes)) {
        auto end = boundary_label(body_line, kEnd);
        if (!end) return malformed("section \"" + std::string(*label) + "\" is cut by another boundary line");
        if (*end != *label) {
          return malformed("section \"" + std::string(*label) + "\" ends with the label \"" + std::string(*end) +
                           "\"");
        }
        break;
      }
      for (char c : body_line) {
        if (!blank(c)) body += c;
      }
    }
    auto der = base64_decode(body);
    if (!der) return malformed("section \"" + std::string(*label) + "\" holds invalid base64");
    return PemSection{std::string(*label), std::move(*der)};
  }
  return std::nullopt;
}

std::expected<std::optional<PemSection>, std::string> first_pem_section(std::string_view text,
                                                                        bool (*wanted)(std::string_view label)) {
  PemReader reader(text);
  for (;;) {
    auto section = reader.next();
    if (!section || !*section || wanted((*section)->label)) return section;
  }
}

bool is_private_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

EvpPkeyPtr decode_private_key(const PemSection& section) {
  const unsigned char* p = section.der.data();
  const auto length = static_cast<long>(section.der.size());
  const unsigned char* end = p + length;
  EvpPkeyPtr key;
  if (section.label == "PRIVATE KEY") {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpensslFree<&PKCS8_PRIV_KEY_INFO_free>> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
    if (info) key.reset(EVP_PKCS82PKEY(info.get()));
  } else if (section.label == "RSA PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length));
  } else if (section.label == "EC PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length));
  } else {
    ERR_raise_data(ERR_LIB_USER, ERR_R_PASSED_INVALID_ARGUMENT, "\"%s\" is no private key", section.label.c_str());
    return nullptr;
  }
  if (key && p != end) {
    ERR_raise_data(ERR_LIB_USER, ERR_R_PASSED_INVALID_ARGUMENT, "bytes follow the private key");
    return nullptr;
  }
  return key;
}

}  // namespace tarnwick::core
