/*
 * Joins user and password with a colon and has OpenSSL write the Base64 straight into the result
 * string, right after the scheme prefix.
 */
#include "kevoproxy/net/basic_auth.h"

#include <openssl/evp.h>

namespace kevo::net {

std::string basicAuth(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  constexpr std::string_view kScheme = "Basic ";
  // EVP_EncodeBlock writes 4 characters per started 3 bytes, then a NUL.
  std::string out(kScheme.size() + 4 * ((plain.size() + 2) / 3) + 1, '\0');
  out.replace(0, kScheme.size(), kScheme);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + kScheme.size()),
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  // Drops the terminating NUL, which n does not count: "a:b" is 3 bytes, so 11 characters were
  // allotted, n is 4 and 10 remain.
  out.resize(kScheme.size() + static_cast<size_t>(n < 0 ? 0 : n));
  return out;
}

}  // namespace kevo::net
