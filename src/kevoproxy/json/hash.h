#pragma once
// A 128-bit hash of a JSON tree, taken from the tree itself without serializing
// it: two trees hash alike when they would write the same compact bytes.

#include "kevoproxy/json/value.h"
#include "kevoproxy/util/hash128.h"

namespace kevo::json {

util::Hash128 hashValue(const Value& v);

}  // namespace kevo::json
