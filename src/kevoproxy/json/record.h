#pragma once
// Record decoding: a key of the record matches a member exactly, or failing that
// without regard to ASCII letter case (an exact match wins).

#include <string_view>

#include "kevoproxy/json/value.h"

namespace kevo::json {

const Value* field(const Value& object, std::string_view key);

}  // namespace kevo::json
