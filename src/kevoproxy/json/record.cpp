#include "kevoproxy/json/record.h"

namespace kevo::json {

namespace {

inline char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

const Value* field(const Value& object, std::string_view key) {
  if (!object.isObject()) return nullptr;
  if (const Value* v = object.find(key)) return v;
  // Members are in ascending byte order; the first case-insensitive match in that
  // order is taken.
  for (const Member& m : object.obj()) {
    if (equalFold(m.first, key)) return &m.second;
  }
  return nullptr;
}

}  // namespace kevo::json
