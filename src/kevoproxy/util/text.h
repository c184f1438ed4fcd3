#pragma once
// Text forms used in the system's messages.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace kevo::text {

// %q: double quotes with \" \\ \n \r \t escapes, \xNN for invalid bytes, \uNNNN
// (or \UNNNNNNNN) for other non-printable characters.
std::string quote(std::string_view s);
// %v of a duration: 5m0s, 1.5s, 250ms, 0s.
std::string duration(std::chrono::nanoseconds d);
// %v of a table: map[a:x b:y], names ascending.
std::string table(const std::map<std::string, std::string>& m);
// "true" / "false".
inline std::string_view boolean(bool b) {
  return b ? "true" : "false";
}

}  // namespace kevo::text
