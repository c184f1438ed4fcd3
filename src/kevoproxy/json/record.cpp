#include "kevoproxy/json/record.h"

#include "kevoproxy/util/ascii.h"

namespace kevo::json {

const Value* field(const Value& object, std::string_view key) {
  if (!object.isObject()) return nullptr;
  if (const Value* v = object.find(key)) return v;
  // Members are in ascending byte order; the first case-insensitive match in that
  // order is taken.
  for (const Member& m : object.obj()) {
    if (ascii::equalsNoCase(m.first, key)) return &m.second;
  }
  return nullptr;
}

}  // namespace kevo::json
