#include "core/openssl.hpp"

#include <openssl/err.h>

namespace tarnwick::core {

std::string openssl_error_text(std::string_view fallback) {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    const bool has_data = (flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0';
    std::string entry;
    if (ERR_GET_LIB(code) == ERR_LIB_USER && has_data) {
      entry = data;  // raised by this program, the data is the whole story
    } else {
      if (const char* lib = ERR_lib_error_string(code)) entry = std::string(lib) + ": ";
      const char* reason = ERR_reason_error_string(code);
      entry += reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
      if (has_data) entry += std::string(" (") + data + ")";
    }
    if (!text.empty()) text += "; ";
    text += entry;
  }
  return text.empty() ? std::string(fallback) : text;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace tarnwick::core
