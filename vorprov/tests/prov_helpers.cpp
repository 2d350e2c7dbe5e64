/*
 * Encodes test file contents with OpenSSL's block encoder, sizing the buffer first and trimming it
 * afterwards.
 */
#include "prov_helpers.h"

#include <openssl/evp.h>

namespace vorprov_test {

std::string Base64(std::string_view s) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 5 bytes need 8 + 1.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace vorprov_test
