#pragma once
// The value of an Authorization or Proxy-Authorization header for the user
// information of a URL.

#include <string>
#include <string_view>

namespace kevo::net {

// "Basic " followed by the standard padded Base64 of "user:password". The
// bytes are encoded as given (no character-set conversion). The result carries
// the password: never log it.
std::string basicAuth(std::string_view user, std::string_view password);

}  // namespace kevo::net
