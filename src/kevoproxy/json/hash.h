#pragma once
// A 128-bit hash of a JSON tree, taken from the tree itself without serializing
// it: two trees hash alike when they would write the same compact bytes.

#include "kevoproxy/json/value.h"
#include "kevoproxy/util/hash128.h"

namespace kevo::json {

util::Hash128 hashValue(const Value& v);

// The hash and, from the same pass, about the length of the tree's compact form (its
// texts unescaped).
struct HashedSize {
  util::Hash128 hash;
  size_t bytes = 0;
};
HashedSize hashWithSize(const Value& v);

}  // namespace kevo::json
