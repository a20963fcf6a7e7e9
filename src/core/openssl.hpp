// Owners of OpenSSL objects, and the text of the library's last failure.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::core {

template <auto Free>
struct OpensslFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using X509Ptr = std::unique_ptr<X509, OpensslFree<&X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<&EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OpensslFree<&BIO_free_all>>;

// Empties this thread's OpenSSL error queue and gives its entries as one
// text, oldest first; `fallback` when the queue held nothing.
std::string openssl_error_text(std::string_view fallback);

// The bytes written so far to a memory BIO.
std::string bio_text(BIO* bio);

}  // namespace tarnwick::core
