#pragma once
// Reading captured tool outputs from tests/data/digest.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kevo::digest::testing {

inline std::string fixture(std::string_view name) {
  const std::string path = std::string(KEVO_TESTDATA) + "/digest/" + std::string(name);
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("missing fixture " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The same text with every "\n" written as "\r\n".
inline std::string withCRLF(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

inline size_t countLines(std::string_view s) {
  if (s.empty()) return 0;
  size_t n = 1;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace kevo::digest::testing
